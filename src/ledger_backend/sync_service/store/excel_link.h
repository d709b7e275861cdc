#pragma once
// Workbook records linked to the completed ECO furnaces they describe: a record of the historical
// workbook that has no ECO identity takes the identity, hidden identity columns and completion
// time of the one free, completed ECO furnace whose output is the same skin and whose amounts are
// closest to its own. Its accounting columns never change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ledger_backend/db/connection.h"
#include "ledger_backend/sync_service/context.h"

namespace sync_service {

// Links every workbook record it can and returns how many it linked in this call. Records are
// served newest first, each taking the best acceptable free furnace (lowest cost deviation plus
// 1.5 × value deviation; the earlier stored furnace on a tie); an older record never displaces a
// newer one's choice, and a furnace is linked to one record at most. Furnaces completed after the
// workbook cut-off are not candidates; without `excel_cutoff` the cut-off is computed here, an
// empty one counts as none. `now` is the clock text of updated_at (its date also completes a
// year-less ECO time). Every pair is decided before the first write; the updates join the
// caller's open transaction and nothing is committed. Database errors propagate.
// A computed cut-off is that of the workbook at the context's workbook_path: ctx's in the first
// form, production_context(conn)'s in the second; the first also takes `now` from ctx.now.
std::int64_t _link_excel_records_to_eco(const SyncContext& ctx);
std::int64_t _link_excel_records_to_eco(db::LedgerConnection& conn, std::string_view now,
                                        const std::optional<std::string>& excel_cutoff = std::nullopt);

}  // namespace sync_service
