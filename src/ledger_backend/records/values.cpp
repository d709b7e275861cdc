/*
 * Reads loosely typed JSON values and checks date-like texts for the record rules. Truth and text
 * form come from the common layer, and _text_or_empty combines the two. The digit patterns check
 * shape only: "2023-13-45" has the day form, and it takes _is_calendar_day to refuse its month.
 */
#include "ledger_backend/records/values.h"

#include <string>
#include <vector>

#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"

namespace records {

bool _is_truthy(const common::Json& value) { return common::is_truthy(value); }

std::string _text_form(const common::Json& value) {
  return common::text_form(value, common::BooleanText::Json);
}

std::string _text_or_empty(const common::Json& value) {
  return _is_truthy(value) ? _text_form(value) : std::string();
}

double _number_or_zero(const common::Json& value) {
  return common::read_number(value, {.texts = false}).value_or(0.0);
}

const common::Json& _member(const common::Json& object, std::string_view key) {
  // Static, so the reference returned for a missing member stays valid after the call.
  static const common::Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

namespace {

// Matches `text` against a pattern of 'd' (one Unicode decimal digit) and literal ASCII characters.
bool matches_digit_pattern(std::string_view text, std::string_view pattern) {
  std::size_t pos = 0;
  for (char expected : pattern) {
    if (pos >= text.size()) return false;
    char32_t cp = common::next_code_point(text, pos);
    if (expected == 'd') {
      if (common::decimal_digit_value(cp) < 0) return false;
    } else if (cp != static_cast<char32_t>(expected)) {
      return false;
    }
  }
  // Leftover text fails too: "2024-05-01T00" meets every pattern character but stops at byte 10 of
  // 13.
  return pos == text.size();
}

}  // namespace

bool _matches_day_form(std::string_view text) { return matches_digit_pattern(text, "dddd-dd-dd"); }

bool _matches_month_form(std::string_view text) { return matches_digit_pattern(text, "dddd-dd"); }

bool _is_calendar_day(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int limit = kDays[month - 1];
  // 1900 divides by 100 but not by 400, so its February keeps 28 days; 2000 divides by 400 and
  // gets 29.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && leap) limit = 29;
  return day <= limit;
}

std::string _first_code_points(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) common::next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

}  // namespace records
