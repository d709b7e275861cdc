#pragma once
// Platform names and aliases read as one of the canonical platform codes. Pure; any thread.

#include <string>
#include <string_view>

#include "ledger_backend/common/json.h"
#include <array>

namespace sync_service {

// The canonical platform codes, in the order of a default scope and of a refusal's list.
inline constexpr std::array<std::string_view, 5> PLATFORM_CODES = {"BUFF", "YOUYOU", "CSFLOAT", "ECO", "C5"};

struct PlatformAlias {
  std::string_view alias;  // lower-case
  std::string_view code;
};
inline constexpr std::array<PlatformAlias, 4> PLATFORM_ALIASES = {{
    {"buff163", "BUFF"},
    {"youpin", "YOUYOU"},
    {"悠悠", "YOUYOU"},
    {"c5game", "C5"},
}};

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
