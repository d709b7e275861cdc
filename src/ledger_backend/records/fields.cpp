/*
 * Checks and normalises the editable fields of a record payload, and derives the sale status,
 * occurrence time, period name and lock list that go with them. _apply_editable_fields walks the
 * payload, and _coerce_field sends each editable name to the number, optional number or text
 * reader; the set of names it returns has the form _merge_locked_fields takes as `changed`. Input
 * that breaks a field's rules ends in common::ValueError, while an unreadable stored lock list is
 * simply replaced. The functions share no mutable state, and only _resolve_period_name may consult
 * the clock.
 */
#include "ledger_backend/records/fields.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/money.h"
#include "ledger_backend/common/time_text.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/records/values.h"

namespace records {

namespace {

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// "['a', 'b']": the allowed values sorted by code point, as the enumeration messages show them.
template <std::size_t N>
std::string bracketed_list(const std::array<std::string_view, N>& values) {
  // Sorts a copy of views, so the constant keeps its declared order.
  std::vector<std::string_view> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  std::string out = "[";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'";
    out += sorted[i];
    out += "'";
  }
  return out + "]";
}

template <std::size_t N>
void require_member(std::string_view field, const std::string& text,
                    const std::array<std::string_view, N>& allowed) {
  if (!contains(allowed, text)) {
    throw common::ValueError(std::string(field) + " 必须是 " + bracketed_list(allowed) + " 之一");
  }
}

using common::kMaxMoneyAmount;

// The two exceptions are a share and a percentage, which coerce_number bounds by ranges of their
// own.
bool is_money_field(std::string_view name) { return name != "self_ratio" && name != "fee_rate"; }

void require_money_range(std::string_view name, double amount) {
  // An amount exactly at the limit passes, on either side of zero. NaN would pass too, since every
  // comparison with it is false, so callers test for finite values first.
  if (is_money_field(name) && std::fabs(amount) > kMaxMoneyAmount) {
    throw common::ValueError("字段 " + std::string(name) + " 金额超出范围（绝对值不能超过 1000000000000）");
  }
}

common::Json coerce_number(std::string_view name, const common::Json& value) {
  if (common::is_null_or_empty_text(value)) return 0.0;
  std::optional<double> number = common::read_number(value);
  if (!number) throw common::ValueError("字段 " + std::string(name) + " 必须是数字");
  // Must come before the clamp below, which would otherwise turn an infinite self_ratio into 1.0
  // or 0.0.
  if (!std::isfinite(*number)) throw common::ValueError("字段 " + std::string(name) + " 必须是有效有限数值");
  double result = *number;
  // The two ratios are treated differently: self_ratio is pulled into 0 to 1, so 1.2 becomes 1.0
  // and -0.3 becomes 0.0, whereas a fee_rate of 100.5 is refused.
  if (name == "self_ratio") {
    result = std::max(std::min(result, 1.0), 0.0);
  } else if (name == "fee_rate" && !(result >= 0.0 && result <= 100.0)) {
    throw common::ValueError("字段 fee_rate 必须在 0 到 100 之间（百分比）");
  }
  require_money_range(name, result);
  return result;
}

common::Json coerce_optional_number(std::string_view name, const common::Json& value) {
  // A blank stays null instead of becoming 0.0, which keeps "not given" apart from zero.
  // _derive_sale_status draws that line for output_sold_f.
  if (common::is_null_or_empty_text(value)) return nullptr;
  std::optional<double> number = common::read_number(value);
  if (!number) throw common::ValueError("字段 " + std::string(name) + " 必须是数字或留空");
  if (!std::isfinite(*number)) throw common::ValueError("字段 " + std::string(name) + " 必须是有效有限数值");
  require_money_range(name, *number);
  return *number;
}

common::Json coerce_text(std::string_view name, const common::Json& value) {
  // Trimming comes first, so surrounding blanks do not matter to the checks below; the comparison
  // with the allowed values is exact, including case.
  std::string text = common::strip(_text_form(value));
  if (name == "period_name" && text.empty()) throw common::ValueError("账期名称不能为空");
  if (name == "mode") require_member(name, text, VALID_MODES);
  if (name == "fee_mode") require_member(name, text, VALID_FEE_MODES);
  if (name == "sale_status") require_member(name, text, VALID_SALE_STATUS);
  return text;
}

// Reads 1 or 2 ASCII digits at `pos`; -1 when there is none.
int read_small_number(const std::string& text, std::size_t& pos) {
  // Starting at -1 tells "no digit" from a real 0. "07:" gives 7 and leaves pos on the colon;
  // "123" gives 12 and leaves the 3, which the caller's next test then refuses.
  int value = -1;
  for (int i = 0; i < 2 && pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++i, ++pos) {
    value = (value < 0 ? 0 : value * 10) + (text[pos] - '0');
  }
  return value;
}

bool expect_char(const std::string& text, std::size_t& pos, char c) {
  // pos moves only on a match.
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// The value of a run of exactly four decimal digits (any Unicode decimal digit) at `pos`.
int read_year(const std::string& text, std::size_t& pos) {
  int year = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos >= text.size()) return -1;
    // next_code_point moves pos past the whole character, so full-width digits count as one digit
    // each although they take several bytes.
    int digit = common::decimal_digit_value(common::next_code_point(text, pos));
    if (digit < 0) return -1;
    year = year * 10 + digit;
  }
  return year;
}

// The calendar reading of a text of day form; only ASCII digits name a day (the wider digit class
// passes the form test but no calendar reading).
bool is_real_day(const std::string& text) {
  // Once every byte is ASCII, the byte offsets below line up with the characters of the day form.
  // A multi-byte digit would shift them and could make std::stoi throw its own exception instead
  // of a ValueError.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  int year = std::stoi(text.substr(0, 4));
  int month = std::stoi(text.substr(5, 2));
  int day = std::stoi(text.substr(8, 2));
  return _is_calendar_day(year, month, day);
}

const char kOccurredAtFormat[] = "occurred_at 必须是 YYYY-MM-DD 或 YYYY-MM-DD HH:MM:SS 格式的时间";

}  // namespace

bool _is_editable_field(std::string_view name) {
  return contains(NUMERIC_FIELDS, name) || contains(OPTIONAL_NUMERIC_FIELDS, name) ||
         contains(TEXT_FIELDS, name);
}

bool _is_lockable_field(std::string_view name) { return contains(LOCKABLE_FIELDS, name); }

common::Json _coerce_field(std::string_view name, const common::Json& value) {
  if (contains(NUMERIC_FIELDS, name)) return coerce_number(name, value);
  if (contains(OPTIONAL_NUMERIC_FIELDS, name)) return coerce_optional_number(name, value);
  // The name is not checked here: one outside both number lists is read as text, so callers filter
  // with _is_editable_field first.
  return coerce_text(name, value);
}

std::set<std::string> _apply_editable_fields(common::Json& target, const common::Json& payload) {
  std::set<std::string> copied;
  if (!payload.is_object()) return copied;
  for (const auto& [name, value] : payload.items()) {
    if (!_is_editable_field(name)) continue;
    // A value that is refused throws from here with the earlier fields already written to
    // `target`, so the caller should drop `target` in that case.
    target[name] = _coerce_field(name, value);
    // Records that the field was present in the payload, not that its value differs from the old
    // one.
    copied.insert(name);
  }
  return copied;
}

std::string _derive_sale_status(const common::Json& record, const common::Json& current) {
  double output_value = _number_or_zero(_member(record, "output_value_e"));
  const common::Json& sold = _member(record, "output_sold_f");
  bool current_is_text = current.is_string() && !current.get_ref<const std::string&>().empty();
  if (current_is_text && current.get_ref<const std::string&>() == "in_progress" && output_value <= 0) {
    return "in_progress";
  }
  // Only null means unsold: an output value of 100 with output_sold_f null gives "pending_sale",
  // with output_sold_f 0 it gives "settled". Without a positive output value the current status is
  // kept, and "settled" stands in when there is none.
  if (output_value > 0) return sold.is_null() ? "pending_sale" : "settled";
  return current_is_text ? current.get<std::string>() : "settled";
}

common::Json _parse_occurred_at(const common::Json& value) {
  std::string text = common::strip(_text_or_empty(value));
  // A blank time is no error; it is stored as null.
  if (text.empty()) return nullptr;

  // A bare day becomes midnight. "2024-02-30" has the right form but is no calendar day, so it
  // gets a message of its own.
  if (_matches_day_form(text)) {
    if (!is_real_day(text)) throw common::ValueError("occurred_at 不是合法日期: " + text);
    return text + " 00:00:00";
  }

  std::replace(text.begin(), text.end(), 'T', ' ');
  std::size_t pos = 0;
  int year = read_year(text, pos);
  // From here on `ok` carries the outcome: after the first failure the later reads are skipped,
  // and a single throw at the end covers every case. "2024-3-5T7:08:09" passes and becomes
  // "2024-03-05 07:08:09".
  bool ok = year >= 0 && expect_char(text, pos, '-');
  int month = ok ? read_small_number(text, pos) : -1;
  ok = ok && month >= 0 && expect_char(text, pos, '-');
  int day = ok ? read_small_number(text, pos) : -1;
  ok = ok && day >= 0;
  // One or more white-space characters between the date and the time.
  std::size_t spaces = 0;
  while (ok && pos < text.size()) {
    // Looks ahead with a copy of pos, so the first character that is not white space stays unread
    // for the hour.
    std::size_t next = pos;
    if (!common::is_space_code_point(common::next_code_point(text, next))) break;
    pos = next;
    ++spaces;
  }
  ok = ok && spaces > 0;
  int hour = ok ? read_small_number(text, pos) : -1;
  ok = ok && hour >= 0 && expect_char(text, pos, ':');
  int minute = ok ? read_small_number(text, pos) : -1;
  ok = ok && minute >= 0 && expect_char(text, pos, ':');
  int second = ok ? read_small_number(text, pos) : -1;
  // The whole text has to be used up; a trailing "Z" or fraction of a second is refused.
  ok = ok && second >= 0 && pos == text.size();
  // Only upper bounds are needed for the time, since the reads above already ruled out negative
  // numbers.
  ok = ok && _is_calendar_day(year, month, day) && hour <= 23 && minute <= 59 && second <= 59;
  if (!ok) throw common::ValueError(kOccurredAtFormat);

  char buffer[96];
  // Zero padding gives every stored time the same width, so comparing the texts also compares the
  // times.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute,
                second);
  return std::string(buffer);
}

std::string _resolve_period_name(const common::Json& name, const common::Json& occurred_at) {
  std::string text = common::strip(_text_or_empty(name));
  // An explicit name wins and keeps its case; only a blank or "auto" in any case leads to the
  // derived name.
  if (!text.empty() && common::to_lower(text) != "auto") return text;
  std::string stamp = common::strip(_text_or_empty(occurred_at));
  std::size_t pos = 0;
  // index counts characters while pos counts bytes, so at index 6 pos marks the end of the seventh
  // character. "2024-03-05" yields "2024-03". A shorter stamp, or one without "-" in fifth place,
  // falls through to the current local time; the other characters are not checked.
  for (int index = 0; index < 7 && pos < stamp.size(); ++index) {
    char32_t cp = common::next_code_point(stamp, pos);
    if (index == 4 && cp != U'-') break;
    if (index == 6) return stamp.substr(0, pos);
  }
  return common::now_local_text().substr(0, 7);
}

std::string _merge_locked_fields(const common::Json& stored, const std::set<std::string>& changed) {
  common::Json locks = common::Json::array();
  std::string text = _text_or_empty(stored);
  if (stored.is_string() && !text.empty()) {
    try {
      common::Json decoded = common::parse_json(text);
      // Valid JSON that is not a list is ignored, like unreadable text.
      if (decoded.is_array()) locks = std::move(decoded);
    } catch (const common::JsonParseError&) {
      // An unreadable lock list is replaced by a fresh one; the body's locks still apply.
    }
  }
  for (const std::string& name : changed) {
    if (!_is_lockable_field(name)) continue;
    // Adds a name only when it is not there yet. Existing locks are never removed, so the list can
    // only grow.
    if (std::find(locks.begin(), locks.end(), common::Json(name)) == locks.end()) locks.push_back(name);
  }
  std::vector<common::Json> items(locks.begin(), locks.end());
  // Entries are names; anything else a foreign writer left sorts after them in its JSON text.
  std::stable_sort(items.begin(), items.end(), [](const common::Json& a, const common::Json& b) {
    // Ranking text before other types first lets the two comparisons below work on values of one
    // kind: ["b", 3, "a"] becomes ["a", "b", 3].
    if (a.is_string() != b.is_string()) return a.is_string();
    if (a.is_string()) return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
    return common::dump_json(a) < common::dump_json(b);
  });
  common::JsonWriteOptions options;
  options.ensure_ascii = true;
  return common::dump_json(common::Json(items), options);
}

}  // namespace records
