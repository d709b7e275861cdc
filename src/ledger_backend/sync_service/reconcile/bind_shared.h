#pragma once
// What the manual order bindings share: a value as their refusals quote it, and the parts of their
// answers. Private to the reconcile folder.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"

namespace sync_service::reconcile_detail {

// The platforms an ambiguous order id is stored under, as its refusal lists them: ", "-joined.
std::string platform_list(const std::set<std::string>& platforms);

// The record as stored after a binding committed, every column; null when it is gone.
common::Json record_after(db::LedgerConnection& conn, std::int64_t id);

// The record's locked fields as an answer lists them.
common::Json locks_json(const std::vector<std::string>& locks);

}  // namespace sync_service::reconcile_detail
