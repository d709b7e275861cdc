/*
 * Checks the analytics report on small ledgers whose figures can be worked out by hand. Most tests
 * describe furnaces, pass them through enriched or ledger to get the computed metrics, call
 * build_analytics with a period order and then look at one section of the report. Expected texts
 * are compared as dumped JSON where key order or the difference between 0 and 0.0 matters. One
 * test uses random records and holds the report against summarize_records instead of fixed
 * numbers.
 */
#include "ledger_backend/calc/analytics.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ledger_backend/calc/metrics.h"
#include "ledger_backend/calc/summary.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/json.h"
#include "support/json_literal.h"

namespace {

using common::Json;
using test_support::J;

// One settled furnace whose profit is fixed through the override, enriched as the API does.
struct Furnace {
  // The tests fill this struct by position, so the order of the fields is part of their data: id,
  // period, time, profit, cost, recipe, mode, self ratio.
  std::int64_t id;
  std::string period = "P1";
  std::string when = "2024-05-01 10:00:00";
  double profit = 0.0;
  double cost = 0.0;
  // A JSON value and not a string, so that a case can also pass null as the recipe name.
  Json recipe = "R";
  std::string mode = "sell";
  double self_ratio = 0.0;
};

Json enriched(const Furnace& f) {
  Json row = Json::object();
  row["id"] = f.id;
  row["period_name"] = f.period;
  row["recipe_name"] = f.recipe;
  row["mode"] = f.mode;
  row["self_ratio"] = f.self_ratio;
  row["cost_b"] = f.cost;
  row["manual_settlement_override"] = f.profit;
  row["sale_status"] = "settled";
  // Both times get the same value, so a test of the created_at fallback has to blank occurred_at
  // afterwards.
  row["occurred_at"] = f.when;
  row["created_at"] = f.when;
  return calc::compute_record_metrics(row);
}

std::vector<Json> ledger(const std::vector<Furnace>& furnaces) {
  std::vector<Json> out;
  for (const auto& f : furnaces) out.push_back(enriched(f));
  return out;
}

// Records one minute apart with profits 1, 2, 3 and so on, each at cost 10. Index 61 gives 01:01
// and profit 62. The clock wraps after 1440 records, so a larger n would no longer be in time
// order.
std::vector<Json> numbered(std::size_t n) {
  std::vector<Furnace> fs;
  for (std::size_t i = 0; i < n; ++i) {
    char when[64];
    std::snprintf(when, sizeof when, "2024-05-01 %02zu:%02zu:00", (i / 60) % 24, i % 60);
    fs.push_back({static_cast<std::int64_t>(i + 1), "P1", when, static_cast<double>(i + 1), 10.0});
  }
  return ledger(fs);
}

// Keeps the order of the list, so a comparison with the result checks the sorting as well as the
// names.
std::vector<std::string> names_of(const Json& list, const char* key) {
  std::vector<std::string> names;
  for (const Json& item : list) names.push_back(item[key].get<std::string>());
  return names;
}

TEST(BuildAnalytics, EmptyLedgerWithoutConnection) {
  const Json report = calc::build_analytics({}, {"P1"});
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  // The keys are collected in the order the report holds them, so moving a section fails this as
  // much as dropping one.
  EXPECT_EQ(keys, (std::vector<std::string>{"period_series", "recipe_ranking", "recipe_ranking_v2",
                                            "recipe_v2_meta", "self_or_co_summary",
                                            "non_standard_fee_summary", "segment_trend",
                                            "heatmap_by_period", "heatmap_scoped"}));
  for (const char* key : {"period_series", "recipe_ranking", "recipe_ranking_v2", "segment_trend",
                          "heatmap_by_period"}) {
    EXPECT_EQ(report[key], Json::array()) << key;
  }
  // Comparing dumped texts is stricter than comparing values: JSON equality takes 0 and 0.0 as
  // equal, the text does not.
  const std::string empty_summary = common::dump_json(calc::summarize_records({}));
  EXPECT_EQ(common::dump_json(report["self_or_co_summary"]), empty_summary);
  EXPECT_EQ(common::dump_json(report["non_standard_fee_summary"]), empty_summary);
  EXPECT_EQ(
      common::dump_json(report["recipe_v2_meta"]),
      R"({"total_count": 0, "classified_count": 0, "unmaterialized_count": 0, "mixed_count": 0, "recipe_count": 0})");
  const char* empty_cell = R"({"count": 0, "hits": 0, "profit": 0.0, "empty": true})";
  // Unlike the sections above, the scoped grid keeps its full shape without records: three rows of
  // six empty cells.
  ASSERT_EQ(report["heatmap_scoped"].size(), 3u);
  EXPECT_EQ(names_of(report["heatmap_scoped"], "label"),
            (std::vector<std::string>{"前期", "中期", "近期"}));
  for (const Json& row : report["heatmap_scoped"]) {
    ASSERT_EQ(row["cells"].size(), 6u);
    for (const Json& cell : row["cells"]) EXPECT_EQ(common::dump_json(cell), empty_cell);
  }
}

TEST(BuildAnalytics, ThreeRecordsGiveThreeSegments) {
  const Json report = calc::build_analytics(numbered(3), {"P1"});
  // Fewer than six records give one segment each, with no padding up to six. The running profit
  // goes 1, 3, 6, and each roi is the segment's own profit over its cost, such as 2 / 10 = 0.2.
  EXPECT_EQ(
      common::dump_json(report["segment_trend"]),
      R"([{"label": "阶段 1", "count": 1, "cum_count": 1, "profit": 1.0, "cum_profit": 1.0, "cost": 10.0, "roi": 0.1}, )"
      R"({"label": "阶段 2", "count": 1, "cum_count": 2, "profit": 2.0, "cum_profit": 3.0, "cost": 10.0, "roi": 0.2}, )"
      R"({"label": "阶段 3", "count": 1, "cum_count": 3, "profit": 3.0, "cum_profit": 6.0, "cost": 10.0, "roi": 0.3}])");
  // Without a collection ranking from the caller, all three records count as unmaterialized and
  // none as classified.
  EXPECT_EQ(
      common::dump_json(report["recipe_v2_meta"]),
      R"({"total_count": 3, "classified_count": 0, "unmaterialized_count": 3, "mixed_count": 0, "recipe_count": 0})");
}

TEST(BuildAnalytics, SevenRecordsLeaveTrailingSegmentsEmpty) {
  const Json trend = calc::build_analytics(numbered(7), {})["segment_trend"];
  ASSERT_EQ(trend.size(), 6u);
  // Seven records over six segments need two per segment, 7 / 6 rounded up. Three segments are
  // full, the fourth takes the last record and two stay empty; the records are not spread evenly.
  const int counts[] = {2, 2, 2, 1, 0, 0};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(trend[i]["count"], counts[i]) << i;
  // An empty stretch repeats the running figures and shows a plain 0 cost.
  EXPECT_EQ(
      common::dump_json(trend[5]),
      R"({"label": "阶段 6", "count": 0, "cum_count": 7, "profit": 0.0, "cum_profit": 28.0, "cost": 0, "roi": 0.0})");
  EXPECT_EQ(trend[3]["roi"], 0.7);  // 7 / 10
}

TEST(BuildAnalytics, SegmentRoiAndZeroCost) {
  const Json trend = calc::build_analytics(ledger({{1, "P1", "2024-01-01 00:00:00", 12.5, 50.0},
                                                   {2, "P1", "2024-01-02 00:00:00", 9.0, 0.0}}),
                                           {})["segment_trend"];
  // 12.5 / 50 gives 0.25. The second segment has a profit of 9 but no cost, and reads 0.0 instead
  // of dividing by zero.
  EXPECT_EQ(trend[0]["roi"], 0.25);
  EXPECT_EQ(trend[1]["roi"], 0.0);
  // A segment that holds a record sums its cost as a float even when the sum is zero; only an
  // empty stretch shows the integer 0.
  EXPECT_EQ(trend[1]["cost"].type(), Json::value_t::number_float);
}

TEST(BuildAnalytics, TimeOrderByTimeThenIdThenInput) {
  // With at most six records each trend segment holds one record, so the profits show the order.
  const auto records = ledger({
      {5, "P1", "2024-05-02 00:00:00", 4.0},
      {3, "P1", "2024-05-02 00:00:00", 3.0},  // same time, lower id: before id 5
      {9, "P1", "2024-05-01 00:00:00", 2.0},
      {1, "P1", "2024-05-03 00:00:00", 5.0},
  });
  std::vector<Json> with_empty_times = records;
  // No occurred_at: placed by created_at; neither: first.
  Json by_created = enriched({7, "P1", "2024-05-01 12:00:00", 2.5});
  // Blanking the field, not removing it, checks that an empty text also falls back to created_at.
  // At noon on 1 May this record lands between profits 2.0 and 3.0.
  by_created["occurred_at"] = "";
  with_empty_times.push_back(by_created);
  Json timeless = enriched({8, "P1", "", 1.0});
  // occurred_at is already empty here, so removing created_at leaves no time at all and the record
  // sorts to the front with profit 1.0.
  timeless.erase("created_at");
  with_empty_times.push_back(timeless);

  const Json trend = calc::build_analytics(with_empty_times, {})["segment_trend"];
  std::vector<double> profits;
  for (const Json& seg : trend) profits.push_back(seg["profit"].get<double>());
  EXPECT_EQ(profits, (std::vector<double>{1.0, 2.0, 2.5, 3.0, 4.0, 5.0}));
}

TEST(BuildAnalytics, PeriodSeriesFollowsTheGivenOrderThenFirstAppearance) {
  const auto records = ledger({{1, "P1"}, {2, "P3"}, {3, "P2"}, {4, "P1"}, {5, "P4"}});
  // "Empty" has no records and must get no entry. P3 and P4 are missing from the given order, so
  // they follow the named periods in the order they first appear.
  const Json report = calc::build_analytics(records, {"P2", "Empty", "P1"});
  EXPECT_EQ(names_of(report["period_series"], "period_name"),
            (std::vector<std::string>{"P2", "P1", "P3", "P4"}));
  EXPECT_EQ(report["period_series"][1]["total_count"], 2);
  // period_name follows the 21 summary keys.
  EXPECT_EQ(report["period_series"][0].size(), 22u);
  EXPECT_EQ(report["period_series"][0].items().begin().key(), "total_count");
}

// All furnaces share one time and no period order is given, so the periods stand in order of first
// appearance. Of the eleven, the last five are kept and reversed.
TEST(BuildAnalytics, HeatRowsForTheLastFivePeriodsLatestFirst) {
  std::vector<Furnace> fs;
  for (int p = 1; p <= 8; ++p) fs.push_back({p, "P" + std::to_string(p)});
  fs.push_back({9, "第五期"});
  fs.push_back({10, "第1第2"});
  fs.push_back({11, "2024-05"});
  const Json rows = calc::build_analytics(ledger(fs), {})["heatmap_by_period"];
  EXPECT_EQ(names_of(rows, "period_name"),
            (std::vector<std::string>{"2024-05", "第1第2", "第五期", "P8", "P7"}));
  // The label drops each "第" wherever it stands, so "第1第2" becomes "12", while "期" stays and "第五期"
  // becomes "五期". Names without that character pass unchanged.
  EXPECT_EQ(names_of(rows, "label"),
            (std::vector<std::string>{"2024-05", "12", "五期", "P8", "P7"}));
  EXPECT_EQ(rows[0]["cells"].size(), 6u);

  const std::vector<Furnace> eight = {{1, "P1"}, {2, "P2"}, {3, "P3"}, {4, "P4"},
                                      {5, "P5"}, {6, "P6"}, {7, "P7"}, {8, "P8"}};
  EXPECT_EQ(names_of(calc::build_analytics(ledger(eight), {})["heatmap_by_period"], "label"),
            (std::vector<std::string>{"P8", "P7", "P6", "P5", "P4"}));
}

TEST(BuildAnalytics, HeatRowCellsAreThePeriodInTimeOrder) {
  const auto records = ledger({
      {1, "A", "2024-05-03 00:00:00", 3.0},
      {2, "B", "2024-05-01 00:00:00", 100.0},
      {3, "A", "2024-05-01 00:00:00", 1.0},
      {4, "A", "2024-05-02 00:00:00", 2.0},
  });
  // Rows run from the latest period back, so with the order A, B the row of A is at index 1.
  const Json row = calc::build_analytics(records, {"A", "B"})["heatmap_by_period"][1];
  ASSERT_EQ(row["period_name"], "A");
  std::vector<double> profits;
  for (const Json& cell : row["cells"]) profits.push_back(cell["profit"].get<double>());
  // The input gives A's profits as 3, 1, 2; the cells sort them by time. B's 100.0 stays out
  // although it is among the earliest, and the three unused cells read 0.0.
  EXPECT_EQ(profits, (std::vector<double>{1.0, 2.0, 3.0, 0.0, 0.0, 0.0}));
}

TEST(BuildAnalytics, ScopedGridFillsFromTheFirstCell) {
  struct Case {
    std::size_t records;
    std::vector<int> counts;  // 18 cells, row by row
  };
  // The cell size is the record count over 18, rounded up. For 19 records that is 2, so nine cells
  // are full, the tenth holds one record and the other eight stay empty; for 5 records it is 1.
  const Case cases[] = {
      {5, {1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {19, {2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {36, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
  };
  for (const auto& c : cases) {
    const Json grid = calc::build_analytics(numbered(c.records), {})["heatmap_scoped"];
    for (std::size_t i = 0; i < 18; ++i) {
      // Flattens the grid row by row: cell 9 is row 1, column 3.
      EXPECT_EQ(grid[i / 6]["cells"][i % 6]["count"], c.counts[i])
          << c.records << " records, cell " << i;
    }
  }
}

TEST(BuildAnalytics, RecipeRanking) {
  // An empty and a null recipe name fall into one unnamed group, while a single space stays a name
  // of its own. Recipe C has a gain and a loss, so its sum of 5 ties with A and the record count
  // has to decide.
  std::vector<Furnace> fs = {
      {1, "P1", "t", 10.0, 0.0, ""},     {2, "P1", "t", 5.0, 0.0, "A"},
      {3, "P1", "t", 5.0, 0.0, nullptr}, {4, "P1", "t", 10.0, 0.0, "B"},
      {5, "P1", "t", 10.0, 0.0, "C"},    {6, "P1", "t", -5.0, 0.0, "C"},
      {7, "P1", "t", 10.0, 0.0, " "},
  };
  const Json ranking = calc::build_analytics(ledger(fs), {})["recipe_ranking"];
  // 未命名 15 (2 records); B 10, then " " 10 (equal counts keep first appearance); A 5; C 5 (2
  // records) goes before A by count.
  EXPECT_EQ(names_of(ranking, "recipe_name"),
            (std::vector<std::string>{"未命名", "B", " ", "C", "A"}));
  EXPECT_EQ(ranking[0]["count"], 2);
  std::vector<std::string> keys;
  for (const auto& [key, value] : ranking[0].items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "recipe_name", "count", "settled_count", "pending_count", "hit_count", "boom_count",
                "win_rate", "total_cost_b", "avg_markup_cb", "total_fee_g", "realized_profit",
                "unrealized_est_profit", "true_total_profit", "true_roi", "excel_raw_profit"}));
}

TEST(BuildAnalytics, AverageMarkupCountsRecordsWithBothValues) {
  // These rows carry no settlement override, unlike those from enriched, so value_c and cost_b
  // reach the metrics as plain inputs.
  auto row = [](std::int64_t id, const char* recipe, double value_c, double cost_b) {
    Json r = {{"id", id},
              {"period_name", "P"},
              {"recipe_name", recipe},
              {"mode", "sell"},
              {"value_c", value_c},
              {"cost_b", cost_b},
              {"occurred_at", "2024-01-01 00:00:00"}};
    return calc::compute_record_metrics(r);
  };
  const std::vector<Json> records = {row(1, "M", 110.0, 100.0), row(2, "M", 0.0, 100.0),
                                     row(3, "M", 100.005, 100.0), row(4, "N", 50.0, 0.0)};
  const Json ranking = calc::build_analytics(records, {})["recipe_ranking"];
  for (const Json& r : ranking) {
    // M: markups 10.0 and 0.01 (the record without value_c is left out) -> 5.005 -> 5.0 (the
    // double lies below the half); N has no cost.
    EXPECT_EQ(r["avg_markup_cb"], r["recipe_name"] == "M" ? 5.0 : 0.0) << r["recipe_name"];
  }
}

TEST(BuildAnalytics, SpecialGroups) {
  struct Case {
    const char* mode;
    double self_ratio;
    bool in_group;
  };
  // Either condition is enough: a mode other than plain selling counts even at ratio 0, and a sale
  // counts once its self ratio is above 0.
  const Case cases[] = {
      {"sell", 0.0, false}, {"sell", 0.5, true}, {"self", 0.0, true}, {"co_invest", 0.0, true}};
  for (const auto& c : cases) {
    // The ledger holds this one furnace, so the group's total_count can only be 1 or 0.
    Furnace f{1};
    f.mode = c.mode;
    f.self_ratio = c.self_ratio;
    const Json report = calc::build_analytics(ledger({f}), {});
    EXPECT_EQ(report["self_or_co_summary"]["total_count"], c.in_group ? 1 : 0)
        << c.mode << " " << c.self_ratio;
  }
  Json manual = calc::compute_record_metrics(J(
      R"({"id":1,"period_name":"P","recipe_name":"R","mode":"sell","fee_mode":"manual","furnace_fee_g":50,
            "value_c":800,"output_name_d":"X","output_value_e":1000,"output_sold_f":1000})"));
  // The second record has no fee_mode and must stay out of the fee group; a count of 1 and a fee
  // of 50.0 show that only the manual one was taken.
  const Json report = calc::build_analytics({manual, enriched({2})}, {});
  EXPECT_EQ(report["non_standard_fee_summary"]["total_count"], 1);
  EXPECT_EQ(report["non_standard_fee_summary"]["total_fee_g"], 50.0);
}

TEST(BuildAnalytics, MissingRequiredKeyFailsTheReport) {
  for (const char* key : {"period_name", "recipe_name", "mode", "cost_b", "sale_status"}) {
    Json r = enriched({1});
    // The key is removed after the metrics were computed, so the error has to come from
    // build_analytics. The intact record in front shows that one bad record fails the whole report
    // and is not skipped.
    r.erase(key);
    EXPECT_THROW(calc::build_analytics({enriched({2}), r}, {}), common::LedgerError) << key;
  }
  // Times and id are only needed for sorting, so a record without them is still accepted.
  Json r = enriched({1});
  r.erase("occurred_at");
  r.erase("created_at");
  r.erase("id");
  EXPECT_NO_THROW(calc::build_analytics({r}, {}));
}

TEST(BuildAnalytics, CumulativeProfitMeetsTheSummaryTotal) {
  // The fixed seed draws the same records on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // The sizes cover fewer records than segments and counts that six does not divide. With 7 and 13
  // records the last segment is empty, so the check also covers running figures carried through
  // empty stretches.
  for (std::size_t n : {1u, 5u, 7u, 13u, 100u, 997u}) {
    std::vector<Json> records;
    for (std::size_t i = 0; i < n; ++i) {
      const char* statuses[] = {"settled", "pending_sale", "in_progress", ""};
      // Only 50 ids exist, so the larger ledgers are bound to repeat some.
      Json row = {{"id", static_cast<std::int64_t>(rng() % 50)},
                  {"period_name", "P" + std::to_string(rng() % 4)},
                  {"recipe_name", "R" + std::to_string(rng() % 9)},
                  {"mode", rng() % 3 ? "sell" : "co_invest"},
                  {"cost_b", (rng() % 100000) / 100.0 + 0.005},
                  {"value_c", (rng() % 100000) / 100.0},
                  {"output_name_d", "X"},
                  {"output_value_e", (rng() % 150000) / 100.0 + 0.005},
                  {"output_sold_f", rng() % 2 ? Json((rng() % 150000) / 100.0) : Json(nullptr)},
                  {"sale_status", statuses[rng() % 4]},
                  {"occurred_at", "2024-0" + std::to_string(1 + rng() % 9) + "-01 00:00:00"}};
      records.push_back(calc::compute_record_metrics(row));
    }
    // The comparison below is exact, without tolerance: adding up segment profits that were
    // already rounded could miss the summary's total by a cent.
    const Json report = calc::build_analytics(records, {});
    EXPECT_EQ(report["segment_trend"].back()["cum_profit"],
              calc::summarize_records(records)["true_total_profit"])
        << n;
    EXPECT_EQ(report["segment_trend"].back()["cum_count"], n);
  }
}

// The collection-based ranking comes from the caller and lands in the report as it is.
TEST(BuildAnalytics, CollectionRankingFromTheCaller) {
  const std::vector<Json> records = numbered(3);
  const Json ranking = J(R"([{"recipe_key": "__unmaterialized__", "count": 3}])");
  const Json meta = J(R"({"total_count": 3, "classified_count": 0, "unmaterialized_count": 3, "mixed_count": 0, )"
                      R"("recipe_count": 0})");
  const Json report = calc::build_analytics(records, {}, calc::CollectionRanking{ranking, meta});
  EXPECT_EQ(report["recipe_ranking_v2"], ranking);
  EXPECT_EQ(report["recipe_v2_meta"], meta);
  // The rest of the report does not depend on it.
  Json without = calc::build_analytics(records, {});
  // Assigning to existing keys keeps their place in the report, so the dumped texts can be
  // compared whole, key order included.
  without["recipe_ranking_v2"] = ranking;
  without["recipe_v2_meta"] = meta;
  EXPECT_EQ(common::dump_json(report), common::dump_json(without));
}

}  // namespace
