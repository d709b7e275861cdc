#pragma once
// STAND-IN for the manual reconciliation's candidate lists until that piece lands: the run and
// the direct ingest read only the lengths of "pending_sell" and "pending_cost", and these two
// lists hold the same furnaces (as bare ids) that the real lists hold. TODO(merge): delete this
// file and call the manual reconciliation's get_reconcile_candidates.

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"

namespace sync_service {

// {"pending_sell": [furnace ids], "pending_cost": [furnace ids]}. Reads only.
common::Json get_reconcile_candidates(db::LedgerConnection& conn);

}  // namespace sync_service
