#include "ledger_backend/db/furnace_rows.h"

#include "ledger_backend/db/statement.h"

namespace db {

namespace {

constexpr std::string_view kRecordSelect =
    "SELECT id, period_name, recipe_name, source, sale_status, note, cost_b, output_name_d, output_value_e, "
    "output_hash_name, output_wear, result_asset_id, eco_furnace_id, matched_sell_order_id, "
    "reinvested_to_furnace_id, user_locked_fields, occurred_at, created_at FROM furnace_records WHERE id = ?";

FurnaceRecordRow record_at(const PreparedStatement& stmt) {
  int c = 0;
  FurnaceRecordRow row;
  row.id = stmt.column(c++).integer;
  for (KeptValue* field :
       {&row.period_name, &row.recipe_name, &row.source, &row.sale_status, &row.note, &row.cost_b, &row.output_name_d,
        &row.output_value_e, &row.output_hash_name, &row.output_wear, &row.result_asset_id, &row.eco_furnace_id,
        &row.matched_sell_order_id, &row.reinvested_to_furnace_id, &row.user_locked_fields, &row.occurred_at,
        &row.created_at}) {
    *field = KeptValue(stmt.column(c++));
  }
  return row;
}

// The slot columns in FurnaceMaterialRow order, without the joined asset id.
constexpr std::string_view kSlotColumns =
    "m.id, m.furnace_record_id, m.slot_index, m.item_name, m.hash_name, m.paint_wear, m.purchase_order_id, "
    "m.purchase_price_cny, m.match_source, m.match_status, m.source_furnace_id, m.reinvest_cost_added";

FurnaceMaterialRow slot_at(const PreparedStatement& stmt, bool joined) {
  int c = 0;
  FurnaceMaterialRow row;
  row.id = stmt.column(c++).integer;
  for (KeptValue* field : {&row.furnace_record_id, &row.slot_index, &row.item_name, &row.hash_name, &row.paint_wear,
                           &row.purchase_order_id, &row.purchase_price_cny, &row.match_source, &row.match_status,
                           &row.source_furnace_id, &row.reinvest_cost_added}) {
    *field = KeptValue(stmt.column(c++));
  }
  if (joined) row.slot_asset_id = KeptValue(stmt.column(c));
  return row;
}

}  // namespace

std::optional<FurnaceRecordRow> read_furnace_record(LedgerConnection& conn, std::int64_t id) {
  PreparedStatement stmt(conn, kRecordSelect);
  stmt.bind_int64(1, id);
  if (!stmt.step()) return std::nullopt;
  return record_at(stmt);
}

std::optional<FurnaceMaterialRow> read_furnace_slot(LedgerConnection& conn, std::int64_t furnace_id,
                                                    std::int64_t slot_index) {
  PreparedStatement stmt(conn, "SELECT " + std::string(kSlotColumns) +
                                   " FROM furnace_materials m WHERE m.furnace_record_id = ? AND m.slot_index = ?");
  stmt.bind_int64(1, furnace_id);
  stmt.bind_int64(2, slot_index);
  if (!stmt.step()) return std::nullopt;
  return slot_at(stmt, /*joined=*/false);
}

std::vector<FurnaceMaterialRow> read_furnace_slots(LedgerConnection& conn, std::int64_t furnace_id) {
  // The join of the sync passes' slot query, so that slots come in the same order as there.
  PreparedStatement stmt(conn, "SELECT " + std::string(kSlotColumns) +
                                   ", eco.asset_id FROM furnace_materials m JOIN furnace_records B ON B.id = "
                                   "m.furnace_record_id LEFT JOIN raw_eco_materials eco ON m.eco_material_order_num "
                                   "!= '' AND eco.order_num = m.eco_material_order_num WHERE m.furnace_record_id = ? "
                                   "ORDER BY m.slot_index ASC");
  stmt.bind_int64(1, furnace_id);
  std::vector<FurnaceMaterialRow> slots;
  while (stmt.step()) slots.push_back(slot_at(stmt, /*joined=*/true));
  return slots;
}

}  // namespace db
