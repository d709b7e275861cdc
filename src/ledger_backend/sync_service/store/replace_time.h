#pragma once
// The ECO completion time of a stored furnace, read from its raw object with the ECO client's
// year rule. Pure apart from the local date that completes a year-less time, which callers may
// pass in.

#include <string>
#include <string_view>

#include "ledger_backend/clients/eco_furnace/eco_time.h"
#include "ledger_backend/common/json.h"

namespace sync_service {

// The ECO completion time of a stored furnace (its raw object, or that object's JSON text):
// "_resolved_replace_time" when it is dated; else ReplaceTime (replaceTime when that is empty)
// completed by the ECO client's year rule against `today`, when that is dated; else "". Bad JSON,
// a value that is no object and an undated time all give "". Never fails.
std::string _extract_eco_replace_time(const common::Json& raw_json);
std::string _extract_eco_replace_time(const common::Json& raw_json, const eco_furnace::EcoLocalDate& today);
std::string _extract_eco_replace_time(std::string_view raw_json_text, const eco_furnace::EcoLocalDate& today);

}  // namespace sync_service
