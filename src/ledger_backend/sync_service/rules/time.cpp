#include "ledger_backend/sync_service/rules/time.h"

#include <array>
#include <vector>

#include "ledger_backend/common/calendar.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"

namespace sync_service {

using common::Json;

namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[static_cast<std::size_t>(m - 1)];
}

// One character class of a field alternative: an ASCII range, any decimal digit, or a blank.
struct CharClass {
  char low;
  char high;  // low == 'D': any Unicode decimal digit
};
constexpr CharClass DIGIT{'D', 'D'};

using Alternative = std::vector<CharClass>;

// The alternatives of each field, in the order the standard time parser tries them.
const std::vector<Alternative>& alternatives(char field) {
  static const std::vector<Alternative> year = {{DIGIT, DIGIT, DIGIT, DIGIT}};
  static const std::vector<Alternative> month = {{{'1', '1'}, {'0', '2'}}, {{'0', '0'}, {'1', '9'}}, {{'1', '9'}}};
  static const std::vector<Alternative> day = {
      {{'3', '3'}, {'0', '1'}}, {{'1', '2'}, DIGIT}, {{'0', '0'}, {'1', '9'}}, {{'1', '9'}}, {{' ', ' '}, {'1', '9'}}};
  static const std::vector<Alternative> hour = {{{'2', '2'}, {'0', '3'}}, {{'0', '1'}, DIGIT}, {DIGIT}};
  static const std::vector<Alternative> minute = {{{'0', '5'}, DIGIT}, {DIGIT}};
  static const std::vector<Alternative> second = {{{'6', '6'}, {'0', '1'}}, {{'0', '5'}, DIGIT}, {DIGIT}};
  switch (field) {
    case 'Y': return year;
    case 'm': return month;
    case 'd': return day;
    case 'H': return hour;
    case 'M': return minute;
    default: return second;
  }
}

// Matches `format` ("Y-m-d H:M:S", literal characters as themselves, ' ' one or more white-space
// characters, T and Z in either case) against the whole of `text`, trying field alternatives in
// order and backtracking like a regular-expression engine.
bool match_format(const std::u32string& text, std::size_t pos, std::string_view format, std::array<int, 6>& fields,
                  int field_index) {
  if (format.empty()) return pos == text.size();
  const char f = format.front();
  const std::string_view rest = format.substr(1);
  if (f == ' ') {
    std::size_t end = pos;
    while (end < text.size() && common::is_space_code_point(text[end])) ++end;
    for (std::size_t stop = end; stop > pos; --stop) {
      if (match_format(text, stop, rest, fields, field_index)) return true;
    }
    return false;
  }
  if (f == '-' || f == ':' || f == 'T' || f == 'Z') {
    if (pos >= text.size()) return false;
    const char32_t c = text[pos];
    const bool ok = (f == 'T' || f == 'Z') ? (c == static_cast<char32_t>(f) || c == static_cast<char32_t>(f + 32))
                                           : c == static_cast<char32_t>(f);
    return ok && match_format(text, pos + 1, rest, fields, field_index);
  }
  for (const Alternative& alternative : alternatives(f)) {
    if (pos + alternative.size() > text.size()) continue;
    int value = 0;
    bool ok = true;
    for (std::size_t i = 0; i < alternative.size() && ok; ++i) {
      const char32_t c = text[pos + i];
      const CharClass cls = alternative[i];
      if (cls.low == 'D') {
        const int digit = common::decimal_digit_value(c);
        ok = digit >= 0;
        value = value * 10 + digit;
      } else if (cls.low == ' ') {
        ok = c == U' ';
      } else {
        ok = c >= static_cast<char32_t>(cls.low) && c <= static_cast<char32_t>(cls.high);
        value = value * 10 + static_cast<int>(c - U'0');
      }
    }
    if (!ok) continue;
    fields[static_cast<std::size_t>(field_index)] = value;
    if (match_format(text, pos + alternative.size(), rest, fields, field_index + 1)) return true;
  }
  return false;
}

// The stored form "YYYY-MM-DD HH:MM:SS" in ASCII, read without the general matcher: nearly every
// time a run reads has it. Only a form the general matcher reads to the same fields is taken here;
// anything else (other layouts, out-of-range fields) returns nullopt and goes the general way.
std::optional<LocalDateTime> parse_plain_ascii(std::string_view text) {
  static constexpr std::string_view shape = "0000-00-00 00:00:00";
  if (text.size() < shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = text[i];
    if (shape[i] == '0' ? (c < '0' || c > '9') : c != shape[i]) return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t digits) {
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) value = value * 10 + (text[at + i] - '0');
    return value;
  };
  const LocalDateTime t{number(0, 4), number(5, 2), number(8, 2), number(11, 2), number(14, 2), number(17, 2)};
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month) ||
      t.hour > 23 || t.minute > 59 || t.second > 59) {
    return std::nullopt;
  }
  return t;
}


}  // namespace

std::int64_t LocalDateTime::naive_seconds() const {
  return common::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

std::optional<LocalDateTime> _parse_ts(std::string_view raw) {
  // Only the first 19 characters count, and a text that starts with a digit loses nothing from
  // them to stripping.
  if (const auto plain = parse_plain_ascii(raw)) return plain;
  const std::string text = common::strip(raw);
  if (text.empty()) return std::nullopt;
  std::u32string chars;
  std::size_t pos = 0;
  while (pos < text.size() && chars.size() < 19) chars.push_back(common::next_code_point(text, pos));
  static constexpr std::array<std::string_view, 3> formats = {"Y-m-d H:M:S", "Y-m-dTH:M:SZ", "Y-m-dTH:M:S"};
  for (std::string_view format : formats) {
    std::array<int, 6> f{};
    if (!match_format(chars, 0, format, f, 0)) continue;
    if (f[0] < 1 || f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > days_in_month(f[0], f[1]) || f[3] > 23 ||
        f[4] > 59 || f[5] > 59) {
      continue;
    }
    return LocalDateTime{f[0], f[1], f[2], f[3], f[4], f[5]};
  }
  return std::nullopt;
}

std::optional<LocalDateTime> _parse_ts(const Json& value) {
  if (!common::is_truthy(value)) return std::nullopt;
  if (value.is_string()) return _parse_ts(std::string_view(value.get_ref<const std::string&>()));
  return _parse_ts(std::string_view(common::text_if_set(value)));
}

bool _is_dated_text(std::string_view text) {
  std::size_t pos = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= text.size()) return false;
    const char32_t cp = common::next_code_point(text, pos);
    if (i == 4 || i == 7) {
      if (cp != U'-') return false;
    } else if (common::decimal_digit_value(cp) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace sync_service
