// Metrics, summary and analytics over a generated ledger of 100,000 full records.
// Run by hand: build-*/calc_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ledger_backend/calc/analytics.h"
#include "ledger_backend/calc/metrics.h"
#include "ledger_backend/calc/summary.h"
#include "ledger_backend/common/json.h"

namespace {

using common::Json;

// The timed loops in BM_Metrics and BM_CopyRowsBaseline reserve this many slots before filling, so
// growing the result vector never shows up in their figures.
constexpr std::size_t kRecords = 100000;

// Rows shaped like furnace_records rows (every column, in column order).
std::vector<Json> generated_rows(std::size_t n) {
  // The fixed seed repeats the same ledger on each run of one build. All the draws below share
  // this generator, so adding, dropping or reordering a pick() changes every value drawn after it,
  // and figures from before and after such an edit no longer compare.
  std::mt19937 rng(42);
  auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<unsigned>(k)); };
  // Whole cents are drawn and then divided, so money(200000) gives 0.00 to 1999.99.
  auto money = [&](int max_cents) { return pick(max_cents) / 100.0; };
  // Repeated entries act as weights under an even pick: three in five rows are "sell", and below
  // half are "settled".
  const char* modes[] = {"sell", "sell", "sell", "self", "co_invest"};
  const char* statuses[] = {"settled", "settled", "pending_sale", "in_progress"};
  std::vector<std::string> periods;
  for (int p = 1; p <= 24; ++p)
    periods.push_back(p % 2 ? "第" + std::to_string(p) + "期"
                            : "2024-" + std::to_string(10 + p / 3));
  std::vector<std::string> recipes;
  for (int k = 0; k < 300; ++k) recipes.push_back("受限 → 保密 配方 #" + std::to_string(k));
  std::vector<Json> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char when[32];
    std::snprintf(when, sizeof when, "2024-%02d-%02d %02d:%02d:%02d", 1 + pick(12), 1 + pick(28),
                  pick(24), pick(60), pick(60));
    Json r = Json::object();
    r["id"] = static_cast<std::int64_t>(i + 1);
    // Rows fall into contiguous blocks, one per entry of periods: with 100,000 rows, i = 0 gives
    // index 0, i = 50,000 gives 12 and i = 99,999 gives 23. Multiplying before dividing keeps the
    // index below the size. period_order() depends on these blocks.
    r["period_name"] = periods[i * periods.size() / n];
    r["recipe_name"] = pick(20) == 0 ? std::string() : recipes[static_cast<std::size_t>(pick(300))];
    r["mode"] = modes[pick(5)];
    r["self_ratio"] = pick(4) == 0 ? pick(101) / 100.0 : 0.0;
    r["cost_b"] = money(200000);
    r["value_c"] = money(250000);
    r["output_name_d"] = "AK-47 | 红线 (久经沙场)";
    r["output_value_e"] = money(300000);
    r["output_sold_f"] = pick(2) == 0 ? Json(nullptr) : Json(money(300000));
    r["fee_rate"] = 10.0;
    r["fee_mode"] = pick(5) == 0 ? "manual" : "rate";
    r["furnace_fee_g"] = money(5000);
    r["extra_adjust"] = 0.0;
    r["manual_settlement_override"] = nullptr;
    r["sale_status"] = statuses[pick(4)];
    r["cd_label"] = "";
    r["note"] = pick(3) == 0 ? "备注" : "";
    r["source"] = "eco_sync";
    r["eco_furnace_id"] = "EF" + std::to_string(1000000 + i);
    r["eco_formula_id"] = "F" + std::to_string(pick(300));
    r["contract_record_id"] = nullptr;
    r["matched_sell_order_id"] = nullptr;
    r["reinvested_to_furnace_id"] = nullptr;
    r["result_asset_id"] = std::to_string(30000000000ULL + i);
    r["output_wear"] = "0.1534";
    r["output_hash_name"] = "AK-47 | Redline (Field-Tested)";
    r["excel_row_num"] = nullptr;
    r["is_excel_orphan"] = 0;
    r["user_locked_fields"] = "[]";
    r["occurred_at"] = when;
    r["created_at"] = when;
    r["updated_at"] = when;
    rows.push_back(std::move(r));
  }
  return rows;
}

// Built on the first call and kept until exit, so a benchmark has to call it once before its timed
// loop.
const std::vector<Json>& rows() {
  static const std::vector<Json> r = generated_rows(kRecords);
  return r;
}

// The metrics are applied once here because the summary and analytics benchmarks take computed
// records, not raw rows.
const std::vector<Json>& enriched() {
  static const std::vector<Json> e = [] {
    std::vector<Json> out;
    out.reserve(kRecords);
    for (const Json& row : rows()) out.push_back(calc::compute_record_metrics(row, 0.025));
    return out;
  }();
  return e;
}

// Compares with the last name only, which collapses a run of equal periods into one entry in
// ledger order. A name that came back after a different period would be listed again.
std::vector<std::string> period_order() {
  std::vector<std::string> names;
  for (const Json& r : rows()) {
    const std::string& p = r["period_name"].get_ref<const std::string&>();
    if (names.empty() || names.back() != p) names.push_back(p);
  }
  return names;
}

// Copies every row, as a caller holding stored rows does. Freeing the results is not timed.
void BM_Metrics(benchmark::State& state) {
  // Generates the rows now; otherwise the first timed iteration would pay for it.
  rows();
  for (auto _ : state) {
    std::vector<Json> out;
    out.reserve(kRecords);
    for (const Json& row : rows()) out.push_back(calc::compute_record_metrics(row, 0.025));
    benchmark::DoNotOptimize(out.data());
    state.PauseTiming();
    out.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Metrics)->Unit(benchmark::kMillisecond);

// Baseline for BM_Metrics: only the deep copy of every row that a result built as a new record
// costs, so the machine's allocator and memory speed can be read off the figures.
void BM_CopyRowsBaseline(benchmark::State& state) {
  rows();
  for (auto _ : state) {
    std::vector<Json> out;
    out.reserve(kRecords);
    // Same reserve, loop and paused clear as BM_Metrics, so the difference between the two is the
    // cost of computing the metrics.
    for (const Json& row : rows()) out.push_back(row);
    benchmark::DoNotOptimize(out.data());
    state.PauseTiming();
    out.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CopyRowsBaseline)->Unit(benchmark::kMillisecond);

void BM_Summary(benchmark::State& state) {
  enriched();
  // The returned summary is destroyed within the iteration, so unlike in BM_Metrics its release is
  // part of the time.
  for (auto _ : state) benchmark::DoNotOptimize(calc::summarize_records(enriched()));
}
BENCHMARK(BM_Summary)->Unit(benchmark::kMillisecond);

void BM_Analytics(benchmark::State& state) {
  enriched();
  const std::vector<std::string> order = period_order();
  for (auto _ : state) benchmark::DoNotOptimize(calc::build_analytics(enriched(), order));
}
BENCHMARK(BM_Analytics)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
