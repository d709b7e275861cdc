// Price reading, raw JSON objects, CNY conversion and wear comparison.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "ledger_backend/sync_service/rules/currency.h"
#include "ledger_backend/sync_service/rules/price.h"
#include "ledger_backend/sync_service/rules/raw_json.h"
#include "ledger_backend/sync_service/rules/wear.h"
#include "support/json_literal.h"

namespace {

using common::Json;
using namespace sync_service;
using test_support::J;

TEST(RuleValues, FinitePrice) {
  // Only finiteness is checked, not the sign: 0 and -3 are prices here, so a caller that needs a
  // positive price must test for it. The boolean true is not read as 1, and "1e999" is refused
  // because it overflows a double to infinity.
  struct Row {
    const char* value;
    std::optional<double> price;
  } rows[] = {
      {R"("12.5")", 12.5}, {R"("1e3")", 1000.0},     {"0", 0.0},           {"-3", -3.0},
      {R"(" 7 ")", 7.0},   {"true", std::nullopt},   {R"("inf")", std::nullopt}, {R"("nan")", std::nullopt},
      {R"("")", std::nullopt}, {"[1]", std::nullopt}, {"null", std::nullopt}, {R"("abc")", std::nullopt},
      {R"({"a": 1})", std::nullopt}, {R"("1e999")", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(_finite_price(J(row.value)), row.price) << row.value;
}

TEST(RuleValues, RawJsonDict) {
  // Whatever does not hold an object becomes an empty one, so a caller can look up keys without
  // checking the type first. When a key is repeated, the last value wins.
  struct Row {
    Json value;
    Json dict;
  } rows[] = {
      {J(R"({"a": 1})"), J(R"({"a": 1})")},
      {Json(R"({"a": 1, "a": 2})"), J(R"({"a": 2})")},
      {Json("  "), Json::object()},
      {Json(""), Json::object()},
      {Json("not json"), Json::object()},
      {Json("[1, 2]"), Json::object()},
      {Json("3"), Json::object()},
      {Json(nullptr), Json::object()},
      {Json(5), Json::object()},
      {J("[1]"), Json::object()},
  };
  for (const auto& row : rows) EXPECT_EQ(_raw_json_dict(row.value), row.dict) << row.value.dump();
}

TEST(RuleValues, ToCny) {
  // Only USD is converted, in any letter case but not trimmed: "usd" gives 10 * 7.1 = 71.0, while
  // " USD" leaves 10.0. Rounding to two decimals works on the exact double, so the tie 0.125 goes
  // to the even 0.12, and 1.005, stored just below its written value, gives 1.0.
  struct Row {
    Json amount;
    Json currency;
    double cny;
  } rows[] = {
      {10, "usd", 71.0},   {10, "USD", 71.0},    {10, "Usd", 71.0},  {10, " USD", 10.0},
      {10, "CNY", 10.0},   {10, "", 10.0},       {10, nullptr, 10.0}, {1.005, "CNY", 1.0},
      {0.125, "CNY", 0.12}, {0.375, "CNY", 0.38}, {2.675, nullptr, 2.67}, {"10", "usd", 71.0},
      {10, 0, 10.0},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(_to_cny(row.amount, row.currency, Json(7.1)), row.cny) << row.amount << " " << row.currency;
  }
  EXPECT_EQ(_to_cny(10.0, "usd", 7.1), 71.0);
  // NaN passes through instead of throwing. It equals nothing, itself included, so EXPECT_EQ could
  // not check it.
  EXPECT_TRUE(std::isnan(_to_cny(std::nan(""), "CNY", 7.1)));
  EXPECT_THROW(_to_cny(Json("abc"), Json("CNY"), Json(7.1)), common::ValueError);
  EXPECT_THROW(_to_cny(Json(10), Json("USD"), Json(nullptr)), common::ValueError);
  // A currency of 5 is an error, although 0 in the table above counts as no currency given.
  EXPECT_THROW(_to_cny(Json(10), Json(5), Json(7.1)), common::ValueError);
}

TEST(RuleValues, WearEquals) {
  // The first two differences lie between and below the two tolerances: 1e-8 passes only the wider
  // one, 1e-10 passes both. Wears of zero or less equal nothing, not even themselves. The row at
  // the exact limit uses 0.5, 0.625 and 0.125 because binary doubles hold them without error.
  struct Row {
    Json a;
    Json b;
    double tol;
    bool equal;
  } rows[] = {
      {0.25, 0.25000001, WEAR_MATCH_TOLERANCE, true},
      {0.25, 0.25000001, EXACT_WEAR_TOLERANCE, false},
      {0.25, 0.2500000001, WEAR_MATCH_TOLERANCE, true},
      {0.25, 0.2500000001, EXACT_WEAR_TOLERANCE, true},
      {0.5, 0.625, 0.125, true},  // a difference equal to the tolerance counts
      {0.5, 0.625, 0.124, false},
      {nullptr, 0.25, WEAR_MATCH_TOLERANCE, false},
      {"", 0.25, WEAR_MATCH_TOLERANCE, false},
      {0, 0.0, WEAR_MATCH_TOLERANCE, false},
      {-0.25, -0.25, WEAR_MATCH_TOLERANCE, false},
      {"abc", 0.25, WEAR_MATCH_TOLERANCE, false},
      {"nan", "nan", WEAR_MATCH_TOLERANCE, false},
      {"inf", "inf", WEAR_MATCH_TOLERANCE, false},
      {"  ", 0.25, WEAR_MATCH_TOLERANCE, false},
      {" 0.25 ", 0.25, EXACT_WEAR_TOLERANCE, true},
      {"2.5e-1", 0.25, EXACT_WEAR_TOLERANCE, true},
      {J("[0.25]"), 0.25, WEAR_MATCH_TOLERANCE, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(_wear_equals(row.a, row.b, row.tol), row.equal) << row.a << " " << row.b << " " << row.tol;
    // Swapping the wears must not change the answer, so each row is also checked the other way
    // round.
    EXPECT_EQ(_wear_equals(row.b, row.a, row.tol), row.equal) << row.b << " " << row.a << " " << row.tol;
  }
  // Without a third argument a difference of 1e-8 still counts as equal, so the default is not the
  // exact tolerance.
  EXPECT_TRUE(_wear_equals(0.25, 0.25000001));
}

TEST(RuleValues, WearBucketsAndSeventeenDecimals) {
  EXPECT_EQ(wear_bucket(0.12345671), 0.1234567);
  EXPECT_EQ(wear_bucket(0.12345674), 0.1234567);
  // Buckets round to seven decimals, so 0.12345674 and 0.12345675 fall into different ones
  // although only 1e-8 apart. Different buckets therefore do not prove that two wears differ
  // beyond the matching tolerance.
  EXPECT_EQ(wear_bucket(0.12345675), 0.1234568);
  EXPECT_EQ(wear_bucket(0.0), std::nullopt);
  EXPECT_EQ(wear_bucket(-0.1), std::nullopt);
  EXPECT_EQ(wear_text_17(0.25), "0.25000000000000000");
  // Seventeen decimals show the stored double, not the number as typed.
  EXPECT_EQ(wear_text_17(0.1), "0.10000000000000001");
  EXPECT_EQ(wear_text_17(0.123456789012345678), "0.12345678901234568");
  // A zero wear is written as empty text, not as a row of zeros.
  EXPECT_EQ(wear_text_17(0.0), "");
}

}  // namespace
