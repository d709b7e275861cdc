/*
 * Turns raw query texts into checked day and month keys, and tests records against them.
 * _parse_date_selectors runs the two parsers and returns a DateSelectors whose empty texts stand
 * for selectors that were not given. The keeps functions narrow a JSON record down to its day and
 * period text, and keeps_day_text makes the decision. Callers holding typed rows can enter there
 * directly, so both kinds of record follow the same rules.
 */
#include "ledger_backend/records/filters.h"

#include <utility>

#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/records/values.h"

namespace records {

namespace {

// The value of the two-digit field starting at code point `skip` of a text of month/day form.
int digits_value(std::string_view text, std::size_t skip, std::size_t count) {
  // Steps by code point, not byte, because a digit accepted by the form may take several bytes.
  // The caller must have checked the form first: for "2024-03-15", skip 5 and count 2 read 0 and
  // then 3, giving 3.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < skip; ++i) common::next_code_point(text, pos);
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) value = value * 10 + common::decimal_digit_value(common::next_code_point(text, pos));
  return value;
}

bool all_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string _parse_day_param(const QueryValue& value, std::string_view name) {
  std::string text = value ? common::strip(*value) : std::string();
  // A missing value and a value of blanks end alike here, as a selector that is switched off.
  if (text.empty()) return text;
  if (!_matches_day_form(text)) {
    throw common::ValueError("参数 " + std::string(name) + " 必须是 YYYY-MM-DD 格式的日期");
  }
  // Only ASCII digits give a calendar reading; other decimal digits pass the form alone.
  bool real = all_ascii(text) &&
              _is_calendar_day(digits_value(text, 0, 4), digits_value(text, 5, 2), digits_value(text, 8, 2));
  // Reached by values of the right shape that name no real day, such as 2023-02-30.
  if (!real) throw common::ValueError("参数 " + std::string(name) + " 不是合法日期: " + text);
  return text;
}

std::string _parse_month_param(const QueryValue& value, std::string_view name) {
  std::string text = value ? common::strip(*value) : std::string();
  if (text.empty()) return text;
  if (!_matches_month_form(text)) {
    throw common::ValueError("参数 " + std::string(name) + " 必须是 YYYY-MM 格式的月份");
  }
  // The form test above guarantees two digits at this place; 2024-13 has the form and is refused
  // by its value, 13.
  int month = digits_value(text, 5, 2);
  if (month < 1 || month > 12) throw common::ValueError("参数 " + std::string(name) + " 必须是 YYYY-MM 格式的月份");
  return text;
}

DateSelectors _parse_date_selectors(const QueryValue& date_from, const QueryValue& date_to,
                                    const QueryValue& month, const QueryValue& date_month) {
  DateSelectors selectors;
  selectors.start = _parse_day_param(date_from, "date_from");
  selectors.end = _parse_day_param(date_to, "date_to");
  selectors.month_key = _parse_month_param(month);
  selectors.day_month_key = _parse_month_param(date_month, "date_month");
  // Both keys are zero-padded ASCII of equal width, so text order is calendar order. Equal days
  // pass and select that one day.
  if (!selectors.start.empty() && !selectors.end.empty() && selectors.start > selectors.end) {
    throw common::ValueError("开始日期不能晚于结束日期");
  }
  return selectors;
}

bool DateSelectors::keeps(const common::Json& record) const {
  return keeps_day(_record_date(record), _member(record, "period_name"));
}

bool DateSelectors::keeps_day(const std::string& day, const common::Json& period_name) const {
  // Only the month selector reads the period's text.
  return keeps_day_text(day, month_key.empty() ? std::string() : _text_or_empty(period_name));
}

bool DateSelectors::keeps_day_text(const std::string& day, std::string_view period_text) const {
  // Byte comparison of UTF-8 texts is code-point order, and a key of whole code points is a
  // prefix in bytes exactly when it is one in characters.
  if (!day_month_key.empty() && day.compare(0, day_month_key.size(), day_month_key) != 0) return false;
  // Either match is enough: with month 2024-03, a record dated 2024-04-02 stays when its period is
  // named 2024-03.
  if (!month_key.empty()) {
    bool by_date = _first_code_points(day, 7) == month_key;
    if (!by_date && period_text != month_key) return false;
  }
  if (!start.empty() && (day.empty() || day < start)) return false;
  // The empty test matters here: an empty text sorts before every end day, so an undated record
  // would otherwise pass a range with an end alone.
  if (!end.empty() && (day.empty() || day > end)) return false;
  return true;
}

RecordList _filter_by_date(RecordList records, const QueryValue& date_from, const QueryValue& date_to,
                           const QueryValue& month, const QueryValue& date_month) {
  DateSelectors selectors = _parse_date_selectors(date_from, date_to, month, date_month);
  if (selectors.empty()) return records;
  RecordList kept;
  for (common::Json& record : records) {
    // The record is tested before it is moved out; the list was taken by value, so emptying it
    // does not affect the caller.
    if (selectors.keeps(record)) kept.push_back(std::move(record));
  }
  return kept;
}

}  // namespace records
