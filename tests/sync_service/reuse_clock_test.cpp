// The reuse passes stamp their writes with the context's clock, never the machine's.
#include <gtest/gtest.h>

#include <string>

#include "ledger_backend/sync_service/context.h"
#include "ledger_backend/sync_service/reuse/reuse.h"
#include "reuse_test_ledger.h"

namespace {

using common::Json;

// Seeds one unsold furnace and one sell order that share asset A1, replaces the clock of the sync
// context with a fixed reading, and runs the sell pass once. The updated_at left on the furnace
// must then be that reading, so a pass that asked the machine for the time would fail.
TEST(ReuseClock, SellMatchStampsTheContextTime) {
  reuse_test::Ledger ledger;
  const auto id = ledger.furnace({{"sale_status", "pending_sale"},
                                  {"occurred_at", "2024-05-06 12:00:00"},
                                  {"created_at", "2024-05-07 00:00:00"},
                                  {"result_asset_id", "A1"},
                                  {"output_name_d", "AK-47 | Redline"}});
  ledger.sell_order({{"order_id", "S1"},
                     {"asset_id", "A1"},
                     {"sold_at", "2024-05-08 10:00:00"},
                     {"item_name", "AK-47 | Redline (Field-Tested)"},
                     {"net_price", 12.5}});
  sync_service::SyncContext ctx = sync_service::production_context(ledger.conn());
  // A reading from 2001 lies before every seeded time, so the expected stamp cannot come from the
  // rows themselves.
  ctx.now = [] { return std::string("2001-02-03 04:05:06"); };
  ASSERT_EQ(sync_service::_auto_match_sell_orders(ctx), 1);
  EXPECT_EQ(ledger.furnace_value(id, "matched_sell_order_id"), "S1");
  EXPECT_EQ(ledger.furnace_value(id, "updated_at"), "2001-02-03 04:05:06");
}

}  // namespace
