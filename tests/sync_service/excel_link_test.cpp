// Workbook records linked to the completed ECO furnaces they describe.
#include <gtest/gtest.h>

#include <map>

#include "ledger_backend/sync_service/store/store.h"
#include "store_fixture.h"

namespace {

using common::Json;
using namespace sync_service;
using sync_store_test::NOW;

// Links workbook records to finished furnaces in one call and checks both the choice and the
// columns written. Each case lists records and furnaces, which the fixture stores in the given
// order; _link_excel_records_to_eco then pairs them, and links() reads the result back as a map
// from record label to furnace id. The order is part of a case, because newer records choose first
// and equal scores go to the furnace stored earlier.
struct WorkbookRecord {
  const char* label;  // stored as recipe_name
  double value_c;
  double value_e;
  const char* name;
};

// The defaults describe a finished furnace with a matching name, so a case spells out just the
// fields that should make a difference.
struct RawFurnace {
  const char* id;
  double mat_price;
  double ref_price;
  const char* name = "AK-47 | 红线";
  const char* state = "已完成";
  const char* replace_time = "2024-01-10 10:00:00";
};

struct Case {
  const char* what;
  std::vector<WorkbookRecord> records;  // inserted in this order (ids ascending)
  std::vector<RawFurnace> furnaces;     // stored in this order
  std::optional<std::string> cutoff;
  std::map<std::string, std::string> linked;  // record label -> furnace id
};

class ExcelLink : public sync_store_test::Ledger {
 protected:
  void add_record(const WorkbookRecord& r) {
    conn.execute(
        "INSERT INTO furnace_records(period_name, recipe_name, value_c, output_value_e, output_name_d, source, "
        "occurred_at) VALUES ('第一期', ?, ?, ?, ?, 'excel', '2023-12-31 00:00:00')",
        {r.label, r.value_c, r.value_e, r.name});
  }
  // Formula, asset and hash are built from the furnace id, so a value found in a record later
  // shows which furnace it came from.
  void add_furnace(const RawFurnace& f) {
    eco_furnace::EcoFurnaceRow row;
    row.furnace_id = f.id;
    row.furnace_state = f.state;
    row.all_mat_price = f.mat_price;
    row.output.output_ref_price = f.ref_price;
    row.output.output_name = f.name;
    row.formula_id = std::string("formula-") + f.id;
    row.output.result_asset_id = std::string("asset-") + f.id;
    row.output.output_wear = "0.1";
    row.output.output_hash_name = std::string("hash-") + f.id;
    row.raw = Json{{"ID", f.id}, {"_resolved_replace_time", f.replace_time}};
    _upsert_eco_furnaces(conn, {row}, NOW);
  }
  // Keyed by label, so two records with the same label in one case would hide each other's link.
  std::map<std::string, std::string> links() {
    std::map<std::string, std::string> out;
    for (const auto& row : conn.execute("SELECT recipe_name, eco_furnace_id FROM furnace_records "
                                        "WHERE source = 'excel' AND eco_furnace_id IS NOT NULL")) {
      out[row[0].get<std::string>()] = row[1].get<std::string>();
    }
    return out;
  }
};

TEST_F(ExcelLink, WorkedExamples) {
  const std::optional<std::string> none = "";  // given, but empty: no cut-off
  const Case cases[] = {
      {"the lower score wins: 0.16 under the second rule beats 0.23875 under the first",
       {{"r", 100, 80, "AK-47 | 红线"}},
       {{"A", 107, 89}, {"B", 113, 81.6}},
       none,
       {{"r", "B"}}},
      {"c_err 0.09 is rejected with e_err above 0.025", {{"r", 100, 80, "AK-47 | 红线"}}, {{"A", 109, 89}}, none, {}},
      {"c_err 0.09 is accepted with e_err at most 0.025", {{"r", 100, 80, "AK-47 | 红线"}}, {{"A", 109, 82}}, none,
       {{"r", "A"}}},
      {"without an output value e_err is 0.05: c_err 0.07 passes",
       {{"r", 100, 0, "AK-47 | 红线"}},
       {{"A", 107, 89}},
       none,
       {{"r", "A"}}},
      {"without an output value e_err is 0.05: c_err 0.09 fails", {{"r", 100, 80, "AK-47 | 红线"}}, {{"A", 109, 0}},
       none, {}},
      {"below 1.0 the deviation is absolute", {{"r", 0.5, 0, "AK-47 | 红线"}}, {{"A", 0.55, 0}}, none, {{"r", "A"}}},
      {"no cost or no name: never linked",
       {{"zero", 0, 80, "AK-47 | 红线"}, {"unnamed", 100, 80, " "}},
       {{"A", 100, 80}, {"B", 100, 80}},
       none,
       {}},
      {"the newer record takes the one furnace",
       {{"older", 100, 80, "AK-47 | 红线"}, {"newer", 100, 80, "AK-47 | 红线"}},
       {{"A", 100, 80}},
       none,
       {{"newer", "A"}}},
      {"a second acceptable furnace goes to the older record",
       {{"older", 100, 80, "AK-47 | 红线"}, {"newer", 100, 80, "AK-47 | 红线"}},
       {{"A", 101, 80}, {"B", 100, 80}},
       none,
       {{"newer", "B"}, {"older", "A"}}},
      {"equal scores: the earlier stored furnace", {{"r", 100, 80, "AK-47 | 红线"}}, {{"A", 103, 80}, {"B", 97, 80}},
       none, {{"r", "A"}}},
      {"another skin is never linked", {{"r", 100, 80, "AWP | 二西莫夫"}}, {{"A", 100, 80}}, none, {}},
      {"a shorter name of the same skin is linked",
       {{"r", 100, 80, "红线"}},
       {{"A", 100, 80, "AK-47 | 红线 (久经沙场)"}},
       none,
       {{"r", "A"}}},
      {"unfinished furnaces are no candidates", {{"r", 100, 80, "AK-47 | 红线"}}, {{"A", 100, 80, "AK-47 | 红线", "竞价中"}},
       none, {}},
      {"completed after the cut-off: no candidate; without a time: a candidate",
       {{"r1", 100, 80, "AK-47 | 红线"}, {"r2", 100, 80, "AK-47 | 红线"}},
       {{"late", 100, 80, "AK-47 | 红线", "已完成", "2024-02-01 00:00:01"},
        {"undated", 100, 80, "AK-47 | 红线", "已完成", ""},
        {"early", 100, 80, "AK-47 | 红线", "已完成", "2024-02-01 00:00:00"}},
       std::string("2024-02-01 00:00:00"),
       {{"r2", "undated"}, {"r1", "early"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both tables are emptied between cases, since a leftover record would compete for the
    // furnaces and a leftover furnace would be one more candidate.
    conn.execute("DELETE FROM furnace_records");
    conn.execute("DELETE FROM raw_eco_furnaces");
    for (const auto& r : c.records) add_record(r);
    for (const auto& f : c.furnaces) add_furnace(f);
    // The returned count is checked along with the map, so a link that is written but not counted,
    // or counted but not written, fails.
    EXPECT_EQ(_link_excel_records_to_eco(conn, NOW, c.cutoff), static_cast<std::int64_t>(c.linked.size()));
    EXPECT_EQ(links(), c.linked);
  }
}

TEST_F(ExcelLink, WritesIdentityAndTimeOnly) {
  // Inserted first, so this is the older record: the other one takes A at the exact cost, and this
  // one is left with B at 101.
  add_record({"own", 100, 80, "AK-47 | 红线"});
  add_record({"locked", 100, 80, "AK-47 | 红线"});
  // These two fields are already filled and must keep their values, while the empty asset id and
  // hash name are filled from B.
  conn.execute("UPDATE furnace_records SET eco_formula_id = 'mine', output_wear = '0.3' WHERE recipe_name = 'own'");
  conn.execute("UPDATE furnace_records SET user_locked_fields = '[\"occurred_at\"]' WHERE recipe_name = 'locked'");
  add_furnace({"A", 100, 80});
  add_furnace({"B", 101, 80});
  // An ECO furnace that already has a record of its own is never a workbook record's.
  add_furnace({"C", 100, 80});
  // C costs exactly what the older record says and B is 0.01 off, so without this row that record
  // would take C instead of B.
  conn.execute("INSERT INTO furnace_records(period_name, recipe_name, source, eco_furnace_id) "
               "VALUES ('p', 'eco', 'eco_sync', 'C')");
  const std::string before = dump("furnace_records");

  EXPECT_EQ(_link_excel_records_to_eco(conn, "2024-06-09 00:00:00", std::string()), 2);
  // The period and the cost are read as well, to show that linking leaves the bookkeeping columns
  // as the workbook gave them.
  auto rows = conn.execute(
      "SELECT recipe_name, eco_furnace_id, eco_formula_id, result_asset_id, output_wear, output_hash_name, "
      "occurred_at, updated_at, period_name, value_c FROM furnace_records WHERE source = 'excel' ORDER BY id");
  EXPECT_EQ(rows[0].to_object(), Json::parse(R"({"recipe_name": "own", "eco_furnace_id": "B",
      "eco_formula_id": "mine", "result_asset_id": "asset-B", "output_wear": "0.3", "output_hash_name": "hash-B",
      "occurred_at": "2024-01-10 10:00:00", "updated_at": "2024-06-09 00:00:00", "period_name": "第一期",
      "value_c": 100.0})"));
  EXPECT_EQ(rows[1]["eco_furnace_id"], "A");
  EXPECT_EQ(rows[1]["occurred_at"], "2023-12-31 00:00:00");
  EXPECT_EQ(rows[1]["updated_at"], "2024-06-09 00:00:00");

  // A second call finds nothing new.
  const std::string linked = dump("furnace_records");
  // The later clock would show in updated_at if the second call touched a linked row again.
  EXPECT_EQ(_link_excel_records_to_eco(conn, "2024-06-10 00:00:00", std::string()), 0);
  EXPECT_EQ(dump("furnace_records"), linked);
  // Guards the comparison above: had the first call written nothing, two equal dumps would prove
  // little.
  EXPECT_NE(linked, before);
}

// Covers the two empty sides in turn: a furnace with no workbook record, then a record with no
// furnace. Both calls return 0 without an error.
TEST_F(ExcelLink, NoWorkbookRecordsNoWork) {
  add_furnace({"A", 100, 80});
  EXPECT_EQ(_link_excel_records_to_eco(conn, NOW), 0);
  add_record({"r", 100, 80, "AK-47 | 红线"});
  conn.execute("DELETE FROM raw_eco_furnaces");
  EXPECT_EQ(_link_excel_records_to_eco(conn, NOW, std::string()), 0);
}

}  // namespace
