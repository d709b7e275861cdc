/*
 * Completes the platform's times, which may come without a year. _normalize_eco_time dates a
 * single text against today, while _apply_monotonic_replace_years walks a whole list and carries
 * the year from row to row. The walk relies on the list being newest first, because a large
 * forward jump in the calendar is taken as crossing into the previous year. Both read their texts
 * through TimeCursor, and a text of neither known form is left as it is.
 */
#include "ledger_backend/clients/eco_furnace/eco_time.h"

#include <cstdio>
#include <ctime>
#include <string_view>

#include "ledger_backend/clients/eco_furnace/envelope.h"
#include "ledger_backend/common/calendar.h"
#include "ledger_backend/common/unicode.h"

namespace eco_furnace {

namespace {

// A forward-only reader of code points for the few fixed time forms; digits and white space are
// the Unicode classes (a full-width "１２" is a month like "12").
class TimeCursor {
 public:
  explicit TimeCursor(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ == text_.size(); }
  // A view into the text being read, so it must not outlive that text.
  std::string_view since(std::size_t start) const { return text_.substr(start, pos_ - start); }

  // Reads between `min` and `max` digits (as many as there are, up to `max`) into `value`.
  bool digits(int min, int max, int& value) {
    value = 0;
    int count = 0;
    while (count < max && !at_end()) {
      std::size_t next = pos_;
      // Decoding advances the copy `next`; pos_ follows only once the digit is accepted, so a
      // refused code point stays unread. Digits read before a failed minimum are not given back,
      // and the callers here give up in that case.
      int digit = common::decimal_digit_value(common::next_code_point(text_, next));
      if (digit < 0) break;
      value = value * 10 + digit;
      pos_ = next;
      ++count;
    }
    return count >= min;
  }

  bool literal(char c) {
    // Compares one byte, which is enough for the ASCII separators used here.
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // One or more white-space code points.
  bool spaces() {
    std::size_t start = pos_;
    while (!at_end()) {
      std::size_t next = pos_;
      if (!common::is_space_code_point(common::next_code_point(text_, next))) break;
      pos_ = next;
    }
    return pos_ > start;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct FullDate {
  int year, month, day;
};

// Begins with YYYY-MM-DD; anything may follow.
std::optional<FullDate> leading_full_date(std::string_view text) {
  // Checks the shape only, not whether month and day are in range.
  TimeCursor cur(text);
  FullDate date{};
  if (cur.digits(4, 4, date.year) && cur.literal('-') && cur.digits(2, 2, date.month) && cur.literal('-') &&
      cur.digits(2, 2, date.day)) {
    return date;
  }
  return std::nullopt;
}

// The numbers serve comparison, the views keep the original spelling. The views point into the
// caller's text, which must live as long as this value is used.
struct YearlessTime {
  int month = 0, day = 0;
  std::string_view month_text, day_text, clock;
};

// The whole text is month, "-", day, white space and HH:MM or HH:MM:SS. `width` is the digit count
// allowed for month and day (min..2), `seconds_required` whether :SS must be there.
std::optional<YearlessTime> yearless_time(std::string_view text, int min_width, bool seconds_required) {
  TimeCursor cur(text);
  YearlessTime t;
  std::size_t start = cur.pos();
  if (!cur.digits(min_width, 2, t.month)) return std::nullopt;
  t.month_text = cur.since(start);
  if (!cur.literal('-')) return std::nullopt;
  start = cur.pos();
  if (!cur.digits(min_width, 2, t.day)) return std::nullopt;
  t.day_text = cur.since(start);
  if (!cur.spaces()) return std::nullopt;
  start = cur.pos();
  // Hour, minute and second are checked for their digits only; their text is kept as `clock`.
  int ignored = 0;
  if (!cur.digits(2, 2, ignored) || !cur.literal(':') || !cur.digits(2, 2, ignored)) return std::nullopt;
  // With seconds optional, "5-3 12:30" matches at width 1; with width 2 and seconds required it
  // does not. A colon must be followed by two digits in either case.
  if (cur.literal(':')) {
    if (!cur.digits(2, 2, ignored)) return std::nullopt;
  } else if (seconds_required) {
    return std::nullopt;
  }
  t.clock = cur.since(start);
  if (!cur.at_end()) return std::nullopt;
  return t;
}

std::string four_digit_year(int year) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d", year);
  return buf;
}

// The date `z` days after 1970-01-01 (the inverse of common::days_from_civil).
EcoLocalDate civil_from_days(long z) {
  // Moves the origin to 0000-03-01, so that a leap day falls at the end of its counted year. For z
  // = 0 this gives 719468: era 4, day 135080 of the era, year 1969, day 306 of that year, which
  // comes out as 1970-01-01.
  z += 719468;
  // Integer division truncates toward zero; the subtraction makes it round down for negative day
  // counts.
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long y = static_cast<long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  return {static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d)};
}

EcoLocalDate next_day(const EcoLocalDate& date) {
  // Going through the day count carries over month and year ends: 12-31 becomes 01-01 of the next
  // year.
  return civil_from_days(
      common::days_from_civil(date.year, static_cast<unsigned>(date.month), static_cast<unsigned>(date.day)) + 1);
}

// Gives an order within one year, not a true count of days: 01-01 is 32 and 12-31 is 403.
int calendar_position(int month, int day) { return month * 31 + day; }

// The running state of one newest-first walk.
class ReplaceYearWalk {
 public:
  explicit ReplaceYearWalk(const EcoLocalDate& now) : tomorrow_(next_day(now)) {}

  // The dated form of one row's time, or nullopt when the row is to be left alone.
  std::optional<std::string> resolve(const std::string& raw_time) {
    if (std::optional<FullDate> full = leading_full_date(raw_time)) {
      // A full date sets the year and position anew, so the year-less rows after it count back
      // from it.
      year_ = full->year;
      prev_month_ = full->month;
      prev_day_ = full->day;
      return raw_time;
    }
    std::optional<YearlessTime> t = yearless_time(raw_time, 1, false);
    if (!t) return std::nullopt;
    if (!year_) {
      // The first dated row has no predecessor and is taken as the latest such date not after
      // tomorrow. With now at 2024-12-31, tomorrow is 2025-01-01: "1-1" gets 2025 and "12-31" gets
      // 2024.
      bool after_tomorrow = t->month > tomorrow_.month || (t->month == tomorrow_.month && t->day > tomorrow_.day);
      year_ = tomorrow_.year - (after_tomorrow ? 1 : 0);
    } else if (calendar_position(t->month, t->day) - calendar_position(prev_month_, prev_day_) > _ECO_YEAR_JUMP_DAYS) {
      --*year_;
    }
    prev_month_ = t->month;
    prev_day_ = t->day;
    char md[32];
    // Padded from the numbers, so "5-3 12:30" in 2024 becomes "2024-05-03 12:30"; the clock stays
    // as written, with or without seconds.
    std::snprintf(md, sizeof md, "-%02d-%02d ", t->month, t->day);
    return four_digit_year(*year_) + md + std::string(t->clock);
  }

 private:
  EcoLocalDate tomorrow_;
  std::optional<int> year_;
  int prev_month_ = 0;
  int prev_day_ = 0;
};

const Json* replace_time_of(const Json& raw) { return _pick(_as_dict(raw), {"ReplaceTime", "replaceTime"}); }

}  // namespace

EcoLocalDate _eco_local_today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // Uses the process's local time zone; tm_year counts from 1900 and tm_mon from 0.
  localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

std::string _normalize_eco_time(const Json& raw_val, const EcoLocalDate& today) {
  std::string text = _to_str(raw_val);
  if (text.empty() || leading_full_date(text)) return text;
  std::optional<YearlessTime> t = yearless_time(text, 2, true);
  if (!t) return text;
  // A month more than one ahead of today's is taken as last year's. In March 2025, "05-10
  // 08:00:00" becomes 2024 and "04-10 08:00:00" stays in 2025.
  int year = today.year - (t->month > today.month + 1 ? 1 : 0);
  return four_digit_year(year) + "-" + std::string(t->month_text) + "-" + std::string(t->day_text) + " " +
         std::string(t->clock);
}

std::string _normalize_eco_time(const Json& raw_val) {
  std::string text = _to_str(raw_val);
  // Only a year-less text needs the clock; everything else is answered without reading it.
  if (text.empty() || leading_full_date(text) || !yearless_time(text, 2, true)) return text;
  return _normalize_eco_time(raw_val, _eco_local_today());
}

std::string _normalize_eco_time(const Json* raw_val) {
  return raw_val != nullptr ? _normalize_eco_time(*raw_val) : std::string();
}

void _apply_monotonic_replace_years(std::vector<EcoFurnaceRow>& items, std::optional<EcoLocalDate> now) {
  if (items.empty()) return;
  ReplaceYearWalk walk(now.value_or(_eco_local_today()));
  for (EcoFurnaceRow& row : items) {
    // The platform's own text comes before the row's field. It is not overwritten below, so a
    // second run over the same rows starts from the same text.
    std::string raw_time = _to_str(replace_time_of(row.raw));
    if (raw_time.empty()) raw_time = common::strip(row.replace_time);
    if (raw_time.empty()) continue;
    std::optional<std::string> resolved = walk.resolve(raw_time);
    // A row with an unreadable time keeps its values and leaves the walk's year and position
    // untouched.
    if (!resolved) continue;
    // Copied here before the next line moves the text away.
    if (row.raw.is_object()) row.raw["_resolved_replace_time"] = *resolved;
    row.replace_time = std::move(*resolved);
  }
}

// The same walk over rows held as JSON. Anything but a non-empty array is left alone, and elements
// that are not objects are passed over.
void _apply_monotonic_replace_years(Json& items, std::optional<EcoLocalDate> now) {
  if (!items.is_array() || items.empty()) return;
  ReplaceYearWalk walk(now.value_or(_eco_local_today()));
  for (Json& item : items) {
    if (!item.is_object()) continue;
    auto raw = item.find("raw");
    // Without an object under "raw", the time comes from "replace_time" and no resolved copy is
    // stored.
    bool raw_is_object = raw != item.end() && raw->is_object();
    std::string raw_time = raw_is_object ? _to_str(replace_time_of(*raw)) : std::string();
    if (raw_time.empty()) raw_time = _to_str(common::member(item, "replace_time"));
    if (raw_time.empty()) continue;
    std::optional<std::string> resolved = walk.resolve(raw_time);
    if (!resolved) continue;
    if (raw_is_object) (*raw)["_resolved_replace_time"] = *resolved;
    // May add a key to the item, so it comes after the last use of the `raw` iterator.
    item["replace_time"] = std::move(*resolved);
  }
}

}  // namespace eco_furnace
