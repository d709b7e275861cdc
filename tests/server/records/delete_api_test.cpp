// DELETE /api/records/<id> and the forced workbook re-import over HTTP: a record leaves together
// with every reference to it.
#include <gtest/gtest.h>

#include "excel_importer/xlsx_builder.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "server/records/test_server.h"
#include "sync_service/reconcile_consistency.h"
#include "sync_service/reuse_test_ledger.h"

namespace {

using common::Json;
using records_test::Response;
using records_test::TestServer;

// Forwards to the shared row builder so that these tests and the reconcile tests fill tables the
// same way; the returned id is what the later requests and bindings refer to.
std::int64_t insert(db::LedgerConnection& conn, const std::string& table, const Json& fields) {
  return reuse_test::insert_row(conn, table, fields);
}

// Takes the fields by value because it adds to them. The period is overwritten even if the caller
// passed one, while a recipe name given by the caller is kept and "r" fills in when there is none.
std::int64_t furnace(db::LedgerConnection& conn, Json fields) {
  fields["period_name"] = "2024-05";
  if (!fields.contains("recipe_name")) fields["recipe_name"] = "r";
  return insert(conn, "furnace_records", fields);
}

// Expects SQL whose first column is an integer, as COUNT(*) gives. Such a query yields one row
// even on an empty table, so value() has something to unwrap.
std::int64_t count(db::LedgerConnection& conn, const std::string& sql) {
  return conn.query_one(sql).value()[0].get<std::int64_t>();
}

TEST(DeleteRecord, AnswersDeletedThenNotFound) {
  TestServer server;
  auto conn = server.connect();
  const std::int64_t id = furnace(conn, {{"cost_b", 10.0}});
  Response r = server.request("DELETE", "/api/records/" + std::to_string(id));
  ASSERT_EQ(r.status, 200) << r.body;
  // The body is compared as raw text, so key order and the spaces after colons and commas are part
  // of the contract.
  EXPECT_EQ(r.body, R"({"deleted": true, "id": )" + std::to_string(id) + "}");
  r = server.request("DELETE", "/api/records/" + std::to_string(id));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error(), "记录 " + std::to_string(id) + " 不存在");
  // This connection was opened before the request, so a zero here also shows that the server's
  // delete was committed and is visible from outside.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM furnace_records"), 0);
}

// Builds a chain with the deleted record in the middle: first and second feed consumer, and
// consumer feeds later. The delete therefore has to undo links in both directions, as well as a
// purchase claim.
TEST(DeleteRecord, ClearsLinksClaimsAndBindingsInOneTransaction) {
  TestServer server;
  auto conn = server.connect();
  sync_service::SyncContext ctx;
  ctx.conn = &conn;
  const std::int64_t first = furnace(conn, {{"sale_status", "pending_sale"}, {"output_value_e", 40.0}});
  const std::int64_t second = furnace(conn, {{"sale_status", "pending_sale"}, {"output_value_e", 60.0}});
  const std::int64_t consumer = furnace(conn, {{"cost_b", 5.0}, {"sale_status", "pending_sale"}});
  const std::int64_t later = furnace(conn, {{"cost_b", 1.0}});
  // The producers are bound in reverse id order, so undoing the links cannot lean on ids and links
  // having been created in the same sequence.
  sync_service::bind_reinvest_output(ctx, second, consumer, nullptr, nullptr, true);
  sync_service::bind_reinvest_output(ctx, first, consumer, nullptr, nullptr, true);
  sync_service::bind_reinvest_output(ctx, consumer, later, 200.0, nullptr, true);
  insert(conn, "purchase_order_claims",
         {{"platform", "BUFF"}, {"order_id", "P1"}, {"furnace_record_id", consumer}, {"created_at", "2024-05-01 00:00:00"}});
  // The consumer's own 5 plus the two outputs, 40 and 60, gives 105. The assertion stops the test
  // if the links never took effect; otherwise the checks after the delete could pass with nothing
  // to undo.
  ASSERT_EQ(conn.query_one("SELECT cost_b FROM furnace_records WHERE id = ?", {consumer}).value()[0], 105.0);

  const Response r = server.request("DELETE", "/api/records/" + std::to_string(consumer));
  ASSERT_EQ(r.status, 200) << r.body;
  // Both producers have to be released, not just the one linked last: their outputs are for sale
  // again and no sold amount is left behind.
  for (std::int64_t id : {first, second}) {
    const Json row = conn.query_one("SELECT * FROM furnace_records WHERE id = ?", {id})->to_object();
    EXPECT_EQ(row["sale_status"], "pending_sale") << id;
    EXPECT_TRUE(row["output_sold_f"].is_null()) << id;
  }
  // The record downstream goes back to the cost it was inserted with, so what the deleted record
  // put into it is gone from the cost as well as from the link table.
  EXPECT_EQ(conn.query_one("SELECT cost_b FROM furnace_records WHERE id = ?", {later}).value()[0], 1.0);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM furnace_materials"), 0);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM purchase_order_claims"), 0);
  // The checks above look at chosen columns; this one runs the shared consistency check over the
  // ledger. The front() in the message is evaluated only on failure, when the list has an entry.
  const auto faults = reconcile_test::ledger_faults(conn);
  EXPECT_TRUE(faults.empty()) << faults.front();
}

// Each cell reference is the column letter plus the row number, so column A in row 4 becomes A4.
// Inline strings keep the text inside the cell, so no shared string table is needed. Text goes in
// as given and must not contain XML markup.
std::string row_xml(int row, const std::vector<std::pair<std::string, std::string>>& cells) {
  std::string out = "<row r=\"" + std::to_string(row) + "\">";
  for (const auto& [col, text] : cells) {
    out += "<c r=\"" + col + std::to_string(row) + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
  }
  return out + "</row>";
}

TEST(ForcedImport, ClearsEveryReferenceToTheReplacedRecords) {
  TestServer server;
  test_support::write_file(server.excel_path(),
                           xlsx_test::workbook(xlsx_test::sheet_xml(
                               row_xml(4, {{"A", "配方甲"}, {"B", "100"}, {"C", "120"}, {"D", "产物"}, {"E", "150"}}) +
                               row_xml(5, {{"A", "配方乙"}, {"B", "80"}, {"C", "90"}}))));
  Response r = server.post("/api/import/excel", "");
  ASSERT_EQ(r.status, 200) << r.body;
  auto conn = server.connect();
  sync_service::SyncContext ctx;
  ctx.conn = &conn;
  // The first import ran on a fresh ledger, so the lowest id belongs to one of its two rows. The
  // next line takes the following id for the other row, which holds as long as the import inserts
  // them one after the other.
  const std::int64_t consumed_into = conn.query_one("SELECT MIN(id) FROM furnace_records").value()[0].get<std::int64_t>();
  const std::int64_t owner = consumed_into + 1;
  // This record does not come from the workbook, so the forced import has to leave it in place and
  // only release its link to a replaced record.
  const std::int64_t producer = furnace(conn, {{"sale_status", "pending_sale"}, {"output_value_e", 30.0}});
  sync_service::bind_reinvest_output(ctx, producer, consumed_into, nullptr, nullptr, true);
  insert(conn, "raw_sell_orders", {{"platform", "BUFF"}, {"order_id", "S1"}, {"status", "success"}, {"gross_price", 9.0}});
  insert(conn, "raw_purchase_orders", {{"platform", "BUFF"}, {"order_id", "P1"}, {"status", "success"}, {"price", 9.0}});
  // Puts the imported record into the unsold state before a sell order is bound to it, whatever
  // status the import gave it. The commit then makes the update visible to other connections.
  conn.execute("UPDATE furnace_records SET sale_status = 'pending_sale', output_sold_f = NULL WHERE id = ?", {owner});
  conn.commit();
  sync_service::bind_sell_order(ctx, owner, "S1");
  sync_service::bind_purchase_orders(ctx, owner, Json::array({"P1"}));

  r = server.post("/api/import/excel?force=1", "");
  ASSERT_EQ(r.status, 200) << r.body;
  // The workbook has not changed, so the same two rows come in again as replacements.
  EXPECT_EQ(r.json()["imported"], 2);
  const Json row = conn.query_one("SELECT * FROM furnace_records WHERE id = ?", {producer})->to_object();
  EXPECT_EQ(row["sale_status"], "pending_sale");
  EXPECT_TRUE(row["reinvested_to_furnace_id"].is_null());
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM purchase_order_claims"), 0);
  // A purchase claim has to disappear as a row, but a sell order is checked through its pointer:
  // no order may still name a furnace.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM raw_sell_orders WHERE matched_furnace_id IS NOT NULL"), 0);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM furnace_materials"), 0);
  const auto faults = reconcile_test::ledger_faults(conn);
  EXPECT_TRUE(faults.empty()) << faults.front();
}

}  // namespace
