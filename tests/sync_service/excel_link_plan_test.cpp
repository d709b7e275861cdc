// The workbook-to-ECO link decided alone, before anything is written.
#include <gtest/gtest.h>

#include "ledger_backend/sync_service/store/excel_link.h"
#include "ledger_backend/sync_service/store/store.h"
#include "store_fixture.h"

namespace {

using common::Json;
using namespace sync_service;
using sync_store_test::NOW;

// Checks the choice of links between workbook records and finished furnaces apart from the writing
// of them. Tests store records and furnaces that agree in name and output value, so that cost,
// age, locks and completion time decide. _plan_excel_links then returns the links as values, and
// _apply_excel_links writes them to the ledger. The order of the add_record calls matters, because
// newer records choose first.
class ExcelLinkPlan : public sync_store_test::Ledger {
 protected:
  std::int64_t add_record(const char* label, double value_c, const char* locked = "[]") {
    conn.execute(
        "INSERT INTO furnace_records(period_name, recipe_name, value_c, output_value_e, output_name_d, source, "
        "user_locked_fields, occurred_at) VALUES ('第一期', ?, ?, 80, 'AK-47 | 红线', 'excel', ?, "
        "'2023-12-31 00:00:00')",
        {label, value_c, locked});
    return conn.last_insert_rowid();
  }
  // The completion time goes into the raw JSON under the resolved key, which is where the plan
  // finds it; the row's own replace_time stays unset.
  void add_furnace(const char* id, double mat_price, const char* replace_time = "2024-01-10 10:00:00") {
    eco_furnace::EcoFurnaceRow row;
    row.furnace_id = id;
    row.furnace_state = "已完成";
    row.all_mat_price = mat_price;
    row.output.output_ref_price = 80;
    row.output.output_name = "AK-47 | 红线";
    row.formula_id = std::string("formula-") + id;
    row.output.result_asset_id = std::string("asset-") + id;
    row.output.output_hash_name = std::string("hash-") + id;
    row.raw = Json{{"ID", id}, {"_resolved_replace_time", replace_time}};
    _upsert_eco_furnaces(conn, {row}, NOW);
  }
};

TEST_F(ExcelLinkPlan, ThePlanDecidesEveryLinkAndWritesNothing) {
  const std::int64_t older = add_record("older", 100);
  const std::int64_t locked = add_record("locked", 100, R"(["occurred_at"])");
  const std::int64_t newer = add_record("newer", 100);
  add_furnace("A", 100);
  add_furnace("B", 103);
  add_furnace("C", 130);  // too far from every record's cost
  // Closes the transaction the inserts may have opened, so that the check after the plan speaks
  // about the plan alone.
  conn.commit();
  const std::string before = dump("furnace_records");

  const std::vector<ExcelLink> links = _plan_excel_links(conn, NOW, std::string(), "");
  EXPECT_EQ(dump("furnace_records"), before);
  EXPECT_FALSE(conn.in_transaction());

  // Newest first: the newest record takes the closest furnace, the next the one left; the oldest
  // finds none, since C deviates too far.
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].record_id, newer);
  EXPECT_EQ(links[0].furnace_id, "A");
  EXPECT_EQ(links[0].formula_id, "formula-A");
  EXPECT_EQ(links[0].output_hash_name, "hash-A");
  EXPECT_EQ(links[0].occurred_at, std::optional<std::string>("2024-01-10 10:00:00"));
  // A is taken by then, so this record gets B, whose cost of 103 is 0.03 away from 100. C at 130
  // is 0.30 away.
  EXPECT_EQ(links[1].record_id, locked);
  EXPECT_EQ(links[1].furnace_id, "B");
  EXPECT_EQ(links[1].occurred_at, std::nullopt);  // its time is locked
  (void)older;

  // Writing the plan is the whole link.
  _apply_excel_links(conn, links, NOW);
  // The oldest record is still unlinked, but C is the one free furnace and is still too far off,
  // so planning again finds nothing.
  EXPECT_EQ(_plan_excel_links(conn, NOW, std::string(), "").size(), 0u);
  const auto row = conn.query_one("SELECT eco_furnace_id, occurred_at FROM furnace_records WHERE id = ?", {locked});
  EXPECT_EQ((*row)[0], "B");
  EXPECT_EQ((*row)[1], "2023-12-31 00:00:00");
}

// The late furnace matches the cost exactly and the early one is 0.04 off, so the early one can
// win only because the cut-off removes its rival.
TEST_F(ExcelLinkPlan, AFurnaceCompletedAfterTheCutoffIsNoCandidate) {
  add_record("r", 100);
  add_furnace("late", 100, "2024-03-01 00:00:00");
  add_furnace("early", 104, "2024-01-01 00:00:00");
  const std::vector<ExcelLink> links = _plan_excel_links(conn, NOW, std::string("2024-02-01 00:00:00"), "");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].furnace_id, "early");
  // The first plan was not applied, so both furnaces are still free, and without a cut-off the
  // exact cost wins.
  EXPECT_EQ(_plan_excel_links(conn, NOW, std::string(), "").at(0).furnace_id, "late");  // no cut-off
}

}  // namespace
