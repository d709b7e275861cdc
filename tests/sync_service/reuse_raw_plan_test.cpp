// Phase 3 of the output reuse planned alone: which raw ECO output goes into which free slot,
// decided before anything is written.
#include <gtest/gtest.h>

#include "ledger_backend/common/transaction.h"
#include "ledger_backend/sync_service/reuse/rows.h"
#include "reuse_test_ledger.h"

namespace {

using common::Json;

TEST(RawReusePlan, OnlyAnOutputThatOneSlotAloneFitsIsPairedAndThePlanWritesNothing) {
  reuse_test::Ledger ledger;
  const Json open = {{"sale_status", "pending_sale"}, {"source", "eco_sync"}, {"output_name_d", "M4A4 | Howl"},
                     {"occurred_at", "2024-02-01 00:00:00"}, {"created_at", "2024-02-01 00:00:00"}};
  const std::int64_t first = ledger.furnace(open);
  const std::int64_t second = ledger.furnace(open);
  // The id is kept because R1 must land here: 0.3 occurs in one free slot, while 0.5 occurs in
  // two, so R2 could go to either and is left out.
  const std::int64_t fits_r1 = ledger.slot(first, 1, {{"paint_wear", "0.3"}, {"match_status", "unmatched"}});
  ledger.slot(first, 2, {{"paint_wear", "0.5"}, {"match_status", "unmatched"}});
  ledger.slot(second, 1, {{"paint_wear", "0.5"}, {"match_status", "unmatched"}});
  ledger.raw_furnace({{"furnace_id", "R1"}, {"output_wear", "0.3"}, {"output_ref_price", 12.345}});
  ledger.raw_furnace({{"furnace_id", "R2"}, {"output_wear", "0.5"}, {"output_ref_price", 4}});  // two slots fit
  ledger.raw_furnace({{"furnace_id", "R3"}, {"output_wear", "0.9"}, {"output_ref_price", 4}});  // none fits
  // Read again inside the transaction, so even an uncommitted write by the planner would show as a
  // difference.
  const auto slots_text = [&] { return ledger.tables_text({"furnace_materials"}); };
  const std::string before = slots_text();

  db::with_immediate_transaction(ledger.conn(), [&] {
    sync_service::reuse_detail::ReuseState state;
    const auto plan = sync_service::reuse_detail::plan_raw_eco_reuse(ledger.conn(), state);
    EXPECT_EQ(slots_text(), before);
    EXPECT_EQ(plan.slots.size(), 3u);
    // A failed ASSERT leaves the lambda before pairs[0] is read from an empty list.
    ASSERT_EQ(plan.pairs.size(), 1u);
    // A pair holds two keys, the first into producers and the second into slots. Slots without a
    // partner stay in the plan, hence three slots and one pair.
    EXPECT_EQ(plan.producers.at(plan.pairs[0].first).furnace_id, "R1");
    EXPECT_EQ(plan.slots.at(plan.pairs[0].second)->id, fits_r1);

    const auto counts = sync_service::reuse_detail::apply_raw_eco_reuse(ledger.conn(), state, plan, "2026-01-02 03:04:05");
    EXPECT_EQ(counts.reinvested_count, 1);
  });
  // The marker written is RAWECO# plus the raw furnace_id.
  EXPECT_EQ(ledger.slot_value(fits_r1, "purchase_order_id"), "RAWECO#R1");
}

}  // namespace
