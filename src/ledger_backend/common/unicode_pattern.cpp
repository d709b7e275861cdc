/*
 * Compiles one ICU pattern in the constructor and runs it later against UTF-8 text. Each call
 * converts its input to UTF-16, builds its own matcher over the shared compiled pattern, and turns
 * the wanted index ranges back into UTF-8. Only a failed compile throws here; an ICU error code
 * met while matching ends the search or the removal instead.
 */
#include "ledger_backend/common/unicode_pattern.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <stdexcept>

namespace common {

struct UnicodePattern::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

// `start` and `end` count UTF-16 units, not bytes. The temporary substring only aliases `text`, so
// it is converted at once.
std::string utf8(const icu::UnicodeString& text, int32_t start, int32_t end) {
  std::string out;
  text.tempSubStringBetween(start, end).toUTF8String(out);
  return out;
}

}  // namespace

UnicodePattern::UnicodePattern(std::string_view pattern, bool case_insensitive) : pattern_(pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  uint32_t flags = UREGEX_UNIX_LINES;
  if (case_insensitive) flags |= UREGEX_CASE_INSENSITIVE;
  compiled_ = std::make_unique<Compiled>();
  compiled_->pattern.reset(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))), flags,
      parse_error, status));
  if (U_FAILURE(status) || !compiled_->pattern) {
    throw std::logic_error("bad pattern " + pattern_ + ": " + u_errorName(status));
  }
}

// Defined here because deleting `compiled_` needs the complete Compiled type, which the header
// only declares.
UnicodePattern::~UnicodePattern() = default;

std::optional<std::string> UnicodePattern::search(std::string_view text, int group) const {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The matcher refers to `input` without copying it, so `input` must stay alive and unchanged as
  // long as the matcher is used.
  std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(input, status));
  if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;
  const int32_t start = matcher->start(group, status);
  const int32_t end = matcher->end(group, status);
  // ICU reports start -1 for a group that took no part; a group number the pattern lacks sets a
  // failing status.
  if (U_FAILURE(status) || start < 0) return std::string();
  return utf8(input, start, end);
}

std::string UnicodePattern::remove_all(std::string_view text) const {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(input, status));
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  int32_t kept_from = 0;
  bool found = false;
  while (matcher->find(status) && U_SUCCESS(status)) {
    found = true;
    // With \d+ on "a12b3" the matches are 1..3 and 4..5, so this adds "a", then "b", and the tail
    // is empty: "ab".
    out += utf8(input, kept_from, matcher->start(status));
    kept_from = matcher->end(status);
  }
  // Returning `text` itself avoids the trip through UTF-16, which would replace malformed bytes.
  if (!found) return std::string(text);
  out += utf8(input, kept_from, input.length());
  return out;
}

}  // namespace common
