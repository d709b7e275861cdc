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
  std::vector<std::string> statuses;
  std::vector<SlotCostFields> slots;
  db::RecordCursor cursor(conn,
                          "SELECT match_status, purchase_price_cny, eco_ref_price, reinvest_cost_added "
                          "FROM furnace_materials WHERE furnace_record_id = ?",
                          {furnace_id});
  while (cursor.next()) {
    const auto row = cursor.row();
    statuses.push_back(db::text_form(row.at(0)));
    slots.push_back({{},
                     _to_float(row.at(1), 0.0),
                     _to_float(row.at(2), 0.0),
                     matching_detail::reinvest_cost_added(statuses.back(), row.at(3))});
  }
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i].match_status = statuses[i];
  return _slot_cost_sum(slots);
}

std::vector<common::Json> _reinvest_material_rows(db::LedgerConnection& conn, std::int64_t furnace_id) {
  std::vector<common::Json> rows;
  for (const auto& row : conn.execute(std::string("SELECT * FROM furnace_materials WHERE furnace_record_id = ? AND (") +
                                          std::string(matching_detail::LINK_ROW_CONDITION) +
                                          ") ORDER BY slot_index ASC",
                                      {furnace_id})) {
    rows.push_back(row.to_object());
  }
  return rows;
}

}  // namespace sync_service
