/*
 * Reads a furnace's stored slots back from the database, either to add up its cost or to list its
 * link rows as JSON objects in slot order.
 */
#include <string>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/record_rows.h"
#include "ledger_backend/sync_service/matching/matching.h"
#include "ledger_backend/sync_service/matching/slot_store.h"
#include "ledger_backend/sync_service/rules/cost.h"
#include "ledger_backend/sync_service/store/store.h"

namespace sync_service {

double _recompute_furnace_cost(db::LedgerConnection& conn, std::int64_t furnace_id) {
  std::vector<StoredCostFields> stored;
  db::RecordCursor cursor(conn,
                          "SELECT match_status, purchase_price_cny, eco_ref_price, reinvest_cost_added "
                          "FROM furnace_materials WHERE furnace_record_id = ?",
                          {furnace_id});
  while (cursor.next()) {
    const auto row = cursor.row();
    stored.push_back(StoredCostFields::read(row.at(0), row.at(1), row.at(2), row.at(3)));
  }
  // The views are taken only once `stored` has stopped growing: they refer to texts it owns, and a
  // reallocation while reading could leave them dangling. `stored` must also outlive the sum.
  std::vector<SlotCostFields> slots;
  slots.reserve(stored.size());
  for (const auto& fields : stored) slots.push_back(fields.view());
  return _slot_cost_sum(slots);
}

std::vector<common::Json> _reinvest_material_rows(db::LedgerConnection& conn, std::int64_t furnace_id) {
  std::vector<common::Json> rows;
  // The parentheses around the condition keep the furnace filter in force for the whole of it,
  // even if it holds an OR.
  for (const auto& row : conn.execute(std::string("SELECT * FROM furnace_materials WHERE furnace_record_id = ? AND (") +
                                          std::string(matching_detail::LINK_ROW_CONDITION) +
                                          ") ORDER BY slot_index ASC",
                                      {furnace_id})) {
    rows.push_back(row.to_object());
  }
  return rows;
}

}  // namespace sync_service
