// The rules' regular expressions, compiled once at start-up.
#include <string>
#include <string_view>

#include "ledger_backend/common/unicode_pattern.h"
#include "ledger_backend/sync_service/rules/notes.h"
#include "ledger_backend/sync_service/rules/status.h"

namespace sync_service {

using common::UnicodePattern;

namespace {

// The pattern with every "\s" written as the explicit white-space class.
std::string with_space_class(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 's') {
        out += _SPACE_CLASS;
      } else {
        out.append(pattern, i, 2);
      }
      ++i;
      continue;
    }
    out += pattern[i];
  }
  return out;
}

}  // namespace

const UnicodePattern _CURRENCY_SUFFIX_RE(with_space_class("\\s*\\[(?:usd|cny)\\]\\s*$"), true);
const UnicodePattern _UNKNOWN_STATUS_CODE_RE(with_space_class("^未知状态\\s*[（(]\\s*(\\d+)\\s*[)）]$"));
const UnicodePattern _SHARE_NOTE_TAG_RE(with_space_class("\\s*\\[(?:合股自占|自打)[^\\]]*\\]"));

}  // namespace sync_service
