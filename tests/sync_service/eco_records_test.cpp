// ECO furnaces as ledger records: creation, the refresh under the user's locks, the workbook
// cut-off and the rules a record is made of.
#include <gtest/gtest.h>
#include <sys/time.h>

#include "ledger_backend/common/time_text.h"
#include "ledger_backend/common/transaction.h"
#include "ledger_backend/sync_service/store/store.h"
#include "store_fixture.h"

namespace {

using common::Json;
using eco_furnace::EcoFurnaceRow;
using namespace sync_service;
using sync_store_test::NOW;

// Turns ECO furnaces into ledger records on a test ledger and checks the stored rows. Tests take a
// finished furnace with an output from furnace(), change the fields their case is about, pass it
// to upsert() and compare what record() reads back. The two rule tests call the sale-status and
// skip rules directly and need no ledger. Within a fixture test the connection is shared, so a
// second upsert of the same furnace id refreshes the row the first one made, and the order of the
// calls is part of the case.
EcoFurnaceRow furnace(std::string id, std::string state = "已完成") {
  EcoFurnaceRow row;
  row.furnace_id = std::move(id);
  row.title = "AK 配方";
  row.formula_id = "F-1";
  row.furnace_state = std::move(state);
  row.all_mat_price = 100.0;
  // At a rate of 10 a new record gets an empty note, so a fee note shows up only in tests that set
  // another rate.
  row.furnace_open_rate = 10.0;
  row.replace_time = "2024-03-01 10:00:00";
  row.output.output_name = "AK-47 | 红线";
  row.output.output_hash_name = "AK-47 | Redline (Field-Tested)";
  row.output.output_wear = "0.25";
  row.output.output_ref_price = 80.0;
  row.output.result_asset_id = "A1";
  return row;
}

class EcoRecords : public sync_store_test::Ledger {
 protected:
  // Gives a null Json when no row carries the id, which is how the cut-off test tells a refused
  // furnace from a created one.
  Json record(const std::string& eco_id) {
    auto row = conn.query_one("SELECT * FROM furnace_records WHERE eco_furnace_id = ?", {eco_id});
    return row ? row->to_object() : Json();
  }
  // With the period left at "auto" the record goes to the month of the furnace's replace_time.
  // Tests pass another `now` when they need to see whether a call stamped the row.
  void upsert(const EcoFurnaceRow& eco, const std::string& period = "auto",
              const std::optional<std::string>& cutoff = std::nullopt, const char* now = NOW) {
    _upsert_furnace_record_from_eco(conn, eco, period, now, cutoff);
  }
};

// A running state stays in_progress even with an output. A finished one is pending_sale while it
// has an output to sell and settled when it has none.
TEST(EcoRecordRules, SaleStatus) {
  struct Row {
    const char* state;
    bool output;
    const char* status;
  } rows[] = {
      {"拼炉中", false, "in_progress"}, {"汰换中", true, "in_progress"},  {"100", true, "in_progress"},
      {"200", false, "in_progress"},   {"已完成", false, "settled"},       {"已完成", true, "pending_sale"},
      {"Finished", false, "settled"},  {"公示中", false, "in_progress"},   {"竞价中", true, "pending_sale"},
      {"进行中", false, "in_progress"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.state) + (row.output ? " with output" : ""));
    EcoFurnaceRow eco = furnace("F", row.state);
    // Clears the whole output at once, because a single name, hash or price left behind could
    // still count as an output.
    if (!row.output) eco.output = {};
    EXPECT_EQ(_derive_sale_status(eco, nullptr), row.status);
  }
  // A known sale value outranks the state: this furnace would be in_progress without it, as the
  // first table row shows.
  const Json sold = 120.0;
  EXPECT_EQ(_derive_sale_status(furnace("F", "拼炉中"), &sold), "settled");
  EcoFurnaceRow bidding_only = furnace("F", "公示中");
  bidding_only.output = {};
  // A bidding price alone is enough to count as an output, with no name, hash or reference price.
  bidding_only.output.output_bidding_price = 1.0;
  EXPECT_TRUE(_eco_has_output(bidding_only));
}

TEST(EcoRecordRules, SkipRule) {
  for (const char* state : {"拼炉失败", "审核失败", "401", "402"}) EXPECT_TRUE(_eco_skip_record(furnace("F", state)));
  EcoFurnaceRow row = furnace("F");
  EXPECT_FALSE(_eco_skip_record(row));
  // Null, 0 and an empty text are not the same as false here: a furnace that merely lacks the flag
  // must still get its record.
  for (Json flag : {Json(nullptr), Json(0), Json(""), Json(true)}) {
    row.is_furnace_user = flag;
    EXPECT_FALSE(_eco_skip_record(row)) << flag.dump();
  }
  row.is_furnace_user = false;
  EXPECT_TRUE(_eco_skip_record(row));
}

TEST_F(EcoRecords, CreationFeeNoteOutputRecipeAndPeriod) {
  struct Row {
    double open_rate;
    bool free;
    double ref_price;
    double bidding_price;
    const char* output_name;
    const char* title;
    const char* formula_id;
    const char* hash;
    double fee_rate;
    const char* note;
    double output_value;
    const char* recipe_name;
    const char* output_name_d;
  } rows[] = {
      {10.0, false, 80, 0, "红线", "配方", "F1", "H", 10.0, "", 80, "配方", "红线"},
      {12.5, false, 80, 0, "红线", "", "F1", "H", 12.5, "[Eco实际费率 12.5%]", 80, "F1", "红线"},
      {15.0, false, 0, 35.5, "", "", "", "H", 15.0, "[Eco实际费率 15%]", 35.5, "H", "H"},
      {12.5, true, 0, 0, "", "", "", "", 0.0, "", 0, "Eco合炉", ""},
      {0.0, false, 0, 0, "", "", "", "", 0.0, "[Eco实际费率 0%]", 0, "Eco合炉", ""},
      {10.0 + 1e-10, false, 0, 0, "", "", "", "", 10.0 + 1e-10, "", 0, "Eco合炉", ""},
  };
  int n = 0;
  for (const Row& row : rows) {
    // A new id per row makes each upsert a creation; with a repeated id it would test the refresh
    // rules instead.
    const std::string id = "F" + std::to_string(n++);
    SCOPED_TRACE(id);
    EcoFurnaceRow eco = furnace(id);
    eco.furnace_open_rate = row.open_rate;
    eco.is_free_open_fee = row.free;
    eco.output.output_ref_price = row.ref_price;
    eco.output.output_bidding_price = row.bidding_price;
    eco.output.output_name = row.output_name;
    eco.output.output_hash_name = row.hash;
    eco.title = row.title;
    eco.formula_id = row.formula_id;
    upsert(eco);
    Json r = record(id);
    EXPECT_EQ(r["fee_rate"], row.fee_rate);
    EXPECT_EQ(r["note"], row.note);
    EXPECT_EQ(r["output_value_e"], row.output_value);
    EXPECT_EQ(r["recipe_name"], row.recipe_name);
    EXPECT_EQ(r["output_name_d"], row.output_name_d);
    EXPECT_EQ(r["source"], "eco_sync");
    EXPECT_EQ(r["period_name"], "2024-03");
    EXPECT_EQ(r["occurred_at"], "2024-03-01 10:00:00");
    EXPECT_EQ(r["created_at"], NOW);
    EXPECT_EQ(r["user_locked_fields"], "[]");
  }
  // Six furnaces fell into the same month, and the period was added once and then reused.
  EXPECT_EQ(count("SELECT COUNT(*) FROM periods WHERE name = '2024-03'"), 1);

  EcoFurnaceRow undated = furnace("U");
  // Without a completion time the record is dated by the run's clock. The named period passed
  // below is used as given instead of a month.
  undated.replace_time.clear();
  upsert(undated, "第五期");
  EXPECT_EQ(record("U")["occurred_at"], NOW);
  EXPECT_EQ(record("U")["period_name"], "第五期");
}

TEST_F(EcoRecords, IgnoredFurnacesWriteNothing) {
  // F1 has to exist first, so that the skipped calls below have a record they could wrongly
  // refresh.
  upsert(furnace("F1", "竞价中"));
  const std::string before = dump("furnace_records");
  for (const char* id : {"", "  "}) upsert(furnace(id));
  EcoFurnaceRow failed = furnace("F1", "拼炉失败");
  // A changed price makes a refresh that slipped through visible in the dump.
  failed.all_mat_price = 1.0;
  upsert(failed);
  EcoFurnaceRow not_user = furnace("F1");
  not_user.is_furnace_user = false;
  // The far-off clock does the same for the time stamp, since this furnace otherwise differs from
  // the stored one in its state alone.
  upsert(not_user, "auto", std::nullopt, "2030-01-01 00:00:00");
  EXPECT_EQ(dump("furnace_records"), before);
}

// A furnace is refused when it is finished and its time lies strictly before the cut-off. A time
// equal to the cut-off, an empty time or an unfinished state each let the record be created.
TEST_F(EcoRecords, WorkbookCutoff) {
  const std::string cutoff = "2024-03-05 08:00:00";
  struct Row {
    const char* state;
    const char* replace_time;
    bool created;
  } rows[] = {
      {"已完成", "2024-03-01 10:00:00", false},
      {"竞价中", "2024-03-01 10:00:00", true},
      {"已完成", "", true},
      {"已完成", "2024-03-05 08:00:00", true},
      {"已完成", "2024-03-06 00:00:00", true},
  };
  int n = 0;
  for (const Row& row : rows) {
    const std::string id = "C" + std::to_string(n++);
    SCOPED_TRACE(id);
    EcoFurnaceRow eco = furnace(id, row.state);
    eco.replace_time = row.replace_time;
    upsert(eco, "auto", cutoff);
    EXPECT_EQ(!record(id).is_null(), row.created);
  }
  // A furnace that already has its record is refreshed whatever its time.
  EcoFurnaceRow old = furnace("C1");
  // C1 was created while still in bidding. It now has the same state and time as C0, which was
  // refused, so what lets it through is the record it already has.
  old.furnace_state = "已完成";
  old.all_mat_price = 55.0;
  upsert(old, "auto", cutoff);
  EXPECT_EQ(record("C1")["value_c"], 55.0);
}

TEST_F(EcoRecords, RefreshKeepsEveryLockedField) {
  upsert(furnace("F1", "竞价中"));
  // The stored values differ from both the first furnace and the changed one, so a locked column
  // that is overwritten cannot pass by coincidence. The update needs no WHERE because the table
  // holds one row.
  conn.execute(
      "UPDATE furnace_records SET value_c = 1.0, output_name_d = 'mine', output_value_e = 2.0, fee_rate = 3.0, "
      "fee_mode = 'fixed', eco_formula_id = 'own', result_asset_id = 'own-asset', occurred_at = '2020-01-01 00:00:00', "
      "sale_status = 'settled', note = 'my note', user_locked_fields = ?",
      {_dump_locked({"value_c", "output_name_d", "output_value_e", "fee_rate", "fee_mode", "eco_formula_id",
                     "result_asset_id", "occurred_at", "sale_status", "note"})});
  EcoFurnaceRow changed = furnace("F1", "已完成");
  changed.all_mat_price = 150.0;
  changed.furnace_open_rate = 15.0;
  changed.formula_id = "F-2";
  changed.replace_time = "2024-04-01 00:00:00";
  changed.output = {};  // the furnace reports no output any more
  upsert(changed, "auto", std::nullopt, "2024-06-02 00:00:00");
  Json r = record("F1");
  for (const char* column : {"value_c", "output_name_d", "output_value_e", "fee_rate", "fee_mode", "eco_formula_id",
                             "result_asset_id", "occurred_at", "sale_status", "note"}) {
    SCOPED_TRACE(column);
    const Json expected = Json::parse(R"({"value_c": 1.0, "output_name_d": "mine", "output_value_e": 2.0,
        "fee_rate": 3.0, "fee_mode": "fixed", "eco_formula_id": "own", "result_asset_id": "own-asset",
        "occurred_at": "2020-01-01 00:00:00", "sale_status": "settled", "note": "my note"})")[column];
    EXPECT_EQ(r[column], expected);
  }
  // Not lockable: what the platform says the output is.
  EXPECT_EQ(r["output_wear"], "");
  EXPECT_EQ(r["output_hash_name"], "");
  EXPECT_EQ(r["updated_at"], "2024-06-02 00:00:00");

  // Unlocked, the same refresh follows the platform.
  conn.execute("UPDATE furnace_records SET user_locked_fields = '[\"fee_rate\"]'");
  // Only the fee rate is still locked, so cost, formula and time now take the furnace's values
  // while the rate stays at 3.0 instead of 15.0.
  upsert(changed, "auto", std::nullopt, "2024-06-03 00:00:00");
  r = record("F1");
  EXPECT_EQ(r["value_c"], 150.0);
  EXPECT_EQ(r["fee_rate"], 3.0);
  EXPECT_EQ(r["fee_mode"], "rate");
  EXPECT_EQ(r["eco_formula_id"], "F-2");
  EXPECT_EQ(r["occurred_at"], "2024-04-01 00:00:00");
  // The status is derived afresh here and comes out the same: a finished furnace without an output
  // is settled.
  EXPECT_EQ(r["sale_status"], "settled");
  // The note survives without its lock, because a text the user wrote is not replaced by a fee
  // note.
  EXPECT_EQ(r["note"], "my note");
  EXPECT_EQ(count("SELECT COUNT(*) FROM furnace_records"), 1);
}

// A refresh writes the fee note over an empty or blank note or over an earlier fee note, and
// leaves other text alone. At the normal rate of 10 nothing is written, so an old 12% note stays
// as it is.
TEST_F(EcoRecords, NoteAndSaleStatusOnRefresh) {
  struct Row {
    const char* stored_note;
    double rate;
    const char* note;
  } rows[] = {
      {"", 10.0, ""},
      {"", 15.0, "[Eco实际费率 15%]"},
      {"  ", 12.0, "[Eco实际费率 12%]"},
      {"[Eco实际费率 12%]", 15.0, "[Eco实际费率 15%]"},
      {"[Eco实际费率 12%]", 10.0, "[Eco实际费率 12%]"},
      {"用户备注", 15.0, "用户备注"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stored_note + std::string(" @ ") + std::to_string(row.rate));
    upsert(furnace("N"));
    conn.execute("UPDATE furnace_records SET note = ?", {row.stored_note});
    EcoFurnaceRow eco = furnace("N");
    eco.furnace_open_rate = row.rate;
    upsert(eco);
    EXPECT_EQ(record("N")["note"], row.note);
    // The next row must start with a creation again; otherwise its first upsert would already be a
    // refresh of this row's note.
    conn.execute("DELETE FROM furnace_records");
  }
  upsert(furnace("S", "拼炉中"));
  // A stored sale settles the record on the next refresh, although the furnace is still in a state
  // that gives in_progress.
  conn.execute("UPDATE furnace_records SET output_sold_f = 99.0");
  upsert(furnace("S", "拼炉中"));
  EXPECT_EQ(record("S")["sale_status"], "settled");
}

TEST_F(EcoRecords, WorkbookRecordOnlyGetsItsIdentityAndTime) {
  conn.execute(
      "INSERT INTO furnace_records(period_name, recipe_name, value_c, output_value_e, note, sale_status, source, "
      "eco_furnace_id, eco_formula_id, occurred_at) VALUES ('第一期', '手工配方', 90.0, 70.0, '表格', 'settled', 'excel', "
      "'W1', 'kept', '2023-01-01 00:00:00')");
  const Json before = record("W1");
  EcoFurnaceRow eco = furnace("W1", "竞价中");
  // The rate of 15 and the other period passed below would show up in the fee, note or period
  // columns if the refresh treated this like an ECO record.
  eco.furnace_open_rate = 15.0;
  upsert(eco, "第二期", std::nullopt, "2024-06-05 00:00:00");
  Json after = record("W1");
  // Starting from the stored row makes the comparison cover each column, so a change to any column
  // not listed below fails the test.
  Json expected = before;
  // The furnace reports F-1, but a formula id that is already filled in is kept; the asset id,
  // wear and hash name are taken from the furnace.
  expected["eco_formula_id"] = "kept";
  expected["result_asset_id"] = "A1";
  expected["output_wear"] = "0.25";
  expected["output_hash_name"] = "AK-47 | Redline (Field-Tested)";
  expected["updated_at"] = "2024-06-05 00:00:00";
  expected["occurred_at"] = "2024-03-01 10:00:00";
  EXPECT_EQ(after, expected);

  conn.execute("UPDATE furnace_records SET user_locked_fields = '[\"occurred_at\"]'");
  eco.replace_time = "2024-05-01 00:00:00";
  upsert(eco);
  EXPECT_EQ(record("W1")["occurred_at"], "2024-03-01 10:00:00");
}

TEST_F(EcoRecords, RollbackLeavesNoRowBehindThePeriodIncluded) {
  conn.execute("INSERT OR REPLACE INTO app_settings(key, value) VALUES ('default_period', '新账期')");
  // Committed before the scope opens, so the setting is not part of what the rollback undoes.
  conn.commit();
  const std::string before = dump("periods") + dump("furnace_records") + dump("raw_eco_furnaces");
  {
    common::ImmediateTransaction<db::LedgerConnection> scope(conn);
    EcoFurnaceRow auto_period = furnace("R2");
    // A month no other furnace here uses, so the "auto" upsert has to add a period of its own
    // inside the transaction.
    auto_period.replace_time = "2019-07-01 00:00:00";
    EXPECT_EQ(_upsert_eco_furnaces(conn, {furnace("R1"), auto_period}, NOW), 2);
    const std::string period = _default_period(conn);
    EXPECT_EQ(period, "新账期");
    upsert(furnace("R1"), period);
    upsert(auto_period, "auto");
    // These counts prove that the periods and records really were written, without which the
    // comparison after the rollback would show nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM periods WHERE name IN ('新账期', '2019-07')"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM furnace_records"), 2);
  }  // ends without commit
  EXPECT_EQ(dump("periods") + dump("furnace_records") + dump("raw_eco_furnaces"), before);
}

TEST_F(EcoRecords, CutoffTimestampFromTheWorkbookFile) {
  const std::string workbook = dir.file("Orvane.xlsx");
  EXPECT_EQ(_excel_cutoff_timestamp(conn, workbook), std::nullopt);  // no workbook records
  conn.execute("INSERT INTO furnace_records(period_name, recipe_name, source) VALUES ('p', 'r', 'excel')");
  EXPECT_EQ(_excel_cutoff_timestamp(conn, workbook), std::nullopt);  // no file
  test_support::write_file(workbook, "x");
  std::tm local{};
  // std::tm counts years from 1900 and months from 0, so 2 is March. With tm_isdst at -1, mktime
  // works out daylight saving itself, and the result is 08:00 local time wherever the test runs.
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 8;
  local.tm_isdst = -1;
  // The extra 700000 microseconds check that the fraction is cut off: 08:00:00.7 gives 08:00:00,
  // not 08:00:01.
  const timeval times[2] = {{std::mktime(&local), 700000}, {std::mktime(&local), 700000}};
  ASSERT_EQ(::utimes(workbook.c_str(), times), 0);
  EXPECT_EQ(_excel_cutoff_timestamp(conn, workbook), "2024-03-05 08:00:00");
}

}  // namespace
