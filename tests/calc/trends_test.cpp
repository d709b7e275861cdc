/*
 * Runs the trend calculations on small hand-written JSON records and compares the results exactly.
 * The profit and cost sums come first, then the heat cell, which adds a count, a hit count and
 * rounding to the profit, and last the row of six such cells built from one record list. The
 * tables share no state, so a case can be added or moved freely.
 */
#include "ledger_backend/calc/trends.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger_backend/common/json.h"
#include "support/json_literal.h"

namespace {

using common::Json;
using test_support::J;

std::vector<Json> list(std::initializer_list<const char*> records) {
  std::vector<Json> out;
  for (const char* r : records) out.push_back(J(r));
  return out;
}

// The status picks the field: in_progress adds nothing, pending_sale adds unrealized_est_profit,
// and a settled, unknown or missing status adds realized_profit. Most rows fill both fields with
// different numbers, so reading the wrong one changes the sum.
TEST(TrendProfit, ClassifiesLikeTheSummary) {
  struct Case {
    const char* name;
    std::vector<Json> records;
    double profit;
  };
  const Case cases[] = {
      {"empty", {}, 0.0},
      {"in progress only",
       list({R"({"sale_status":"in_progress","realized_profit":5,"unrealized_est_profit":7})"}),
       0.0},
      {"pending counts its estimate, null adds nothing",
       list({R"({"sale_status":"pending_sale","realized_profit":5,"unrealized_est_profit":7.5})",
             R"({"sale_status":"pending_sale","unrealized_est_profit":null})"}),
       7.5},
      {"settled counts realized, null adds nothing",
       list({R"({"sale_status":"settled","realized_profit":-2.25,"unrealized_est_profit":7})",
             R"({"sale_status":"settled","realized_profit":null})"}),
       -2.25},
      {"no status counts realized", list({R"({"realized_profit":3})", R"({})"}), 3.0},
      {"unknown status counts realized", list({R"({"sale_status":"x","realized_profit":1.5})"}),
       1.5},
  };
  // Exact comparison works here because the expected sums, such as 7.5 and -2.25, have exact
  // binary forms.
  for (const auto& c : cases) EXPECT_EQ(calc::_trend_profit(c.records), c.profit) << c.name;
}

TEST(TrendCost, SumsWithNullsAsZero) {
  EXPECT_EQ(
      calc::_trend_cost(list({R"({"cost_b":10.5})", R"({"cost_b":null})", R"({"cost_b":4.5})"})),
      15.0);
  EXPECT_EQ(calc::_trend_cost({}), 0.0);
}

// Rounding must follow the stored double, not its decimal spelling. 2.675 is stored slightly below
// the half and gives 2.67, while multiplying by 100 first would land on exactly 267.5 and give
// 2.68.
TEST(HeatCell, CountsHitsAndRoundsProfitOnce) {
  struct Case {
    const char* name;
    std::vector<Json> records;
    const char* expected;
  };
  const Case cases[] = {
      {"empty", {}, R"({"count":0,"hits":0,"profit":0.0,"empty":true})"},
      {"hits are 出货 only",
       list({R"({"hit_status":"出货","realized_profit":1})", R"({"hit_status":"炸炉"})",
             R"({"hit_status":"进行中","sale_status":"in_progress"})", R"({})"}),
       R"({"count":4,"hits":1,"profit":1.0,"empty":false})"},
      {"in progress only: counted, no profit",
       list({R"({"sale_status":"in_progress","realized_profit":9})"}),
       R"({"count":1,"hits":0,"profit":0.0,"empty":false})"},
      {"2.675 lies below the half", list({R"({"realized_profit":2.675})"}),
       R"({"count":1,"hits":0,"profit":2.67,"empty":false})"},
      {"12.345 lies above the half", list({R"({"realized_profit":12.345})"}),
       R"({"count":1,"hits":0,"profit":12.35,"empty":false})"},
      {"exact tie 0.125 goes to even", list({R"({"realized_profit":0.125})"}),
       R"({"count":1,"hits":0,"profit":0.12,"empty":false})"},
      {"exact tie 0.375 goes to even", list({R"({"realized_profit":0.375})"}),
       R"({"count":1,"hits":0,"profit":0.38,"empty":false})"},
  };
  for (const auto& c : cases) {
    // Comparing dumped text is stricter than comparing values, since the written form of numbers
    // such as 0.0 counts too.
    EXPECT_EQ(common::dump_json(calc::_heat_cell(c.records)), common::dump_json(J(c.expected)))
        << c.name;
  }
}

TEST(HeatCells, FillsFixedWidthRowsFromTheFirstCell) {
  struct Case {
    std::size_t records;
    std::vector<int> sizes;
  };
  // The width of a cell is the record count divided by six, rounded up. For 13 records that is 3,
  // so four cells hold 3, the fifth holds the last one and the sixth is empty.
  const Case cases[] = {
      {0, {0, 0, 0, 0, 0, 0}},  {1, {1, 0, 0, 0, 0, 0}},  {3, {1, 1, 1, 0, 0, 0}},
      {6, {1, 1, 1, 1, 1, 1}},  {7, {2, 2, 2, 1, 0, 0}},  {13, {3, 3, 3, 3, 1, 0}},
      {19, {4, 4, 4, 4, 3, 0}}, {37, {7, 7, 7, 7, 7, 2}},
  };
  for (const auto& c : cases) {
    std::vector<Json> records;
    for (std::size_t i = 0; i < c.records; ++i) {
      // The profit equals the record's index, so a cell's sum shows which records it took.
      records.push_back({{"realized_profit", static_cast<double>(i)}, {"hit_status", "出货"}});
    }
    const Json row = calc::_heat_cells(records);
    // A fatal check, because the loop below indexes six cells.
    ASSERT_EQ(row.size(), 6u) << c.records;
    // Index of the first record in the current cell. With 7 records, cell 1 starts at 2 and holds
    // 2, so its profit is (2 + 2 + 1) * 2 / 2 = 5, the sum of 2 and 3.
    std::size_t first = 0;
    for (std::size_t i = 0; i < 6; ++i) {
      const Json& cell = row[i];
      const auto n = static_cast<std::size_t>(c.sizes[i]);
      EXPECT_EQ(cell["count"], n) << c.records << " records, cell " << i;
      EXPECT_EQ(cell["hits"], n) << c.records << " records, cell " << i;
      EXPECT_EQ(cell["empty"], n == 0) << c.records << " records, cell " << i;
      // The cells take consecutive stretches: profits 0, 1, 2... sum per stretch.
      const double want = n == 0 ? 0.0 : static_cast<double>((first + first + n - 1) * n) / 2.0;
      EXPECT_EQ(cell["profit"], want) << c.records << " records, cell " << i;
      first += n;
    }
  }
}

}  // namespace
