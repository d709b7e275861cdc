// The named converters side by side: each row shows how the look-alike text and number readers
// differ on the same value, so a caller can pick the rule it means.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "ledger_backend/common/calendar.h"
#include "ledger_backend/common/values.h"

namespace {

using common::Json;

TEST(TextConverters, EachRuleOnTheSameValues) {
  struct Row {
    Json value;
    const char* text_form;    // null only is ""
    const char* blank_zero;   // null and numeric zero are ""
    const char* if_set;       // everything that does not count as set is ""
    const char* scalar;       // texts trimmed, numbers; nothing else
  };
  // The rows for false, [] and {} separate the two middle columns: blank_zero still writes
  // "False", "[]" and "{}" where if_set gives "". The text "0" is not a numeric zero, so it
  // survives in both.
  const Row rows[] = {
      {Json(), "", "", "", ""},
      {Json(true), "True", "True", "True", ""},
      {Json(false), "False", "False", "", ""},
      {Json(0), "0", "", "", "0"},
      {Json(std::uint64_t{0}), "0", "", "", "0"},
      {Json(0.0), "0.0", "", "", "0.0"},
      {Json(-0.0), "-0.0", "", "", "-0.0"},
      {Json(7), "7", "7", "7", "7"},
      {Json(std::uint64_t{18446744073709551615u}), "18446744073709551615", "18446744073709551615",
       "18446744073709551615", "18446744073709551615"},
      {Json(2.0), "2.0", "2.0", "2.0", "2.0"},
      {Json(1e-05), "1e-05", "1e-05", "1e-05", "1e-05"},
      {Json(INFINITY), "inf", "inf", "inf", "inf"},
      {Json(NAN), "nan", "nan", "nan", "nan"},
      {Json(""), "", "", "", ""},
      {Json(" a b "), " a b ", " a b ", " a b ", "a b"},
      {Json("0"), "0", "0", "0", "0"},
      {Json::array(), "[]", "[]", "", ""},
      {Json::array({1, "x"}), "[1, \"x\"]", "[1, \"x\"]", "[1, \"x\"]", ""},
      {Json::object(), "{}", "{}", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.dump());
    EXPECT_EQ(common::text_form(row.value), row.text_form);
    EXPECT_EQ(common::text_form_blank_zero(row.value), row.blank_zero);
    EXPECT_EQ(common::text_if_set(row.value), row.if_set);
    EXPECT_EQ(common::scalar_text(row.value), row.scalar);
  }
}

// Turns an empty result into "none", so that refusals and numbers share one expected column and a
// refusal cannot pass for 0.
std::string shown(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "none"; }

// The two float bounds differ only for 9.2e18 <= |x| < 2^63; both truncate toward zero.
TEST(WholeNumbers, FloatBounds) {
  struct Row {
    double value;
    const char* exact;     // |x| < 2^63
    const char* margin;    // |x| < 9.2e18
  };
  // Doubles just below 2^63 are 1024 apart, so 9223372036854774784 is 2^63 - 1024 and the next
  // double is 2^63 itself. INT64_MAX has no double of its own and rounds up to 2^63, so a test
  // written as x <= INT64_MAX would let 2^63 through to a cast whose result is undefined.
  const Row rows[] = {
      {0.0, "0", "0"},
      {-0.0, "0", "0"},
      {2.9, "2", "2"},
      {-2.9, "-2", "-2"},
      {0.5, "0", "0"},
      {9.1e18, "9100000000000000000", "9100000000000000000"},
      {9.2e18, "9200000000000000000", "none"},
      {-9.2e18, "-9200000000000000000", "none"},
      {9223372036854774784.0, "9223372036854774784", "none"},  // the largest double below 2^63
      {9223372036854775808.0, "none", "none"},                  // 2^63
      {-9223372036854775808.0, "none", "none"},                 // -2^63 fits, yet is refused
      {1e300, "none", "none"},
      {INFINITY, "none", "none"},
      {-INFINITY, "none", "none"},
      {NAN, "none", "none"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(shown(common::truncate_to_int64(row.value)), row.exact);
    EXPECT_EQ(shown(common::truncate_to_int64_below_9_2e18(row.value)), row.margin);
  }
}

// The kind decides before the value does: 3.0, the text "3" and true are refused although each
// could be read as a whole number. Unsigned values are taken up to 2^63 - 1, and one more is
// refused instead of wrapping round to a negative number.
TEST(WholeNumbers, OnlyIntegerKindsReadAsInt64) {
  struct Row {
    Json value;
    const char* expected;
  };
  const Row rows[] = {
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Json(-1), "-1"},
      {Json(std::uint64_t{9223372036854775807u}), "9223372036854775807"},
      {Json(std::uint64_t{9223372036854775808u}), "none"},
      {Json(3.0), "none"},
      {Json("3"), "none"},
      {Json(true), "none"},
      {Json(), "none"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.dump());
    EXPECT_EQ(shown(common::json_int64(row.value)), row.expected);
  }
}

TEST(Calendar, DaysFromCivil) {
  struct Row {
    std::int64_t y;
    unsigned m;
    unsigned d;
    std::int64_t days;
  };
  // Counts run from 1970-01-01 as day 0, with Gregorian rules carried back to early years. Year 0
  // exists and is a leap year: from -1-12-31 (-719529) to 0-03-01 (-719468) is 61 days, that is 31
  // for January, 29 for February and 1 more.
  const Row rows[] = {
      {1970, 1, 1, 0},         {1969, 12, 31, -1},      {2000, 2, 29, 11016},   {2000, 3, 1, 11017},
      {1900, 3, 1, -25508},    {2024, 12, 31, 20088},   {1, 1, 1, -719162},     {0, 3, 1, -719468},
      {-1, 12, 31, -719529},   {9999, 12, 31, 2932896},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.y) + "-" + std::to_string(row.m) + "-" + std::to_string(row.d));
    EXPECT_EQ(common::days_from_civil(row.y, row.m, row.d), row.days);
  }
  // Consecutive days across every month boundary of a leap and a common year count one apart.
  for (std::int64_t y : {2023, 2024, 2100}) {
    // Starting one day before 1 January puts the first day of the year under the same check as the
    // rest. The loop proves only the spacing; the table above fixes the absolute counts.
    std::int64_t previous = common::days_from_civil(y, 1, 1) - 1;
    for (unsigned m = 1; m <= 12; ++m) {
      // 2100 is in the list because it divides by 4 and by 100 but not by 400, so its February has
      // 28 days, as in 2023, while 2024 gets 29.
      const unsigned length = m == 2 ? ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0 ? 29 : 28)
                                     : (m == 4 || m == 6 || m == 9 || m == 11 ? 30 : 31);
      for (unsigned d = 1; d <= length; ++d) {
        const std::int64_t day = common::days_from_civil(y, m, d);
        // ASSERT_EQ ends the test at the first gap, so the printed date is the one where the count
        // first went wrong.
        ASSERT_EQ(day, previous + 1) << y << "-" << m << "-" << d;
        previous = day;
      }
    }
  }
}

}  // namespace
