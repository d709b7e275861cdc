#pragma once
// Module-internal: the ledger's decimal rounding at the speed the per-record metrics need.

#include <cmath>

#include "ledger_backend/common/decimal.h"

namespace calc::detail {

// Same result as common::round_to(x, places), bit for bit. The shared function formats and
// re-parses the exact value (about a microsecond); a ledger of 100,000 records makes well over a
// million roundings. Scaling by a power of ten is exact up to one rounding of the product, so
// unless the scaled value lies within that error of a half, the nearest integer is already
// decided and the quotient k / 10^places is the double nearest to the decimal. Values near a half
// (the ties and near-ties that decide a cent) and large or non-finite values go to the shared
// function.
inline double round_places(double x, int places) {
  static constexpr double kScale[] = {1.0, 10.0, 100.0, 1e3, 1e4, 1e5, 1e6};
  if (places < 0 || places > 6 || !(std::fabs(x) < 1e9)) return common::round_to(x, places);
  const double scale = kScale[places];
  const double y = x * scale;  // |y| < 2^50, so the floor and the fraction below are exact
  const double floor_y = std::floor(y);
  const double frac = y - floor_y;
  // The product is off by at most half an ulp of y; twice that keeps a clear margin.
  if (std::fabs(frac - 0.5) <= std::fabs(y) * 0x1p-52 + 0x1p-1074) {
    return common::round_to(x, places);
  }
  const double k = frac < 0.5 ? floor_y : floor_y + 1.0;
  // A negative value that rounds to zero keeps its sign, as the exact rounding gives it.
  return std::copysign(k / scale, x);
}

}  // namespace calc::detail
