// STAND-IN until the manual reconciliation lands (see pending_deps.h). TODO(merge): delete.
#include "ledger_backend/sync_service/runs/pending_deps.h"

namespace sync_service {

using common::Json;

Json get_reconcile_candidates(db::LedgerConnection& conn) {
  // Each query passed in has to return a column named id, since the rows are read by that name.
  auto ids = [&](const char* sql) {
    Json list = Json::array();
    for (const db::Row& row : conn.execute(sql)) list.push_back(row["id"]);
    return list;
  };
  Json out = Json::object();
  out["pending_sell"] =
      ids("SELECT id FROM furnace_records WHERE sale_status = 'pending_sale' AND output_sold_f IS NULL");
  // A NULL sale_status fails the != test in SQL, so such furnaces are left out. A pending_sale
  // furnace without a cost can appear in both lists.
  out["pending_cost"] =
      ids("SELECT id FROM furnace_records WHERE eco_furnace_id IS NOT NULL AND sale_status != 'in_progress' AND "
          "(cost_b IS NULL OR cost_b <= 0)");
  return out;
}

}  // namespace sync_service
