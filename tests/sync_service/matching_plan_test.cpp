// Material matching planned alone: every furnace's slots, their rebuild and its record's booking
// decided before anything is written, and the writes of the plan the same as those of the pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ledger_backend/common/transaction.h"
#include "ledger_backend/sync_service/matching/material_plan.h"
#include "ledger_backend/sync_service/matching/matching.h"
#include "reuse_test_ledger.h"

namespace {

// Checks that planning material matching apart from writing it gives the same ledger as the
// one-call matching pass. Two ledgers are built alike from one script, taken through a committed
// first run and then changed by a cancelled and a newly bought order. On one, the test makes a
// plan, inspects it and applies it inside a single transaction; on the other, the pass runs whole.
// The results and the table texts of both are then compared, which only works because both sides
// use the same fixed clock values instead of the real time.
constexpr const char* kFirstRun = "2024-06-01 08:00:00";
// One day after the first run, so a stamp taken from the second run's clock can be told from one
// the first run left behind.
constexpr const char* kPlanNow = "2024-06-02 08:00:00";

// ECO-linked furnaces of every kind the pass plans, with every time stamp written out: the two
// ledgers compared are built a moment apart, perhaps across a second.
//   A  ten transferred materials: a bound order, an ambiguous pair, a USD order, an order B wants
//      as much, a reused output in slot 9 and a stale slot 2.
//   B  a co-invest furnace: seven transferred materials and three own slots.
//   C  its recipe's contract snapshot.
//   D  filled by the user alone: a self run.
const char* const kPlanLedger = R"SQL(
UPDATE app_settings SET value = '7.0' WHERE key = 'usd_cny_rate';

INSERT INTO furnace_records (id, period_name, recipe_name, mode, cost_b, value_c, sale_status, note, source,
                             eco_furnace_id, eco_formula_id, occurred_at, created_at, updated_at) VALUES
  (1, '2024-05', 'A', 'sell', 0, 100.0, 'pending_sale', '', 'eco_sync', 'EF-A', 'FA', '2024-05-10 12:00:00',
   '2024-05-10 12:30:00', '2024-05-10 12:30:00'),
  (2, '2024-05', 'B', 'sell', 0, 100.0, 'pending_sale', '我的备注', 'eco_sync', 'EF-B', '', '2024-05-10 14:00:00',
   '2024-05-10 14:30:00', '2024-05-10 14:30:00'),
  (3, '2024-05', 'C', 'sell', 0, 50.0, 'settled', '', 'eco_sync', 'EF-C', 'FC', '2024-05-11 09:00:00',
   '2024-05-11 09:30:00', '2024-05-11 09:30:00'),
  (4, '2024-05', 'D', 'sell', 0, 88.5, 'settled', '', 'eco_sync', 'EF-D', '', '2024-05-12 10:00:00',
   '2024-05-12 10:30:00', '2024-05-12 10:30:00'),
  (99, '2024-04', 'P', 'sell', 0, 10.0, 'settled', '', 'manual', NULL, NULL, '2024-04-01 10:00:00',
   '2024-04-01 10:30:00', '2024-04-01 10:30:00');

INSERT INTO raw_eco_furnaces (furnace_id, raw_json, synced_at) VALUES
  ('EF-A', '{"ReplaceTime": "05-10 12:00:00", "UserProfile": "me", "AddUserHeads": ["p1","p2","p3","p4","p5","p6","p7","p8","p9","p10"]}', '2024-05-20 00:00:00'),
  ('EF-B', '{"UserProfile": "me", "AddUserHeads": ["me","me","me","p1","p2","p3","p4","p5","p6","p7"]}', '2024-05-20 00:00:00'),
  ('EF-C', '{"UserProfile": "me", "AddUserHeads": ["p1","p2","p3","p4","p5","p6","p7","p8","p9","p10"]}', '2024-05-20 00:00:00'),
  ('EF-D', '{"UserProfile": "me", "AddUserHeads": ["me","me","me","me","me","me","me","me","me","me"]}', '2024-05-20 00:00:00');

INSERT INTO raw_eco_materials (order_num, goods_name, hash_name, paint_wear, order_amount, create_time, update_time,
                               order_state_code, synced_at) VALUES
  ('A01', 'AK-47 | 红线', 'AK-47 | Redline (Field-Tested)', '0.151', 10.0, '2024-05-10 11:40:00', '2024-05-10 12:01:00', 0, '2024-05-20 00:00:00'),
  ('A02', 'AK-47 | 红线', '', '0.152', 10.0, '2024-05-10 11:41:00', '2024-05-10 12:01:00', 0, '2024-05-20 00:00:00'),
  ('A03', 'AK-47 | 红线', '', '0.153', 10.0, '2024-05-10 11:42:00', '2024-05-10 12:01:00', 0, '2024-05-20 00:00:00'),
  ('A04', 'AK-47 | 红线', '', '0.154', 10.0, '2024-05-10 11:43:00', '2024-05-10 12:01:00', 0, '2024-05-20 00:00:00'),
  ('A05', 'AK-47 | 红线', '', '0.155', 10.0, '2024-05-10 11:44:00', '2024-05-10 12:01:00', 0, '2024-05-20 00:00:00'),
  ('A06', 'AK-47 | 红线', '', '0.156', 10.0, '2024-05-10 11:45:00', '2024-05-10 12:01:00', 0, '2024-05-20 00:00:00'),
  ('A07', 'AK-47 | 红线', '', '0.157', 10.0, '2024-05-10 11:46:00', '2024-05-10 12:01:00', 0, '2024-05-20 00:00:00'),
  ('A08', 'AK-47 | 红线', '', '0.158', 10.0, '2024-05-10 11:47:00', '2024-05-10 12:01:00', 0, '2024-05-20 00:00:00'),
  ('A09', 'AK-47 | 红线', '', '0.159', 10.0, '2024-05-10 11:48:00', '2024-05-10 12:01:00', 0, '2024-05-20 00:00:00'),
  ('A10', 'AK-47 | 红线', '', '0.160', 10.0, '2024-05-10 11:49:00', '2024-05-10 12:01:00', 0, '2024-05-20 00:00:00'),
  ('B01', 'M4A1 消音型 | 印花集', '', '0.158', 10.0, '2024-05-10 13:50:00', '2024-05-10 14:02:00', 0, '2024-05-20 00:00:00'),
  ('B02', 'M4A1 消音型 | 印花集', '', '0.252', 10.0, '2024-05-10 13:51:00', '2024-05-10 14:02:00', 0, '2024-05-20 00:00:00'),
  ('B03', 'M4A1 消音型 | 印花集', '', '0.253', 10.0, '2024-05-10 13:52:00', '2024-05-10 14:02:00', 0, '2024-05-20 00:00:00'),
  ('B04', 'M4A1 消音型 | 印花集', '', '0.254', 10.0, '2024-05-10 13:53:00', '2024-05-10 14:02:00', 0, '2024-05-20 00:00:00'),
  ('B05', 'M4A1 消音型 | 印花集', '', '0.255', 10.0, '2024-05-10 13:54:00', '2024-05-10 14:02:00', 0, '2024-05-20 00:00:00'),
  ('B06', 'M4A1 消音型 | 印花集', '', '0.256', 10.0, '2024-05-10 13:55:00', '2024-05-10 14:02:00', 0, '2024-05-20 00:00:00'),
  ('B07', 'M4A1 消音型 | 印花集', '', '0.257', 10.0, '2024-05-10 13:56:00', '2024-05-10 14:02:00', 0, '2024-05-20 00:00:00');

INSERT INTO raw_purchase_orders (platform, order_id, item_name, market_hash_name, float_value, price, ordered_at,
                                 status, raw_json, synced_at) VALUES
  ('BUFF', 'PO-1', 'AK-47 | 红线 (久经沙场)', '', 0.151, 11.0, '2024-05-09 10:00:00', 'success', '{}', '2024-05-20 00:00:00'),
  ('BUFF', 'PO-2a', 'AK-47 | 红线', '', 0.152, 11.0, '2024-05-09 10:00:00', 'success', '{}', '2024-05-20 00:00:00'),
  ('BUFF', 'PO-2b', 'AK-47 | 红线', '', 0.152, 11.5, '2024-05-09 11:00:00', 'success', '{}', '2024-05-20 00:00:00'),
  ('CSFLOAT', 'PO-5', 'AK-47 | 红线', '', 0.155, 10.0, '2024-05-09 10:00:00', 'verified', '{}', '2024-05-20 00:00:00'),
  ('BUFF', 'PO-8', '', '', 0.158, 11.0, '2024-05-09 10:00:00', 'success', '{}', '2024-05-20 00:00:00'),
  ('BUFF', 'PO-B2', 'M4A1 消音型 | 印花集', '', 0.252, 9.5, '2024-05-09 10:00:00', 'success', '{}', '2024-05-20 00:00:00'),
  ('C5', 'PO-C2', 'USP 消音版 | 黑色魅影', 'USP-S | Blueprint', 0.45, 31.0, '2024-05-09 10:00:00', '10', '{"state": 10}', '2024-05-20 00:00:00');

INSERT INTO raw_contract_records (record_id, eco_formula_id, created_at, raw_json, synced_at) VALUES
  ('CR-C', 'FC', '2024-05-11 08:00:00',
   '{"recordItems": [{"floatValue": 0.1600005, "price": 20, "sourceType": "BUFF"}, {"floatValue": 0.45, "price": 30},
                     {"price": 0}]}', '2024-05-20 00:00:00');

INSERT INTO furnace_materials (furnace_record_id, slot_index, item_name, purchase_order_id, purchase_platform,
                               purchase_price_cny, match_source, match_status, source_furnace_id, reinvest_cost_added,
                               updated_at) VALUES
  (1, 9, 'AK-47 | 红线', 'FURNACE#99', '炉产复用', 15.0, 'furnace_output_reuse', 'reinvested', 99, 1, '2024-05-15 00:00:00'),
  (1, 2, 'old slot', 'PO-OLD', 'BUFF', 50.0, 'wear_1to1', 'matched', NULL, 0, '2024-05-15 00:00:00');
)SQL";

// The ledger after one committed run, and then one order cancelled and a new one bought: the run
// planned next keeps most stored slots, deletes some and inserts others.
void build(reuse_test::Ledger& ledger) {
  // Both ledgers go through these same steps in this order. The edits at the end must follow the
  // first run: made earlier, they would be part of what that run stores, and the second run would
  // have no changed slot to replace.
  db::LedgerConnection& conn = ledger.conn();
  conn.execute_script(kPlanLedger);
  sync_service::SyncContext ctx;
  ctx.conn = &conn;
  // A fixed clock keeps the two ledgers equal even if the real time moves on a second between
  // building them.
  ctx.now = [] { return std::string(kFirstRun); };
  // The transaction ends here, so the next run meets stored slots from an earlier run and not just
  // the two rows inserted by the script.
  common::with_immediate_transaction(conn, [&] { sync_service::_auto_match_furnace_materials(ctx); });
  // Each edit is aimed at one slot through its wear. PO-1 has wear 0.151, as transferred material
  // A01 does, so cancelling it takes away that slot's order. PO-B3 has wear 0.253, as B03 does,
  // and was ordered on 05-09, before furnace B's time of 05-10 14:00, so it is not too late to be
  // that material's purchase.
  conn.execute_script(R"SQL(
UPDATE raw_purchase_orders SET status = '已取消' WHERE order_id = 'PO-1';
INSERT INTO raw_purchase_orders (platform, order_id, item_name, market_hash_name, float_value, price, ordered_at,
                                 status, raw_json, synced_at) VALUES
  ('BUFF', 'PO-B3', 'M4A1 消音型 | 印花集', '', 0.253, 8.0, '2024-05-09 10:00:00', 'success', '{}', '2024-05-21 00:00:00');
)SQL");
}

// Renders the tables as one text, so a single string comparison covers all their rows. The raw
// input tables are listed beside the furnace records, materials and claims, so a change to the
// inputs shows too. A write to a table not listed here would go unnoticed; add any further table
// that matching comes to write.
std::string snapshot(reuse_test::Ledger& ledger) {
  return ledger.tables_text({"furnace_records", "furnace_materials", "purchase_order_claims", "raw_purchase_orders",
                             "raw_eco_materials", "raw_eco_furnaces", "raw_contract_records"});
}

// The plan is examined between its making and its application, while the other ledger gets its
// second run in one call. The order matters for the planned ledger: the unchanged check and the
// counts have to come before the apply step.
TEST(MaterialMatchingPlan, ThePlanWritesNothingAndApplyingItWritesWhatThePassWrites) {
  reuse_test::Ledger planned;
  reuse_test::Ledger acted;
  build(planned);
  build(acted);
  const std::string before = snapshot(planned);
  // Stops the test at once if the starting points differ, since the final comparison would then
  // say nothing about the plan.
  ASSERT_EQ(snapshot(acted), before);

  // Declared outside the lambda because the plan itself ends with it, while the result is compared
  // after the second ledger's run.
  sync_service::MaterialMatchResult planned_result;
  common::with_immediate_transaction(planned.conn(), [&] {
    const auto plan = sync_service::matching_detail::plan_material_matching(planned.conn(), kPlanNow);
    // Read through the same connection inside the open transaction, so even a write not yet
    // committed would show up here.
    EXPECT_EQ(snapshot(planned), before);
    planned_result = plan.result;
    // A's slot 1 loses its cancelled order and B's slot 3 gains the new one; the other slots
    // stay as the first run stored them.
    std::size_t deleted = 0, inserted = 0, kept = 0;
    for (const auto& write : plan.writes) {
      deleted += write.deleted.size();
      // The flags tell the planned slots apart: true is a row to be inserted, false one that stays
      // as stored. Summed over the furnaces, they separate real changes from slots merely planned
      // again.
      inserted += static_cast<std::size_t>(std::count(write.inserted.begin(), write.inserted.end(), true));
      kept += static_cast<std::size_t>(std::count(write.inserted.begin(), write.inserted.end(), false));
    }
    // A changed slot counts once here and once among the inserted rows, because its old row is
    // deleted and a new one put in its place. A's slot 1 and B's slot 3 make 2 of each.
    EXPECT_EQ(deleted, 2u);
    EXPECT_EQ(inserted, 2u);
    // Guards against a plan that rebuilds everything, which could still end in the right matches.
    EXPECT_GT(kept, 0u);
    // Runs in the transaction the plan was made in, so no other writer can change the ledger
    // between the two, and takes the same time text as the planning.
    sync_service::matching_detail::apply_material_matching(planned.conn(), plan, kPlanNow);
  });

  sync_service::SyncContext ctx;
  ctx.conn = &acted.conn();
  // Has to be the time given to the plan, or stamps alone could make the ledgers differ.
  ctx.now = [] { return std::string(kPlanNow); };
  const auto acted_result =
      common::with_immediate_transaction(acted.conn(), [&] { return sync_service::_auto_match_furnace_materials(ctx); });

  EXPECT_EQ(planned_result.to_json(), acted_result.to_json());
  // Shows that the second run changed something. Without this, two runs that both did nothing
  // would pass the comparison below.
  EXPECT_NE(snapshot(acted), before);
  EXPECT_EQ(snapshot(planned), snapshot(acted));
}

}  // namespace
