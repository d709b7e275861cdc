// Contract cost fill and completion-time backfill on small ledgers.
#include <gtest/gtest.h>

#include <string>

#include "ledger_backend/common/transaction.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/sync_service/matching/matching.h"
#include "support/temp_dir.h"

namespace {

using common::Json;

// Runs the two passes that complete furnace records from raw ECO data: one moves the completion
// time and month, the other fills in contract costs. Each test loads raw rows and records through
// SQL, runs a pass through backfill() or fill_costs(), and compares the returned count and the
// stored columns. The passes read the connection and the clock from ctx_, which SetUp must fill
// before either is called. Both tests of ordinary data finish with a second run that must change
// nothing.
class Backfill : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.conn = &conn_;
    // A fixed clock makes the stamps comparable and gives the year to times stored without one:
    // 06-03 becomes 2024-06-03.
    ctx_.now = [] { return std::string("2024-07-01 09:00:00"); };
  }
  // Each call runs in a write transaction of its own, so a second call starts from what the first
  // one stored.
  std::int64_t backfill() {
    return common::with_immediate_transaction(conn_, [&] { return sync_service::_backfill_occurred_at_from_eco(ctx_); });
  }
  std::int64_t fill_costs() {
    return common::with_immediate_transaction(conn_, [&] { return sync_service::_auto_fill_cost_from_contracts(ctx_); });
  }
  // The column list is pasted into the SQL text, so pass literals only. The row must exist,
  // because the result is dereferenced unchecked.
  Json record(int id, const char* columns) {
    return conn_.query_one(std::string("SELECT ") + columns + " FROM furnace_records WHERE id = ?", {id})->to_object();
  }

  test_support::TempDir dir_;
  // Declared after dir_ because the database file lives in that directory: members are destroyed
  // in reverse order, so the connection goes before the directory does.
  db::LedgerConnection conn_ = db::init_db(dir_.file("ledger.db"));
  sync_service::SyncContext ctx_;
};

TEST_F(Backfill, CompletionTimeMovesEcoRecordsOnMonthPeriods) {
  // Each record has a furnace of its own, so one case cannot affect another. E1 carries two times
  // that disagree, to show which key wins, and E2 has an empty ReplaceTime, to show that the pass
  // goes on to the other spelling.
  conn_.execute_script(R"SQL(
    INSERT INTO raw_eco_furnaces (furnace_id, raw_json) VALUES
      ('E1', '{"_resolved_replace_time": "2024-06-01 10:00:00", "ReplaceTime": "05-01 10:00:00"}'),
      ('E1b', '{"_resolved_replace_time": "2024-06-01 10:00:00"}'),
      ('E1c', '{"_resolved_replace_time": "2024-06-01 10:00:00"}'),
      ('E2', '{"ReplaceTime": "", "replaceTime": "2024-06-02 11:00:00"}'),
      ('E2b', '{"replaceTime": "2024-06-02 11:00:00"}'),
      ('E3', '{"ReplaceTime": "yesterday"}'),
      ('E4', '{"ReplaceTime": "06-03 12:00:00"}');
    INSERT INTO furnace_records (id, period_name, recipe_name, source, eco_furnace_id, user_locked_fields, occurred_at) VALUES
      (1, '2024-05', 'r', 'eco_sync', 'E1', '[]', '2024-05-20 10:00:00'),
      (2, '第五期', 'r', 'eco_sync', 'E2', '[]', '2024-05-20 10:00:00'),
      (3, '2024-05', 'r', 'eco_sync', 'E1b', '["period_name"]', '2024-05-20 10:00:00'),
      (4, '2024-05', 'r', 'excel', 'E2b', '[]', '2024-05-20 10:00:00'),
      (5, '2024-05', 'r', 'eco_sync', 'E1c', '["occurred_at"]', '2024-05-20 10:00:00'),
      (6, '2024-05', 'r', 'eco_sync', 'E3', '[]', '2024-05-20 10:00:00'),
      (7, '2024-05', 'r', 'eco_sync', 'E-missing', '[]', '2024-05-20 10:00:00'),
      (8, '2024-06', 'r', 'eco_sync', 'E4', '[]', '2024-05-20 10:00:00');
  )SQL");
  // Records 1, 2, 3, 4 and 8 get a new time. A record counts even when its period stays, as 2, 3
  // and 4 do.
  EXPECT_EQ(backfill(), 5);
  struct Row {
    int id;
    const char* occurred_at;
    const char* period;
  } rows[] = {
      {1, "2024-06-01 10:00:00", "2024-06"},  // the resolved time wins; the month follows
      {2, "2024-06-02 11:00:00", "第五期"},   // a named period stays
      {3, "2024-06-01 10:00:00", "2024-05"},  // a locked period stays
      {4, "2024-06-02 11:00:00", "2024-05"},  // a workbook record keeps its period
      {5, "2024-05-20 10:00:00", "2024-05"},  // a locked time stays
      {6, "2024-05-20 10:00:00", "2024-05"},  // no usable time
      {7, "2024-05-20 10:00:00", "2024-05"},  // no raw furnace
      {8, "2024-06-03 12:00:00", "2024-06"},  // a year-less time dated against the run's clock
  };
  for (const auto& row : rows) {
    EXPECT_EQ(record(row.id, "occurred_at, period_name"),
              (Json{{"occurred_at", row.occurred_at}, {"period_name", row.period}}))
        << row.id;
  }
  EXPECT_EQ(record(1, "updated_at")["updated_at"], "2024-07-01 09:00:00");
  // The month did not come with the test data as a period, so moving record 1 there has to make
  // sure the period exists.
  EXPECT_TRUE(conn_.query_one("SELECT id FROM periods WHERE name = '2024-06'").has_value());
  EXPECT_EQ(backfill(), 0);  // nothing changes a second time
}

// A full-width digit takes three bytes in UTF-8. The month is the first seven characters, 19 bytes
// here; cutting after seven bytes would end inside the third digit.
TEST_F(Backfill, APeriodFromFullWidthDigitsIsCutBetweenCharacters) {
  conn_.execute_script(R"SQL(
    INSERT INTO raw_eco_furnaces (furnace_id, raw_json) VALUES
      ('W1', '{"_resolved_replace_time": "２０２４-０６-０１ 10:00:00"}');
    INSERT INTO furnace_records (id, period_name, recipe_name, source, eco_furnace_id, user_locked_fields, occurred_at) VALUES
      (1, '2024-05', 'r', 'eco_sync', 'W1', '[]', '2024-05-20 10:00:00');
  )SQL");
  EXPECT_EQ(backfill(), 1);
  const Json stored = record(1, "occurred_at, period_name");
  EXPECT_EQ(stored, (Json{{"occurred_at", "２０２４-０６-０１ 10:00:00"}, {"period_name", "２０２４-０６"}}));
  // A digit cut in half would leave invalid UTF-8 in the period name, which turning the row into
  // text is meant to expose.
  EXPECT_NO_THROW(stored.dump());
  EXPECT_TRUE(conn_.query_one("SELECT id FROM periods WHERE name = '２０２４-０６'").has_value());
}

TEST_F(Backfill, ContractCostsFillOnlyWhatIsMissing) {
  // F1 has a newer contract without a cost and an older one with 123.456; F2 has two that differ
  // in cost and synced_at alone. F9 has no contract. The records then vary what is missing, locked
  // or already filled in.
  conn_.execute_script(R"SQL(
    INSERT INTO raw_contract_records (record_id, eco_formula_id, contract_name, total_cost, created_at, synced_at) VALUES
      ('C-new-zero', 'F1', ' 新配方 ', 0, '2024-06-30 10:00:00', '2024-06-30 10:00:00'),
      ('C-old-cost', 'F1', ' 新配方 ', 123.456, '2024-06-20 10:00:00', '2024-06-20 10:00:00'),
      ('C-a', 'F2', '同名', 50, '2024-06-20 10:00:00', '2024-06-20 10:00:00'),
      ('C-b', 'F2', '同名', 60, '2024-06-20 10:00:00', '2024-06-21 10:00:00');
    INSERT INTO furnace_records (id, period_name, recipe_name, source, eco_formula_id, cost_b, contract_record_id,
                                 user_locked_fields) VALUES
      (1, 'p', 'r', 'eco_sync', 'F1', 0, NULL, '[]'),
      (2, 'p', 'r', 'eco_sync', 'F1', 0, NULL, '["cost_b"]'),
      (3, 'p', '新配方 ', 'eco_sync', 'F1', 10, '', '[]'),
      (4, 'p', '旧名', 'excel', 'F1', 0, NULL, '[]'),
      (5, 'p', 'r', 'eco_sync', 'F2', -1, 'kept', '[]'),
      (6, 'p', 'r', 'eco_sync', 'F9', 0, NULL, '[]');
  )SQL");
  // The count covers filled costs: records 1, 4 and 5. Record 2 has its cost locked and record 3
  // already has one, so they do not count, although both still get their contract id.
  EXPECT_EQ(fill_costs(), 3);
  struct Row {
    int id;
    Json expected;
  } rows[] = {
      // A positive cost beats a newer record without one.
      {1, Json{{"cost_b", 123.46}, {"contract_record_id", "C-old-cost"}, {"recipe_name", "新配方"}}},
      {2, Json{{"cost_b", 0.0}, {"contract_record_id", "C-old-cost"}, {"recipe_name", "新配方"}}},
      // Only the missing contract id; the recipe name equals the contract name once trimmed.
      {3, Json{{"cost_b", 10.0}, {"contract_record_id", "C-old-cost"}, {"recipe_name", "新配方 "}}},
      {4, Json{{"cost_b", 123.46}, {"contract_record_id", "C-old-cost"}, {"recipe_name", "旧名"}}},
      // Equal created_at: the newer synced_at decides.
      {5, Json{{"cost_b", 60.0}, {"contract_record_id", "kept"}, {"recipe_name", "同名"}}},
      {6, Json{{"cost_b", 0.0}, {"contract_record_id", nullptr}, {"recipe_name", "r"}}},
  };
  // A stored cost of 0 or -1 counts as missing, and 123.456 is rounded to 123.46. Record 5 keeps
  // its own contract id while taking its cost from the contract synced later.
  for (const auto& row : rows) {
    EXPECT_EQ(record(row.id, "cost_b, contract_record_id, recipe_name"), row.expected) << row.id;
  }
  // No contract matches record 6, so it must not carry this run's time stamp either.
  EXPECT_NE(record(6, "updated_at")["updated_at"], "2024-07-01 09:00:00");
  EXPECT_EQ(fill_costs(), 0);
}

}  // namespace
