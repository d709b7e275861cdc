/*
 * These tests cover rounding to decimal places, fixed formatting and reading numbers from text.
 * Rounding goes by the exact binary value of the double, and formatting has to agree with it. The
 * readers pass over surrounding blanks, accept full-width digits and underscores between digits,
 * and give an empty optional when the text as a whole is not a number.
 */
#include "ledger_backend/common/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

TEST(RoundTo, CorrectlyRoundedHalfEven) {
  struct Row {
    double x;
    int places;
    double expected;
  };
  // 2.675 is stored slightly below its decimal form and goes to 2.67, while 12.345 is stored
  // slightly above and goes to 12.35. The values 0.125, 0.375, 2.5 and 3.5 are exact ties and go
  // to the even digit: 0.12, 0.38, 2 and 4.
  const Row rows[] = {
      {2.675, 2, 2.67},  {0.125, 2, 0.12},   {12.345, 2, 12.35}, {0.375, 2, 0.38},
      {-2.675, 2, -2.67}, {1.0005, 3, 1.0},  {2.5, 0, 2.0},      {3.5, 0, 4.0},
      {0.1234565, 6, 0.123456}, {1e20, 2, 1e20}, {-0.001, 2, -0.0}, {100.0, 4, 100.0},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(common::round_to(row.x, row.places), row.expected) << row.x << " to " << row.places;
  }
  // -0.0 compares equal to 0.0, so the table cannot show that the sign survives.
  EXPECT_TRUE(std::signbit(common::round_to(-0.001, 2)));
  EXPECT_TRUE(std::isnan(common::round_to(NAN, 2)));
}

TEST(FormatFixed, UsesTheSameRounding) {
  EXPECT_EQ(common::format_fixed(2.675, 2), "2.67");
  EXPECT_EQ(common::format_fixed(12.345, 2), "12.35");
  EXPECT_EQ(common::format_fixed(-0.1, 2), "-0.10");
}

TEST(ParseFloatText, ReadsHumanNumbers) {
  struct Row {
    const char* text;
    double expected;
  };
  // Underscores may also stand in the fraction and the exponent: "1_0.5_5" is 10.55 and "1e1_0" is
  // 1e10. A number too large for a double, such as "1e400", reads as infinity and is not refused.
  const Row rows[] = {
      {"12.5", 12.5},     {"  12.5\t", 12.5}, {"1e3", 1000.0},      {"5.", 5.0},
      {".5", 0.5},        {"+3", 3.0},        {"-0.25", -0.25},     {"1_000", 1000.0},
      {"1_0.5_5", 10.55}, {"1e1_0", 1e10},    {"１２３", 123.0},     {"\u3000 7 \u00a0", 7.0},
      {"1E-2", 0.01},     {"1e400", INFINITY}, {"-Infinity", -INFINITY}, {"inf", INFINITY},
  };
  for (const auto& row : rows) {
    auto v = common::parse_float_text(row.text);
    ASSERT_TRUE(v.has_value()) << row.text;
    EXPECT_EQ(*v, row.expected) << row.text;
  }
  auto nan = common::parse_float_text(" NaN ");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

// Plain digit texts are read on a short path: its result must be the correctly rounded one that
// the general path (strtod) gives, for long and awkward digit strings too.
TEST(ParseFloatText, PlainDigitsReadAsStrtodReadsThem) {
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, so it shows whether a tie is
  // rounded as strtod does it.
  const char* rows[] = {"0",
                        "007",
                        "0.1",
                        "0.155",
                        "0.45000000000000001",
                        "0.123456789012345678901234567890",
                        "2.675",
                        "9007199254740993",
                        "123456789012345678901234567890",
                        "0.30000000000000004441",
                        "1.7976931348623157",
                        "0.000000000000000000000000000000000000000000000000000000001"};
  for (const char* row : rows) {
    const auto v = common::parse_float_text(row);
    ASSERT_TRUE(v.has_value()) << row;
    EXPECT_EQ(*v, std::strtod(row, nullptr)) << row;
  }
}

TEST(ParseFloatText, RefusesEverythingElse) {
  const char* rows[] = {"",      "  ",    "1,000", "10%",  "¥5",   "-",    "\u22125", "0x10",
                        "1\uff0e5", "1__0", "_1",   "1_",   "1_.5", "1._5", "e5",      "1e",
                        "abc",   "1 2",   "infinit", "--1", "1.2.3"};
  for (const char* row : rows) {
    EXPECT_FALSE(common::parse_float_text(row).has_value()) << row;
  }
}

TEST(ParseIntText, IntegerForms) {
  EXPECT_EQ(common::parse_int_text(" 12 "), 12);
  EXPECT_EQ(common::parse_int_text("+12"), 12);
  EXPECT_EQ(common::parse_int_text("-3"), -3);
  EXPECT_EQ(common::parse_int_text("００７"), 7);
  EXPECT_EQ(common::parse_int_text("1_000"), 1000);
  EXPECT_FALSE(common::parse_int_text("1_000", false).has_value());
  // The smallest int64 has no positive counterpart, so it cannot be read as a positive int64 and
  // then negated.
  EXPECT_EQ(common::parse_int_text("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(common::parse_int_text("9223372036854775808").has_value());
  for (const char* bad : {"", "2.5", "abc", "1e3", "- 1", "+"}) {
    EXPECT_FALSE(common::parse_int_text(bad).has_value()) << bad;
  }
}

}  // namespace
