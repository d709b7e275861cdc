// The pending_cost list of the reconcile page on a purchase table with a state_code column: an
// order its state code settles is offered, one it does not is left out.
#include <gtest/gtest.h>

#include <string>

#include "ledger_backend/common/json.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "reuse_test_ledger.h"

namespace {

using common::Json;

// The page's pending_cost list, read back.
Json pending_cost(db::LedgerConnection& conn) {
  const sync_service::PageText page = sync_service::write_reconcile_candidates(conn);
  return common::parse_json(page.view())["pending_cost"];
}

// One ECO furnace without a cost, so that the list has an entry showing the purchase orders.
void costless_furnace(reuse_test::Ledger& ledger) {
  ledger.furnace({{"eco_furnace_id", "E1"}, {"sale_status", "pending_sale"}, {"occurred_at", "2024-05-01 10:00:00"}});
}

TEST(ReconcilePendingCost, ReadsTheStateCodeColumnOfPurchaseOrders) {
  reuse_test::Ledger ledger;
  costless_furnace(ledger);
  ledger.conn().execute("ALTER TABLE raw_purchase_orders ADD COLUMN state_code TEXT");
  // Neither status is settled by itself; only the first state code is.
  ledger.insert("raw_purchase_orders", {{"order_id", "P1"}, {"platform", "buff163"}, {"status", "?"},
                                        {"state_code", "10"}, {"ordered_at", "2024-04-02"}});
  ledger.insert("raw_purchase_orders", {{"order_id", "P2"}, {"platform", "buff163"}, {"status", "?"},
                                        {"state_code", "3"}, {"ordered_at", "2024-04-01"}});
  ledger.conn().commit();
  const Json list = pending_cost(ledger.conn());
  ASSERT_EQ(list.size(), 1u);
  const Json& purchases = list[0]["purchase_candidates"];
  ASSERT_EQ(purchases.size(), 1u);
  EXPECT_EQ(purchases[0]["order_id"], "P1");
  EXPECT_EQ(purchases[0]["platform"], "BUFF");
  EXPECT_EQ(purchases[0]["state_code"], "10");
}

}  // namespace
