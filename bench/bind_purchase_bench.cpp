// The manual purchase binding with a very large selection, on a ledger of 200,000 purchase orders,
// against a floor measured in the same run.
//
// - unknown: 100,000 order ids that no purchase order has, each named by its id alone. The whole
//   call (resolving every id, looking every key up, refusing with the list of missing ids) runs
//   under the write lock; it must stay well under a second, so that a record edit made meanwhile
//   does not wait long.
// - known: 100,000 existing orders bound to one record (their claims written); the same
//   selection again each iteration.
// - floor: 100,000 indexed point look-ups of raw_purchase_orders by order id through one prepared
//   statement, inside BEGIN IMMEDIATE.
//
// Run by hand: ./bind_purchase_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/transaction.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "support/temp_dir.h"

namespace {

constexpr int kOrders = 200000;
constexpr int kSelected = 100000;

test_support::TempDir g_dir;
std::string g_db_path;
common::Json g_unknown = common::Json::array();
common::Json g_known = common::Json::array();

void build_ledger() {
  g_db_path = g_dir.file("ledger.db");
  db::LedgerConnection conn = db::init_db(g_db_path);
  common::with_immediate_transaction(conn, [&] {
    std::vector<db::Params> rows;
    rows.reserve(kOrders);
    for (int i = 0; i < kOrders; ++i) {
      rows.push_back({i % 2 == 0 ? "BUFF" : "C5", "P" + std::to_string(i), "AK-47 | 红线", 10.0 + i % 50, "success"});
    }
    conn.execute_many(
        "INSERT INTO raw_purchase_orders (platform, order_id, item_name, price, status) VALUES (?, ?, ?, ?, ?)", rows);
    conn.execute("INSERT INTO furnace_records (id, period_name, recipe_name) VALUES (1, '2024-05', 'r')");
  });
  for (int i = 0; i < kSelected; ++i) {
    g_unknown.push_back("X" + std::to_string(i * 7 + 3));
    g_known.push_back("P" + std::to_string(i * 2));
  }
}

void BM_Unknown(benchmark::State& state) {
  db::LedgerConnection conn = db::init_db(g_db_path);
  sync_service::SyncContext ctx;
  ctx.conn = &conn;
  for (auto _ : state) {
    try {
      sync_service::bind_purchase_orders(ctx, 1, g_unknown);
      state.SkipWithError("the unknown ids were accepted");
    } catch (const common::ValueError& error) {
      benchmark::DoNotOptimize(error.what());
    }
  }
}

void BM_Known(benchmark::State& state) {
  db::LedgerConnection conn = db::init_db(g_db_path);
  sync_service::SyncContext ctx;
  ctx.conn = &conn;
  for (auto _ : state) {
    common::Json result = sync_service::bind_purchase_orders(ctx, 1, g_known);
    if (result["applied_count"] != kSelected) state.SkipWithError("not every order was bound");
  }
}

void BM_Floor(benchmark::State& state) {
  db::LedgerConnection conn = db::init_db(g_db_path);
  std::vector<db::Params> ids;
  ids.reserve(kSelected);
  for (const common::Json& id : g_unknown) ids.push_back({id});
  for (auto _ : state) {
    common::ImmediateTransaction<db::LedgerConnection> scope(conn);
    std::size_t found = 0;
    conn.query_each("SELECT platform FROM raw_purchase_orders WHERE order_id = ?", ids,
                    [&](std::size_t, const db::Row* row) {
                      found += row != nullptr;
                      return true;
                    });
    benchmark::DoNotOptimize(found);
  }
}

}  // namespace

int main(int argc, char** argv) {
  build_ledger();
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("bind 100,000 unknown ids", BM_Unknown)->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("bind 100,000 known ids", BM_Known)->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("floor: 100,000 indexed look-ups", BM_Floor)->Unit(benchmark::kMillisecond)->Iterations(5);

  struct Ratio : benchmark::ConsoleReporter {
    std::vector<double> times;
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const Run& run : runs) times.push_back(run.GetAdjustedRealTime());
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.times.size() == 3) {
    std::printf("unknown / floor: %.2f (%.0f ms under the write lock)\nknown / floor: %.2f\n",
                reporter.times[0] / reporter.times[2], reporter.times[0], reporter.times[1] / reporter.times[2]);
  }
  benchmark::Shutdown();
  return 0;
}
