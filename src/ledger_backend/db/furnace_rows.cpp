/*
 * Reads furnace records, their material slots and raw ECO furnaces into typed rows that own their
 * values, either from a SELECT or from a map of column to value. One column table per row type
 * pairs each column name with a row member; it builds the SELECT list and also drives the reading,
 * so the two orders cannot drift apart. Ids stay outside the tables: the record and slot readers
 * select the id first and read the table from position 1, while the map readers fetch it
 * separately. The map path passes the id and the joined asset id through kept_value_of, which maps
 * a JSON value to an SQLite storage class.
 */
#include "ledger_backend/db/furnace_rows.h"

#include <cstddef>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "ledger_backend/common/values.h"
#include "ledger_backend/db/column_table.h"
#include "ledger_backend/db/statement.h"

namespace db {

namespace {

using column_table::Column;
using column_table::column_list;
using column_table::read_columns;
using column_table::row_of;

// The columns after the id, in the order the readers select them.
constexpr Column<FurnaceRecordRow> kRecordColumns[] = {
    {"period_name", &FurnaceRecordRow::period_name},
    {"recipe_name", &FurnaceRecordRow::recipe_name},
    {"source", &FurnaceRecordRow::source},
    {"sale_status", &FurnaceRecordRow::sale_status},
    {"note", &FurnaceRecordRow::note},
    {"cost_b", &FurnaceRecordRow::cost_b},
    {"output_name_d", &FurnaceRecordRow::output_name_d},
    {"output_value_e", &FurnaceRecordRow::output_value_e},
    {"output_hash_name", &FurnaceRecordRow::output_hash_name},
    {"output_wear", &FurnaceRecordRow::output_wear},
    {"result_asset_id", &FurnaceRecordRow::result_asset_id},
    {"eco_furnace_id", &FurnaceRecordRow::eco_furnace_id},
    {"matched_sell_order_id", &FurnaceRecordRow::matched_sell_order_id},
    {"reinvested_to_furnace_id", &FurnaceRecordRow::reinvested_to_furnace_id},
    {"user_locked_fields", &FurnaceRecordRow::user_locked_fields},
    {"occurred_at", &FurnaceRecordRow::occurred_at},
    {"created_at", &FurnaceRecordRow::created_at},
    {"eco_formula_id", &FurnaceRecordRow::eco_formula_id},
    {"contract_record_id", &FurnaceRecordRow::contract_record_id},
};

// The slot columns after the id, without the joined asset id.
constexpr Column<FurnaceMaterialRow> kSlotColumns[] = {
    {"furnace_record_id", &FurnaceMaterialRow::furnace_record_id},
    {"slot_index", &FurnaceMaterialRow::slot_index},
    {"item_name", &FurnaceMaterialRow::item_name},
    {"hash_name", &FurnaceMaterialRow::hash_name},
    {"paint_wear", &FurnaceMaterialRow::paint_wear},
    {"purchase_order_id", &FurnaceMaterialRow::purchase_order_id},
    {"purchase_price_cny", &FurnaceMaterialRow::purchase_price_cny},
    {"match_source", &FurnaceMaterialRow::match_source},
    {"match_status", &FurnaceMaterialRow::match_status},
    {"source_furnace_id", &FurnaceMaterialRow::source_furnace_id},
    {"reinvest_cost_added", &FurnaceMaterialRow::reinvest_cost_added},
};

// No id column is selected for these rows, so this table is read from position 0, not 1.
constexpr Column<RawEcoFurnaceRow> kRawEcoColumns[] = {
    {"furnace_id", &RawEcoFurnaceRow::furnace_id},
    {"result_asset_id", &RawEcoFurnaceRow::result_asset_id},
    {"output_name", &RawEcoFurnaceRow::output_name},
    {"output_hash_name", &RawEcoFurnaceRow::output_hash_name},
    {"output_wear", &RawEcoFurnaceRow::output_wear},
    {"output_ref_price", &RawEcoFurnaceRow::output_ref_price},
    {"raw_json", &RawEcoFurnaceRow::raw_json},
};

// Needs a statement standing on a row, after a step() that returned true, whose SELECT list is the
// id followed by kRecordColumns.
FurnaceRecordRow record_at(const PreparedStatement& stmt) {
  FurnaceRecordRow row;
  row.id = stmt.column(0).integer;
  read_columns(stmt, 1, row, kRecordColumns);
  return row;
}

// `joined` must match the SELECT: true only when the asset id was appended after the slot columns.
FurnaceMaterialRow slot_at(const PreparedStatement& stmt, bool joined) {
  FurnaceMaterialRow row;
  row.id = stmt.column(0).integer;
  read_columns(stmt, 1, row, kSlotColumns);
  // The id is at 0 and the 11 slot columns fill 1 to 11, so the asset id is at 12; taking the size
  // from the table keeps this right when a slot column is added.
  if (joined) row.slot_asset_id = KeptValue(stmt.column(1 + static_cast<int>(std::size(kSlotColumns))));
  return row;
}

// Stops before FROM so that a caller can append a further column; whatever follows must give
// furnace_materials the alias m. Built once, on the first call.
const std::string& slot_select() {
  static const std::string sql = "SELECT m.id, " + column_list(kSlotColumns, "m.");
  return sql;
}

// A float such as 5.0, a text "5", a boolean or a missing id gives 0; an unsigned id beyond the
// int64 range still throws, from kept_value_of.
std::int64_t id_of(const common::Json& map) {
  const common::Json* id = map.is_object() ? common::member(map, "id") : nullptr;
  if (id == nullptr || !id->is_number_integer()) return 0;
  return kept_value_of(*id).integer;
}

}  // namespace

KeptValue kept_value_of(const common::Json& value) {
  using Type = StoredValue::Type;
  StoredValue stored;
  // Backs `stored.bytes` for blobs and JSON text, so it has to live until the KeptValue at the end
  // has copied them.
  std::string text;
  switch (value.type()) {
    case common::Json::value_t::boolean:
      stored.type = Type::Integer;
      stored.integer = value.get<bool>() ? 1 : 0;
      break;
    case common::Json::value_t::number_integer:
      stored.type = Type::Integer;
      stored.integer = value.get<std::int64_t>();
      break;
    case common::Json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      // 9223372036854775807 still fits; one more throws here, where the cast below would otherwise
      // turn it negative.
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::overflow_error("a row member is too large for an SQLite INTEGER");
      }
      stored.type = Type::Integer;
      stored.integer = static_cast<std::int64_t>(number);
      break;
    }
    case common::Json::value_t::number_float:
      stored.type = Type::Real;
      stored.real = value.get<double>();
      break;
    case common::Json::value_t::string:
      stored.type = Type::Text;
      stored.bytes = value.get_ref<const std::string&>();
      break;
    case common::Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      text.assign(bytes.begin(), bytes.end());
      stored.type = Type::Blob;
      stored.bytes = text;
      break;
    }
    case common::Json::value_t::array:
    case common::Json::value_t::object:
      text = common::dump_json(value);
      stored.type = Type::Text;
      stored.bytes = text;
      break;
    // Null lands here and leaves `stored` as it was default-constructed.
    default:
      break;
  }
  return KeptValue(stored);
}

std::optional<FurnaceRecordRow> read_furnace_record(LedgerConnection& conn, std::int64_t id) {
  static const std::string sql =
      "SELECT id, " + column_list(kRecordColumns, "") + " FROM furnace_records WHERE id = ?";
  PreparedStatement stmt(conn, sql);
  stmt.bind_int64(1, id);
  if (!stmt.step()) return std::nullopt;
  return record_at(stmt);
}

// Nothing is bound here, so `clauses` must be complete SQL text without `?` parameters. Empty
// clauses select the whole table, in no promised order.
std::vector<FurnaceRecordRow> read_furnace_records(LedgerConnection& conn, std::string_view clauses) {
  PreparedStatement stmt(conn, "SELECT id, " + column_list(kRecordColumns, "") + " FROM furnace_records " +
                                   std::string(clauses));
  std::vector<FurnaceRecordRow> rows;
  while (stmt.step()) rows.push_back(record_at(stmt));
  return rows;
}

std::optional<FurnaceMaterialRow> read_furnace_slot(LedgerConnection& conn, std::int64_t furnace_id,
                                                    std::int64_t slot_index) {
  PreparedStatement stmt(conn, slot_select() + " FROM furnace_materials m WHERE m.furnace_record_id = ? AND "
                                                "m.slot_index = ?");
  stmt.bind_int64(1, furnace_id);
  stmt.bind_int64(2, slot_index);
  if (!stmt.step()) return std::nullopt;
  return slot_at(stmt, /*joined=*/false);
}

// The conditions on the ECO order stand in the LEFT JOIN's ON, not in WHERE, so a slot with an
// empty or unknown order number is kept with a null asset id. The inner join on furnace_records is
// what drops slots whose record is gone.
std::vector<FurnaceMaterialRow> read_furnace_slots(LedgerConnection& conn, std::int64_t furnace_id) {
  // The join of the sync passes' slot query, so that slots come in the same order as there.
  PreparedStatement stmt(conn, slot_select() +
                                   ", eco.asset_id FROM furnace_materials m JOIN furnace_records B ON B.id = "
                                   "m.furnace_record_id LEFT JOIN raw_eco_materials eco ON m.eco_material_order_num "
                                   "!= '' AND eco.order_num = m.eco_material_order_num WHERE m.furnace_record_id = ? "
                                   "ORDER BY m.slot_index ASC");
  stmt.bind_int64(1, furnace_id);
  std::vector<FurnaceMaterialRow> slots;
  while (stmt.step()) slots.push_back(slot_at(stmt, /*joined=*/true));
  return slots;
}

std::vector<RawEcoFurnaceRow> read_raw_eco_furnaces(LedgerConnection& conn, std::string_view clauses) {
  PreparedStatement stmt(conn, "SELECT " + column_list(kRawEcoColumns, "r.") + " FROM raw_eco_furnaces r " +
                                   std::string(clauses));
  std::vector<RawEcoFurnaceRow> rows;
  while (stmt.step()) {
    RawEcoFurnaceRow row;
    read_columns(stmt, 0, row, kRawEcoColumns);
    // Moving is sound because KeptValue points `bytes` at its own string again after a move; a
    // short text lives inside the string object, so a view merely copied along would dangle.
    rows.push_back(std::move(row));
  }
  return rows;
}

FurnaceRecordRow furnace_record_of(const common::Json& map) {
  FurnaceRecordRow row = row_of(map, kRecordColumns);
  row.id = id_of(map);
  return row;
}

// The asset id belongs to another table and is not in kSlotColumns, so row_of does not fill it; it
// is taken here from the key "slot_asset_id" and stays null when the map lacks it.
FurnaceMaterialRow furnace_slot_of(const common::Json& map) {
  FurnaceMaterialRow row = row_of(map, kSlotColumns);
  row.id = id_of(map);
  if (const common::Json* asset = map.is_object() ? common::member(map, "slot_asset_id") : nullptr) {
    row.slot_asset_id = kept_value_of(*asset);
  }
  return row;
}

RawEcoFurnaceRow raw_eco_furnace_of(const common::Json& map) { return row_of(map, kRawEcoColumns); }

}  // namespace db
