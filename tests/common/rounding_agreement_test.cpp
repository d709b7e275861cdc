#include "ledger_backend/common/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "ledger_backend/common/decimal.h"

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The quick path must agree with the exact rounding bit for bit, ties and signs included.
TEST(RoundTo, QuickPathAgreesWithTheExactRounding) {
  const double inf = std::numeric_limits<double>::infinity();
  const double fixed[] = {0.0,
                          -0.0,
                          2.675,
                          12.345,
                          0.125,
                          0.375,
                          -0.125,
                          -2.675,
                          -0.001,
                          -0.004,
                          0.005,
                          -0.005,
                          1.005,
                          1e9,
                          -1e9,
                          123456789.125,
                          1e15,
                          5e-324,
                          -5e-324,
                          0.5,
                          -0.5,
                          1.5,
                          2.5,
                          inf,
                          -inf,
                          9.9999999999e8,
                          0.0049999999999999,
                          590.0000000000001};
  for (int places : {0, 2, 4, 6, 7, 9}) {
    for (double x : fixed) {
      EXPECT_TRUE(same_bits(common::round_to(x, places), common::round_to_exact(x, places)))
          << x << " to " << places;
    }
  }
  EXPECT_TRUE(std::isnan(common::round_to(std::nan(""), 2)));

  std::mt19937_64 rng(12345);
  for (int i = 0; i < 200000; ++i) {
    static constexpr int kPlaces[] = {2, 4, 6, 7, 9};  // 7: the wear buckets
    const int places = kPlaces[i % 5];
    const double scale = std::pow(10.0, places);
    double x;
    switch (i % 4) {
      case 0:  // a decimal tie or near-tie at the last kept place
        x = (static_cast<double>(static_cast<std::int64_t>(rng() % 2000000000) - 1000000000) +
             0.5) /
            scale;
        break;
      case 1:  // money-like sums with noise in the last bits
        x = static_cast<double>(static_cast<std::int64_t>(rng() % 100000000) - 50000000) / 1000.0 +
            std::ldexp(static_cast<double>(rng() % 16) - 8.0, -40);
        break;
      case 2:  // ratios
        x = static_cast<double>(rng() % 10000000) / static_cast<double>(1 + rng() % 100000);
        break;
      default:  // any bit pattern of moderate size
        x = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 60)) *
            (rng() % 2 ? 1.0 : -1.0);
        break;
    }
    ASSERT_TRUE(same_bits(common::round_to(x, places), common::round_to_exact(x, places)))
        << x << " to " << places;
  }
}

}  // namespace
