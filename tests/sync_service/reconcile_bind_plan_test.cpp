// The manual output reuse binding planned alone: which slot takes the output and how the two
// furnaces change, decided before anything is written.
#include <gtest/gtest.h>

#include "ledger_backend/common/transaction.h"
#include "ledger_backend/sync_service/reconcile/bind_reinvest_plan.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "reuse_test_ledger.h"

namespace {

using common::Json;
using sync_service::reconcile_detail::plan_reinvest_binding;
using sync_service::reconcile_detail::ReinvestBindingPlan;
using TargetCost = ReinvestBindingPlan::TargetCost;

// Fixture with one unsold producer whose output is worth 100. The planner is called directly, so
// what it decides can be read before any table changes; ctx serves the one test that first books a
// real binding through bind_reinvest_output.
class BindPlan : public ::testing::Test {
 protected:
  BindPlan() {
    ctx.conn = &ledger.conn();
    ctx.now = [] { return std::string("2024-06-01 12:00:00"); };
    producer = ledger.furnace({{"source", "eco_sync"}, {"sale_status", "pending_sale"}, {"result_asset_id", "A1"},
                               {"output_name_d", "AK-47 | 红线 (久经沙场)"}, {"output_value_e", 100.0},
                               {"output_wear", "0.2"}, {"occurred_at", "2024-05-01 10:00:00"}, {"note", "first"}});
  }
  // Fields in extra override the defaults, so {"source", "excel"} replaces eco_sync while the cost
  // of 10 stays. The date lies two days after the producer's, because a target that opened before
  // the output existed is refused.
  std::int64_t consumer(const Json& extra = Json::object()) {
    Json fields = {{"source", "eco_sync"}, {"sale_status", "pending_sale"}, {"cost_b", 10.0},
                   {"occurred_at", "2024-05-03 10:00:00"}};
    fields.update(extra);
    return ledger.furnace(fields);
  }
  ReinvestBindingPlan plan(std::int64_t target, const Json& value, bool add_to_cost) {
    return common::with_immediate_transaction(ledger.conn(), [&] {
      return plan_reinvest_binding(ledger.conn(), producer, target, value, nullptr, add_to_cost);
    });
  }
  // Covers the two tables a binding changes, so equal text before and after a call shows that
  // neither was touched.
  std::string ledger_text() { return ledger.tables_text({"furnace_records", "furnace_materials"}); }

  reuse_test::Ledger ledger;
  sync_service::SyncContext ctx;
  std::int64_t producer = 0;
};

TEST_F(BindPlan, ANewSyntheticSlotAndTheCostFollowingTheTarget) {
  struct Case {
    const char* what;
    Json target;
    bool add_to_cost;
    TargetCost cost;
    double moved_cost;
  };
  // The target has no slots, so the output gets a new one and its value goes on top of cost_b: 10
  // + 100 = 110. The other rows each stop that move for a different reason, and moved_cost then
  // stays 0.
  const Case cases[] = {
      {"cost added", Json::object(), true, TargetCost::Moved, 110.0},
      {"cost not asked for", Json::object(), false, TargetCost::Kept, 0.0},
      {"workbook target", {{"source", "excel"}}, true, TargetCost::Kept, 0.0},
      {"cost locked by the user", {{"user_locked_fields", R"(["cost_b"])"}}, true, TargetCost::Kept, 0.0},
  };
  for (const Case& c : cases) {
    // The same producer is planned four times, each time against a fresh consumer. This works
    // because a plan leaves the producer unbound.
    const std::int64_t target = consumer(c.target);
    const std::string before = ledger_text();
    const ReinvestBindingPlan p = plan(target, nullptr, c.add_to_cost);
    EXPECT_EQ(ledger_text(), before) << c.what;  // the plan writes nothing

    EXPECT_FALSE(p.existing_slot_id) << c.what;
    EXPECT_EQ(p.slot_number, 1) << c.what;
    EXPECT_EQ(p.value, 100.0) << c.what;  // the producer's output value
    EXPECT_EQ(p.output_name, "AK-47 | 红线 (久经沙场)") << c.what;
    EXPECT_EQ(p.output_wear, "0.2") << c.what;
    EXPECT_EQ(p.ordered_at, "2024-05-01 10:00:00") << c.what;
    EXPECT_EQ(p.slot_cost_added, c.cost != TargetCost::Kept) << c.what;
    EXPECT_EQ(p.target_cost, c.cost) << c.what;
    EXPECT_EQ(p.moved_cost, c.moved_cost) << c.what;
    EXPECT_EQ(p.source_locked, R"(["output_sold_f"])") << c.what;
    // The tag is appended to the existing note "first" after a space. The target had no note, so
    // its tag stands alone.
    EXPECT_EQ(p.source_note, std::optional<std::string>("first [产物回炉→#" + std::to_string(target) + "]"))
        << c.what;
    EXPECT_EQ(p.target_note, std::optional<std::string>("[回炉材料←#" + std::to_string(producer) + "]")) << c.what;
  }
}

TEST_F(BindPlan, RebookingTheSameSlotMovesTheCostByTheDifference) {
  const std::int64_t target = consumer();
  // This call does write: cost_b goes from 10 to 110 and becomes locked. The plan below must still
  // move it, because the slot holds a value that the first booking added.
  sync_service::bind_reinvest_output(ctx, producer, target, 100.0, nullptr, true);
  const ReinvestBindingPlan p = plan(target, 120.0, true);
  ASSERT_TRUE(p.existing_slot_id);
  EXPECT_EQ(p.slot_number, 1);
  EXPECT_EQ(p.target_cost, TargetCost::Moved);
  EXPECT_EQ(p.moved_cost, 130.0);  // 110 booked, less the old 100, plus the new 120
  EXPECT_FALSE(p.target_note);     // the tag is there already
}

TEST_F(BindPlan, ARealSlotOfTheTargetTakesTheOutputAndTheCostComesFromTheSlots) {
  const std::int64_t target = consumer();
  // The slot has the name and wear of the output and no purchase behind it, so the plan reuses
  // this row instead of adding one.
  const std::int64_t slot = ledger.slot(target, 1, {{"item_name", "AK-47 | 红线 (久经沙场)"}, {"paint_wear", "0.2"},
                                                   {"match_source", "eco_material"}, {"match_status", "unmatched"}});
  const ReinvestBindingPlan p = plan(target, 95.5, true);
  EXPECT_EQ(p.existing_slot_id, std::optional<std::int64_t>(slot));
  // A value passed by the caller wins over the producer's output_value_e of 100.
  EXPECT_EQ(p.value, 95.5);
  EXPECT_EQ(p.target_cost, TargetCost::FromSlots);
  EXPECT_EQ(p.target_locked, R"(["cost_b"])");
}

}  // namespace
