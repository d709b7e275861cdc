/*
 * Maps platform names to canonical codes; both overloads bring their input to lower-case text and
 * share one lookup.
 */
#include "ledger_backend/sync_service/rules/platform.h"

#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"

namespace sync_service {

namespace {

std::string canonical_of_lowered(const std::string& lowered) {
  if (lowered.empty()) return {};
  // Aliases are compared exactly, so the text must arrive in lower case. "YouPin" comes in as
  // "youpin" and gives "YOUYOU"; "csfloat" has no alias and is found upper-cased below.
  for (const PlatformAlias& alias : PLATFORM_ALIASES) {
    if (lowered == alias.alias) return std::string(alias.code);
  }
  std::string upper = common::to_upper(lowered);
  for (std::string_view code : PLATFORM_CODES) {
    if (upper == code) return upper;
  }
  return {};
}

}  // namespace

std::string _canonical_platform(const common::Json& value) {
  return canonical_of_lowered(common::to_lower(common::scalar_text(value)));
}

std::string _canonical_platform(std::string_view name) {
  return canonical_of_lowered(common::to_lower(common::strip(name)));
}

}  // namespace sync_service
