// Typed furnace and slot rows keep every value as the ledger stores it: a text in a REAL column
// stays a text, NULL stays apart from the empty text, and what a column's affinity made of a value
// is what the reader gives, exactly as the connection's own rows give it.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "db_test_util.h"
#include "ledger_backend/db/furnace_rows.h"
#include "ledger_backend/db/init.h"

namespace {

using db::FurnaceMaterialRow;
using db::FurnaceRecordRow;
using db::KeptValue;
using Type = db::StoredValue::Type;

class FurnaceRows : public db_test::LedgerFileTest {};

// Each case writes one SQL literal into one column of a new row, reads it through the typed
// reader, and compares type and value with a plain SELECT of the same cell.
TEST_F(FurnaceRows, ReadersKeepTheStorageClassOfOddValues) {
  auto conn = db::init_db(":memory:");
  // Member pointers let the case table name a column as text while the loop reaches the matching
  // struct field. A column missing from its map makes at() throw std::out_of_range, so a case on a
  // new column needs an entry here or in slot_fields.
  const std::map<std::string, KeptValue FurnaceRecordRow::*> record_fields = {
      {"cost_b", &FurnaceRecordRow::cost_b},
      {"output_value_e", &FurnaceRecordRow::output_value_e},
      {"reinvested_to_furnace_id", &FurnaceRecordRow::reinvested_to_furnace_id},
      {"matched_sell_order_id", &FurnaceRecordRow::matched_sell_order_id},
      {"note", &FurnaceRecordRow::note},
      {"output_wear", &FurnaceRecordRow::output_wear},
      {"user_locked_fields", &FurnaceRecordRow::user_locked_fields},
  };
  const std::map<std::string, KeptValue FurnaceMaterialRow::*> slot_fields = {
      {"slot_index", &FurnaceMaterialRow::slot_index},
      {"purchase_price_cny", &FurnaceMaterialRow::purchase_price_cny},
      {"source_furnace_id", &FurnaceMaterialRow::source_furnace_id},
      {"reinvest_cost_added", &FurnaceMaterialRow::reinvest_cost_added},
      {"paint_wear", &FurnaceMaterialRow::paint_wear},
      {"purchase_order_id", &FurnaceMaterialRow::purchase_order_id},
  };
  // The type is the storage class left after the column's affinity, not that of the literal: 5 in
  // note becomes the text "5", 7 in output_value_e a real, 1.0 in reinvest_cost_added an integer.
  // A value that affinity cannot convert stays as written, such as 'abc' in cost_b or the blob in
  // note.
  const struct {
    const char* table;
    const char* column;
    const char* literal;
    Type type;
  } cases[] = {
      {"furnace_records", "cost_b", "'abc'", Type::Text},
      {"furnace_records", "cost_b", "''", Type::Text},
      {"furnace_records", "output_value_e", "7", Type::Real},
      {"furnace_records", "reinvested_to_furnace_id", "NULL", Type::Null},
      {"furnace_records", "reinvested_to_furnace_id", "''", Type::Text},
      {"furnace_records", "reinvested_to_furnace_id", "2.5", Type::Real},
      {"furnace_records", "reinvested_to_furnace_id", "'#7'", Type::Text},
      {"furnace_records", "matched_sell_order_id", "NULL", Type::Null},
      {"furnace_records", "note", "5", Type::Text},
      {"furnace_records", "note", "x'00ff41'", Type::Blob},
      {"furnace_records", "output_wear", "0.25", Type::Text},
      {"furnace_records", "user_locked_fields", "' [\"cost_b\"] '", Type::Text},
      {"furnace_materials", "slot_index", "'two'", Type::Text},
      {"furnace_materials", "purchase_price_cny", "'n/a'", Type::Text},
      {"furnace_materials", "source_furnace_id", "NULL", Type::Null},
      {"furnace_materials", "source_furnace_id", "''", Type::Text},
      {"furnace_materials", "reinvest_cost_added", "1.0", Type::Integer},
      {"furnace_materials", "paint_wear", "0.15", Type::Text},
      {"furnace_materials", "purchase_order_id", "12345", Type::Text},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.table) + "." + c.column + " = " + c.literal;
    // A new record per case keeps the slot list at one entry and keeps the unique pair of record
    // and slot index from colliding with an earlier case.
    conn.execute("INSERT INTO furnace_records (period_name, recipe_name) VALUES ('p', 'r')");
    const std::int64_t record_id = conn.last_insert_rowid();
    // Points into record or slot, so both are declared outside the branches and live until the
    // checks at the end of the loop body.
    const KeptValue* read = nullptr;
    std::optional<FurnaceRecordRow> record;
    std::optional<FurnaceMaterialRow> slot;
    std::int64_t row_id = record_id;
    if (std::string(c.table) == "furnace_records") {
      // The literal goes into the SQL text so that SQLite parses it by its own rules, NULL and
      // x'00ff41' included; the column name could not be bound as a parameter at all.
      conn.execute(std::string("UPDATE furnace_records SET ") + c.column + " = " + c.literal + " WHERE id = ?",
                   {record_id});
      record = db::read_furnace_record(conn, record_id);
      ASSERT_TRUE(record) << name;
      read = &(*record.*record_fields.at(c.column));
    } else {
      conn.execute("INSERT INTO furnace_materials (furnace_record_id, slot_index) VALUES (?, 1)", {record_id});
      row_id = conn.last_insert_rowid();
      conn.execute(std::string("UPDATE furnace_materials SET ") + c.column + " = " + c.literal + " WHERE id = ?",
                   {row_id});
      // The one slot of its furnace, through both readers; a slot index that is no integer is
      // reachable only through the list.
      const std::vector<FurnaceMaterialRow> slots = db::read_furnace_slots(conn, record_id);
      ASSERT_EQ(slots.size(), 1U) << name;
      if (const auto by_index = db::read_furnace_slot(conn, record_id, 1)) {
        EXPECT_EQ((*by_index.*slot_fields.at(c.column)).to_json(), (slots[0].*slot_fields.at(c.column)).to_json())
            << name;
      }
      // Copied out because slots ends with this branch while read is used after it.
      slot = slots[0];
      read = &(*slot.*slot_fields.at(c.column));
    }
    const common::Json stored =
        conn.execute(std::string("SELECT ") + c.column + " FROM " + c.table + " WHERE id = ?", {row_id})[0][0];
    EXPECT_EQ(read->type, c.type) << name;
    EXPECT_EQ(read->to_json(), stored) << name;
    // The JSON type is checked on its own, so that an integer 1 given where the row has a float
    // 1.0 fails even if the two compare equal.
    EXPECT_EQ(read->to_json().type(), stored.type()) << name;
  }
}

TEST_F(FurnaceRows, SlotListJoinsTheEcoAssetAndCopiesOwnTheirBytes) {
  auto conn = db::init_db(":memory:");
  conn.execute("INSERT INTO furnace_records (id, period_name, recipe_name) VALUES (1, 'p', 'r')");
  conn.execute("INSERT INTO raw_eco_materials (order_num, asset_id) VALUES ('E1', 98765)");
  // Inserted as 2, 1, 3 and expected back as 1, 2, 3, so the list's order comes from slot_index
  // and not from the row ids.
  conn.execute(
      "INSERT INTO furnace_materials (furnace_record_id, slot_index, eco_material_order_num, item_name) VALUES "
      "(1, 2, 'E1', 'second'), (1, 1, '', 'first'), (1, 3, 'E9', 'third')");
  std::vector<FurnaceMaterialRow> slots = db::read_furnace_slots(conn, 1);
  ASSERT_EQ(slots.size(), 3U);
  EXPECT_EQ(slots[0].item_name.to_json(), "first");
  EXPECT_TRUE(slots[0].slot_asset_id.is_null());  // no order number: nothing joined
  EXPECT_EQ(slots[1].slot_asset_id.to_json(), "98765");
  EXPECT_TRUE(slots[2].slot_asset_id.is_null());  // an order that is not stored
  // The single-slot reader leaves slot_asset_id null even for slot 2, whose order number found an
  // asset in the list; code that needs the asset has to read the list.
  const auto by_index = db::read_furnace_slot(conn, 1, 2);
  ASSERT_TRUE(by_index);
  EXPECT_TRUE(by_index->slot_asset_id.is_null());
  EXPECT_FALSE(db::read_furnace_slot(conn, 1, 4));
  EXPECT_FALSE(db::read_furnace_record(conn, 2));

  // A copy and a moved-to value still hold their text once the original is gone.
  FurnaceMaterialRow copy = slots[1];
  EXPECT_NE(copy.item_name.bytes.data(), slots[1].item_name.bytes.data());
  FurnaceMaterialRow moved = std::move(slots[0]);
  // Destroys the originals, so the checks below would read freed memory if copy or moved still
  // pointed into them.
  slots.clear();
  EXPECT_EQ(copy.item_name.bytes, "second");
  EXPECT_EQ(copy.slot_asset_id.bytes, "98765");
  EXPECT_EQ(moved.item_name.bytes, "first");
  // Assignment over a value that already holds text must replace "second" and again take its own
  // bytes rather than share those of moved.
  copy = moved;
  EXPECT_NE(copy.item_name.bytes.data(), moved.item_name.bytes.data());
  EXPECT_EQ(copy.item_name.bytes, "first");
}

}  // namespace
