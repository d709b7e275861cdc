#pragma once
// Platform names and aliases read as one of the canonical platform codes. Pure; any thread.

#include <string>
#include <string_view>

#include "ledger_backend/common/json.h"

namespace sync_service {

// The canonical code ("BUFF", "YOUYOU", "CSFLOAT", "ECO", "C5") of a platform name: its scalar
// text (a text trimmed, a number's digits; null, booleans, lists and objects give ""),
// lower-cased, looked up among PLATFORM_ALIASES, else upper-cased and kept when it is one of
// PLATFORM_CODES. "" for anything else. Never fails.
std::string _canonical_platform(const common::Json& value);
// The same for a name already held as text.
std::string _canonical_platform(std::string_view name);
inline std::string _canonical_platform(const std::string& name) { return _canonical_platform(std::string_view(name)); }
inline std::string _canonical_platform(const char* name) { return _canonical_platform(std::string_view(name)); }

}  // namespace sync_service
