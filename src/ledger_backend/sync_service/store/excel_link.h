#pragma once
// Workbook records linked to the completed ECO furnaces they describe: a record of the historical
// workbook that has no ECO identity takes the identity, hidden identity columns and completion
// time of the one free, completed ECO furnace whose output is the same skin and whose amounts are
// closest to its own. Its accounting columns never change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/sync_service/context.h"

namespace sync_service {

// One link decided: workbook record `record_id` takes ECO furnace `furnace_id` and the identity
// columns written with it (its own where it has them, the furnace's otherwise); `occurred_at` is
// the furnace's completion time when the record's time moves (none when the furnace has none or
// the record's time is locked).
struct ExcelLink {
  common::Json record_id;
  std::string furnace_id;
  std::string formula_id;
  std::string result_asset_id;
  std::string output_wear;
  std::string output_hash_name;
  std::optional<std::string> occurred_at;
};

// Every link _link_excel_records_to_eco makes, in the order it decides them, a computed cut-off
// being that of the workbook at `workbook_path`; reads only.
std::vector<ExcelLink> _plan_excel_links(db::LedgerConnection& conn, std::string_view now,
                                         const std::optional<std::string>& excel_cutoff,
                                         const std::string& workbook_path);

// Writes `links` with updated_at `now` in the caller's open transaction: the links that move the
// record's time first, then the others, each group in plan order.
void _apply_excel_links(db::LedgerConnection& conn, const std::vector<ExcelLink>& links, std::string_view now);

// Links every workbook record it can and returns how many it linked in this call. Records are
// served newest first, each taking the best acceptable free furnace (lowest cost deviation plus
// 1.5 × value deviation; the earlier stored furnace on a tie); an older record never displaces a
// newer one's choice, and a furnace is linked to one record at most. Furnaces completed after the
// workbook cut-off are not candidates; without `excel_cutoff` the cut-off is computed here, an
// empty one counts as none. `now` is the clock text of updated_at (its date also completes a
// year-less ECO time). Every pair is decided (_plan_excel_links) before the first write
// (_apply_excel_links); the updates join the caller's open transaction and nothing is committed.
// Database errors propagate. A computed cut-off is that of the workbook at the context's
// workbook_path: ctx's in the first form, production_context(conn)'s in the second; the first
// also takes `now` from ctx.now.
std::int64_t _link_excel_records_to_eco(const SyncContext& ctx);
std::int64_t _link_excel_records_to_eco(db::LedgerConnection& conn, std::string_view now,
                                        const std::optional<std::string>& excel_cutoff = std::nullopt);

}  // namespace sync_service
