// The manual purchase binding planned alone: the orders, their cost and the record's locks decided
// before anything is written, and the writes of the plan the same as those of the whole action.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/transaction.h"
#include "ledger_backend/db/settings.h"
#include "ledger_backend/sync_service/reconcile/bind_orders_plan.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "reuse_test_ledger.h"

namespace {

using common::Json;
using reuse_test::NOW;

// A record already holding claims (one on an order it keeps, one on an order it drops) and three
// settled purchase orders, one of them priced in USD. Returns the record's id. Every time stamp is
// fixed: the two ledgers compared are built a moment apart, perhaps across a second.
std::int64_t build(reuse_test::Ledger& ledger) {
  const std::int64_t furnace = ledger.furnace({{"cost_b", 5.0},
                                               {"user_locked_fields", R"(["note"])"},
                                               {"occurred_at", "2024-05-20 08:00:00"},
                                               {"created_at", "2024-05-20 08:00:00"}});
  const auto purchase = [&](const char* platform, const char* order_id, double price, const char* status) {
    ledger.insert("raw_purchase_orders",
                  {{"platform", platform},
                   {"order_id", order_id},
                   {"price", price},
                   {"status", status},
                   {"synced_at", "2024-05-21 09:00:00"}});
  };
  purchase("BUFF", "P1", 3.5, "success");
  purchase("BUFF", "P2", 1.25, "success");
  purchase("CSFLOAT", "P3", 2.0, "verified");
  for (const char* order_id : {"P1", "OLD"}) {
    ledger.insert("purchase_order_claims", {{"platform", "BUFF"}, {"order_id", order_id},
                                            {"furnace_record_id", furnace}, {"created_at", "2024-01-01 00:00:00"}});
  }
  return furnace;
}

std::string snapshot(reuse_test::Ledger& ledger) {
  return ledger.tables_text({"furnace_records", "furnace_materials", "purchase_order_claims", "raw_purchase_orders"});
}

TEST(PurchaseBindingPlan, ThePlanWritesNothingAndApplyingItWritesWhatTheActionWrites) {
  const Json selection = Json::array({"P1", "P3", "P1", {{"order_id", "P2"}, {"platform", "BUFF"}}});
  reuse_test::Ledger planned;
  reuse_test::Ledger acted;
  const std::int64_t furnace = build(planned);
  ASSERT_EQ(build(acted), furnace);
  const std::string before = snapshot(planned);
  const double rate = db::conversion_usd_cny_rate(planned.conn());

  common::with_immediate_transaction(planned.conn(), [&] {
    const auto plan = sync_service::reconcile_detail::plan_purchase_binding(planned.conn(), furnace, selection);
    EXPECT_EQ(snapshot(planned), before);
    EXPECT_EQ(plan.record_id, furnace);
    std::vector<std::string> keys;
    for (const auto& key : plan.keys) keys.push_back(key.order_id + "@" + key.platform);
    EXPECT_EQ(keys, (std::vector<std::string>{"P1@BUFF", "P3@CSFLOAT", "P2@BUFF"}));
    ASSERT_EQ(plan.orders.size(), 3u);
    EXPECT_EQ(plan.orders[1].order_id.to_json(), "P3");
    EXPECT_DOUBLE_EQ(plan.cost, common::round_to(3.5 + 2.0 * rate + 1.25, 2));
    EXPECT_EQ(plan.locked, (std::vector<std::string>{"note", "cost_b"}));

    sync_service::reconcile_detail::apply_purchase_binding(planned.conn(), plan, NOW);
  });

  sync_service::SyncContext ctx;
  ctx.conn = &acted.conn();
  ctx.now = [] { return std::string(NOW); };
  sync_service::bind_purchase_orders(ctx, furnace, selection);
  EXPECT_NE(snapshot(acted), before);
  EXPECT_EQ(snapshot(planned), snapshot(acted));
}

}  // namespace
