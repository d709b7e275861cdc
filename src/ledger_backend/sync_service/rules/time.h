#pragma once
// Time stamps of platform rows. Pure.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ledger_backend/common/json.h"

namespace sync_service {

// A calendar date and time of day to the second, without time zone (read as local time).
struct LocalDateTime {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;

  // Seconds since 1970-01-01 00:00:00 on the same naive calendar: the difference of two values is
  // their distance in seconds.
  std::int64_t naive_seconds() const;
  auto operator<=>(const LocalDateTime&) const = default;
};

// A time stamp read from the first 19 characters of the value's text (null and empty values give
// nullopt; white space at both ends is removed first), as "%Y-%m-%d %H:%M:%S", else
// "%Y-%m-%dT%H:%M:%SZ", else "%Y-%m-%dT%H:%M:%S": a four-digit year, one or two digits for the
// other fields (a day also as a blank and one digit), T and Z in either case, a blank matching
// any run of white space, nothing left over, and a date and time that exist. nullopt when none
// reads. Never fails.
std::optional<LocalDateTime> _parse_ts(const common::Json& value);
std::optional<LocalDateTime> _parse_ts(std::string_view text);

// True when the first ten characters are four digits, "-", two digits, "-", two digits (any
// script's decimal digits).
bool _is_dated_text(std::string_view text);

}  // namespace sync_service
