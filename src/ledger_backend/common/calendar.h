#pragma once
// Day counts of the proleptic Gregorian calendar, for code that does date arithmetic without a
// time zone. Pure.

#include <cstdint>

namespace common {

// Days from 1970-01-01 to the civil date y-m-d (m 1..12, d 1..31; not checked): negative before
// 1970. Exact for every year a 64-bit count can hold.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace common
