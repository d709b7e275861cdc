// Typed raw order rows keep every value as the ledger stores it, and a row held as a map of the
// same columns reads into the same values.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger_backend/db/init.h"
#include "ledger_backend/db/order_rows.h"

namespace {

using Type = db::StoredValue::Type;

// Each column of `typed` against the same column of `map` (a row of SELECT *), by value and type.
template <typename Row, typename Field>
void expect_columns(const Row& typed, const Row& from_map, const common::Json& map,
                    const std::vector<std::pair<const char*, Field>>& columns) {
  // `field` is a pointer to member, so one loop serves both sell and purchase rows. The name is
  // the key looked up in the map and must be the table's column name.
  for (const auto& [name, field] : columns) {
    EXPECT_EQ((typed.*field).to_json(), map[name]) << name;
    // Json equality takes 3 and 3.0 as the same number, so the type is compared as well to catch
    // an integer that turned into a real.
    EXPECT_EQ((typed.*field).to_json().type(), map[name].type()) << name;
    EXPECT_EQ((from_map.*field).to_json(), map[name]) << name;
  }
}

// Stores values that do not fit their columns, then reads them three ways: as typed rows, as maps
// from SELECT *, and as typed rows built from those maps.
TEST(OrderRows, TypedRowsKeepOddValuesAndEqualTheMapForm) {
  auto conn = db::init_db(":memory:");
  // Column affinity decides what is stored: 12 in the TEXT order_id becomes '12', '7.5' in the
  // REAL gross_price becomes 7.5, and 'n/a' in float_value cannot be converted and stays text.
  conn.execute(
      "INSERT INTO raw_sell_orders (order_id, platform, item_name, float_value, gross_price, net_price, asset_id, "
      "sold_at, status, raw_json) VALUES "
      "(12, 'BUFF', '', 'n/a', '7.5', NULL, 555, '2024-01-02', 'done', '{\"a\": 1}'), "
      "('S2', 'C5', 'AK', 0.25, 3, '', '', '', '', '{}'), "
      "('S3', 'C5', 'AK', NULL, 1, 1, '', '', '', '{}')");
  // Gives one row a matched furnace, so that both NULL and a number are compared in that column.
  conn.execute("UPDATE raw_sell_orders SET matched_furnace_id = 9 WHERE order_id = 'S3'");
  // The price 'abc' stays text in its REAL column, 5 becomes the text '5' in ordered_at, and the
  // blob is kept as a blob, since affinity does not convert blobs.
  conn.execute(
      "INSERT INTO raw_purchase_orders (order_id, platform, float_value, price, ordered_at, raw_json) VALUES "
      "('P1', 'BUFF', 'x', 'abc', 5, x'00ff')");

  // The clause is appended to the reader's own SELECT, where the table goes by the alias `o`.
  // Order 12 alone is on BUFF and has no matched furnace.
  const std::vector<db::RawSellOrderRow> sells =
      db::read_raw_sell_orders(conn, "WHERE o.matched_furnace_id IS NULL AND o.platform = ? ORDER BY o.order_id",
                               {std::string("BUFF")});
  ASSERT_EQ(sells.size(), 1U);
  EXPECT_EQ(sells[0].float_value.type, Type::Text);
  EXPECT_EQ(sells[0].gross_price.type, Type::Real);
  EXPECT_EQ(sells[0].order_id.type, Type::Text);
  EXPECT_TRUE(sells[0].net_price.is_null());

  std::vector<db::RawSellOrderRow> every;
  // The row arrives as an rvalue, so the callback may move it out and keep it after the read has
  // ended.
  db::for_each_raw_sell_order(conn, "ORDER BY o.order_id DESC", {},
                              [&every](db::RawSellOrderRow&& row) { every.push_back(std::move(row)); });
  common::Json maps = common::Json::array();
  // Sorted the same way as the typed read, S3, S2, 12 in text order, because the two lists are
  // paired by index below.
  for (const db::Row& row : conn.execute("SELECT * FROM raw_sell_orders ORDER BY order_id DESC")) {
    maps.push_back(row.to_object());
  }
  // Stops the test here on a mismatch, as the loop below indexes both lists by the same position.
  ASSERT_EQ(every.size(), maps.size());
  using SellField = db::KeptValue db::RawSellOrderRow::*;
  const std::vector<std::pair<const char*, SellField>> sell_columns = {
      {"order_id", &db::RawSellOrderRow::order_id},       {"platform", &db::RawSellOrderRow::platform},
      {"item_name", &db::RawSellOrderRow::item_name},     {"float_value", &db::RawSellOrderRow::float_value},
      {"gross_price", &db::RawSellOrderRow::gross_price}, {"net_price", &db::RawSellOrderRow::net_price},
      {"asset_id", &db::RawSellOrderRow::asset_id},       {"sold_at", &db::RawSellOrderRow::sold_at},
      {"status", &db::RawSellOrderRow::status},
      {"matched_furnace_id", &db::RawSellOrderRow::matched_furnace_id},
      {"raw_json", &db::RawSellOrderRow::raw_json}};
  for (std::size_t i = 0; i < every.size(); ++i) {
    SCOPED_TRACE(i);
    expect_columns(every[i], db::raw_sell_order_of(maps[i]), maps[i], sell_columns);
  }

  // An empty clause reads the whole table.
  const std::vector<db::RawPurchaseOrderRow> purchases = db::read_raw_purchase_orders(conn, "");
  const common::Json purchase_map = conn.execute("SELECT * FROM raw_purchase_orders").at(0).to_object();
  ASSERT_EQ(purchases.size(), 1U);
  EXPECT_EQ(purchases[0].raw_json.type, Type::Blob);
  using PurchaseField = db::KeptValue db::RawPurchaseOrderRow::*;
  expect_columns(purchases[0], db::raw_purchase_order_of(purchase_map), purchase_map,
                 std::vector<std::pair<const char*, PurchaseField>>{
                     {"order_id", &db::RawPurchaseOrderRow::order_id},
                     {"float_value", &db::RawPurchaseOrderRow::float_value},
                     {"price", &db::RawPurchaseOrderRow::price},
                     {"ordered_at", &db::RawPurchaseOrderRow::ordered_at},
                     {"raw_json", &db::RawPurchaseOrderRow::raw_json}});
  // Keyed look-ups: the first row of each key or nullptr, in the keys' order, until told to stop.
  std::vector<std::string> seen;
  // The callback's result says whether to go on. Key 0 finds nothing and returns true; key 1 finds
  // P1 and returns false, so the third key is not visited and no "2:" entry appears.
  db::for_each_keyed_raw_purchase_order(
      conn, "WHERE o.order_id = ?", {{std::string("nope")}, {std::string("P1")}, {std::string("P1")}},
      [&seen](std::size_t index, db::RawPurchaseOrderRow* row) {
        seen.push_back(std::to_string(index) + (row ? ":" + db::text_form(row->price) : ":-"));
        return row == nullptr;
      });
  EXPECT_EQ(seen, (std::vector<std::string>{"0:-", "1:abc"}));
  // A map that is no object reads as a row of nulls.
  EXPECT_TRUE(db::raw_purchase_order_of(common::Json::array()).price.is_null());
}

}  // namespace
