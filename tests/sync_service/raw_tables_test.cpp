// The five raw platform tables: rows keyed on the platform's identity, refreshed in place.
#include <gtest/gtest.h>

#include "ledger_backend/sync_service/store/store.h"
#include "store_fixture.h"

namespace {

using common::Json;
using namespace sync_service;
using sync_store_test::NOW;

// Writes rows through the upsert functions on the fixture's connection, then reads them back as
// whole-table dumps or selected columns. The two builders return rows with fixed contents, so a
// test varies the identity and overwrites just the fields it is about. Upserts report how many
// input rows they accepted, which can exceed the number of rows stored when identities repeat.
// They also leave the transaction open, so a test that needs a commit or a rollback does it
// itself.
class RawTables : public sync_store_test::Ledger {
 protected:
  static cs_contract::PurchaseOrderRow purchase(std::string id, std::string platform = "BUFF") {
    cs_contract::PurchaseOrderRow row;
    row.order_id = std::move(id);
    row.platform = std::move(platform);
    // The outer spaces are deliberate: the name must be stored as given, while the order id is
    // trimmed.
    row.item_name = " AK-47 | 红线 ";
    row.float_value = 0.15;
    row.price = 12.5;
    row.status = "交易成功";
    row.raw_json = R"({"id": 1})";
    return row;
  }
  static eco_furnace::EcoFurnaceRow furnace(std::string id) {
    eco_furnace::EcoFurnaceRow row;
    row.furnace_id = std::move(id);
    row.title = "配方";
    row.furnace_state = "已完成";
    row.all_mat_price = 100.0;
    row.furnace_count = 3;
    row.is_free_open_fee = true;
    row.is_make_money = false;
    row.output.output_name = "AWP | 二西莫夫";
    // The id is read back from the row because the parameter has already been moved from.
    row.raw = Json{{"ID", row.furnace_id}, {"名称", "炉子"}};
    return row;
  }

  // Every row of the five tables.
  std::string all_tables() {
    return dump("raw_purchase_orders") + dump("raw_sell_orders") + dump("raw_contract_records") +
           dump("raw_eco_furnaces") + dump("raw_eco_materials");
  }
};

TEST_F(RawTables, RepeatedUpsertChangesNothing) {
  std::vector<cs_contract::PurchaseOrderRow> purchases = {purchase("P1"), purchase("P2", "YOUYOU")};
  cs_contract::SellOrderRow sale;
  sale.order_id = "S1";
  sale.platform = "BUFF";
  sale.gross_price = 30.0;
  eco_furnace::SellOrderRow eco_sale;
  eco_sale.order_id = "E1";
  eco_sale.net_price = 28.0;
  cs_contract::ContractRecordRow contract;
  contract.record_id = "C1";
  contract.total_cost = 99.5;
  eco_furnace::EcoMaterialRow material;
  material.order_num = "M1";
  material.paint_wear = "0.123";
  material.order_state_code = 2;

  // Seven input rows: two purchases and one for each of the other five calls. Both runs use the
  // same NOW, so a changed time stamp cannot make the dumps differ.
  auto write_all = [&] {
    return _upsert_purchase_orders(conn, purchases, NOW) + _upsert_sell_orders(conn, std::vector{sale}, NOW) +
           _upsert_sell_orders(conn, std::vector{eco_sale}, NOW) +
           _upsert_contract_records(conn, std::vector{contract}, NOW) +
           _upsert_eco_furnaces(conn, std::vector{furnace("F1")}, NOW) +
           _upsert_eco_materials(conn, std::vector{material}, NOW);
  };
  EXPECT_EQ(write_all(), 7);
  conn.commit();
  const std::string first = all_tables();
  // The counter is cumulative for the connection, so the second run is measured as a difference
  // from here.
  const std::int64_t changes = conn.total_changes();
  EXPECT_EQ(write_all(), 7);
  EXPECT_EQ(all_tables(), first);
  EXPECT_EQ(conn.total_changes() - changes, 7);  // updated in place, no new rows
}

TEST_F(RawTables, IdentityTrimmedAndEmptyOnesSkipped) {
  std::vector<cs_contract::PurchaseOrderRow> rows = {purchase("123"), purchase(""), purchase(" \u3000"),
                                                     purchase(" 123 "), purchase("123", "buff")};
  // The fourth row trims to the same identity as the first. Its zero price shows that the later
  // row wins and that zero is stored as a value.
  rows[3].price = 0.0;
  // Five rows go in; the empty id and the one made of a plain and an ideographic space are
  // dropped, leaving three accepted.
  EXPECT_EQ(_upsert_purchase_orders(conn, rows, NOW), 3);
  EXPECT_TRUE(conn.in_transaction());  // never committed here
  auto stored = conn.execute("SELECT order_id, platform, item_name, price FROM raw_purchase_orders ORDER BY platform");
  // Three accepted rows give two stored ones, since platform text is case-sensitive in the key:
  // "BUFF" and "buff" stay apart, and the uppercase one sorts first.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].to_object(),
            Json::parse(R"({"order_id": "123", "platform": "BUFF", "item_name": " AK-47 | 红线 ", "price": 0.0})"));
  EXPECT_EQ(stored[1]["platform"], "buff");
  EXPECT_EQ(_upsert_purchase_orders(conn, {}, NOW), 0);
  conn.rollback();
  EXPECT_EQ(count("SELECT COUNT(*) FROM raw_purchase_orders"), 0);
}

TEST_F(RawTables, SellOrderBindingSurvivesAResync) {
  cs_contract::SellOrderRow sale;
  sale.order_id = "S1";
  sale.platform = "BUFF";
  sale.gross_price = 30.0;
  _upsert_sell_orders(conn, std::vector{sale}, NOW);
  EXPECT_EQ(dump("raw_sell_orders").find("\"matched_furnace_id\": null") != std::string::npos, true);
  EXPECT_TRUE(conn.query_one("SELECT net_price FROM raw_sell_orders").value()[0].is_null());
  // Binds the sale behind the upsert's back, so the next sync has a value it could wrongly
  // overwrite.
  conn.execute("UPDATE raw_sell_orders SET matched_furnace_id = 42");
  sale.gross_price = 31.0;
  sale.status = "交易成功";
  // An empty raw text must be stored as "{}".
  sale.raw_json.clear();
  _upsert_sell_orders(conn, std::vector{sale}, "2024-06-02 00:00:00");
  auto row = conn.query_one("SELECT gross_price, status, matched_furnace_id, raw_json, synced_at FROM raw_sell_orders");
  EXPECT_EQ(row->to_object(), Json::parse(R"({"gross_price": 31.0, "status": "交易成功", "matched_furnace_id": 42,
      "raw_json": "{}", "synced_at": "2024-06-02 00:00:00"})"));
}

TEST_F(RawTables, EcoFurnaceColumnsAndRawJson) {
  eco_furnace::EcoFurnaceRow no_raw = furnace("F2");
  no_raw.raw = Json::array();
  // Null is a third state beside true and false and must reach the column as NULL, not as 0.
  no_raw.is_make_money = nullptr;
  eco_furnace::EcoFurnaceRow second = furnace("F1");
  second.title = "第二次";
  // Counts all three inputs although F1 occurs twice; its later title replaces the first.
  EXPECT_EQ(_upsert_eco_furnaces(conn, {furnace("F1"), no_raw, second}, NOW), 3);
  auto rows = conn.execute(
      "SELECT furnace_id, title, furnace_open_rate, is_free_open_fee, furnace_count, is_make_money, raw_json "
      "FROM raw_eco_furnaces ORDER BY furnace_id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].to_object(), Json::parse(R"({"furnace_id": "F1", "title": "第二次", "furnace_open_rate": 10.0,
      "is_free_open_fee": 1, "furnace_count": 3, "is_make_money": 0, "raw_json": "{\"ID\": \"F1\", \"名称\": \"炉子\"}"})"));
  EXPECT_TRUE(rows[1]["is_make_money"].is_null());
  // No raw entry: the whole row, Chinese written as itself.
  Json whole = common::parse_json(rows[1]["raw_json"].get<std::string>());
  EXPECT_EQ(whole["furnace_id"], "F2");
  EXPECT_EQ(whole["title"], "配方");
  EXPECT_NE(rows[1]["raw_json"].get<std::string>().find("配方"), std::string::npos);
}

}  // namespace
