// The reconcile page and a record deletion on a 100,000-record ledger with 100,000 open sell
// orders, against their floors in the same run.
//
// - candidates: get_reconcile_candidates (every unsold output scored against the sell orders and
//   the free slots of later furnaces, through their indexes), against the floor of reading the two
//   tables it must read anyway, every row made a map (SELECT * of furnace_records and
//   raw_sell_orders).
// - delete: one record that others reused, with its slots, claims and bound sell order, deleted
//   in a transaction that is then rolled back, against one rolled-back DELETE of a plain record.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ledger_fixture.h"
#include "ledger_backend/common/transaction.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "support/temp_dir.h"

namespace {

constexpr int kRecords = 100000;
constexpr int kSellOrders = 100000;

test_support::TempDir g_dir;
std::string g_db_path;
std::int64_t g_reused = 0;

// Sell orders named like the ledger's outputs (some with asset ids and wears), one free material
// slot in twenty furnaces, and one furnace whose output two later furnaces took.
void add_orders_and_slots(db::LedgerConnection& conn) {
  std::mt19937_64 rng(99);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  const char* weapons[] = {"AK-47", "M4A1-S", "M4A4", "AWP", "USP-S", "Glock-18", "Desert Eagle", "P250",
                           "MP9", "MAC-10", "FAMAS", "Galil AR", "SSG 08", "UMP-45", "P90", "Five-SeveN"};
  const char* skins[] = {"红线", "火蛇", "二西莫夫", "血腥运动", "霓虹骑士", "皇后", "印花集", "黑色魅影",
                         "怪兽在B", "深红之网", "渐变之色", "蓝色层压板", "都市伪装", "夜愿", "破晓"};
  const char* wears[] = {"崭新出厂", "略有磨损", "久经沙场", "破损不堪", "战痕累累"};
  const char* platforms[] = {"BUFF", "YOUYOU", "C5", "ECO", "CSFLOAT"};
  std::vector<db::Params> orders;
  for (int i = 0; i < kSellOrders; ++i) {
    const std::string name = weapons[pick(16)] + std::string(" | ") + skins[pick(15)] + " (" + wears[pick(5)] + ")";
    char sold_at[32];
    std::snprintf(sold_at, sizeof sold_at, "2024-%02d-%02d %02d:00:00", 1 + pick(12), 1 + pick(28), pick(24));
    const bool has_asset = pick(10) == 0;
    orders.push_back({"SO" + std::to_string(i), platforms[pick(5)], name, "", pick(4) == 0 ? db::Value(0.01 + pick(99000) / 1e5) : db::Value(),
                      20.0 + pick(3000), db::Value(), has_asset ? db::Value("AS" + std::to_string(pick(200000))) : db::Value(""),
                      sold_at, pick(50) == 0 ? "cancelled" : "success"});
  }
  conn.execute_many(
      "INSERT INTO raw_sell_orders (order_id, platform, item_name, market_hash_name, float_value, gross_price, "
      "net_price, asset_id, sold_at, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      orders);
  std::vector<db::Params> slots;
  for (int furnace = 1; furnace <= kRecords; furnace += 20) {
    const std::string name = weapons[pick(16)] + std::string(" | ") + skins[pick(15)] + " (" + wears[pick(5)] + ")";
    slots.push_back({furnace, 1, name, "unmatched", 5.0 + pick(100)});
  }
  conn.execute_many(
      "INSERT INTO furnace_materials (furnace_record_id, slot_index, item_name, match_status, eco_ref_price) "
      "VALUES (?, ?, ?, ?, ?)",
      slots);
  // Make sure the reused furnace can be bound: unsold, with a value.
  g_reused = kRecords / 2;
  conn.execute("UPDATE furnace_records SET sale_status = 'pending_sale', output_sold_f = NULL, output_value_e = 50, "
               "matched_sell_order_id = NULL WHERE id = ?",
               {g_reused});
  conn.execute("INSERT INTO purchase_order_claims (platform, order_id, furnace_record_id, created_at) "
               "VALUES ('BUFF', 'PO1', ?, '2024-01-01 00:00:00')",
               {g_reused});
}

void build_ledger() {
  g_db_path = g_dir.file("ledger.db");
  db::LedgerConnection conn = db::init_db(g_db_path);
  conn.execute("BEGIN IMMEDIATE");
  bench_support::generate_records(conn, kRecords);
  add_orders_and_slots(conn);
  conn.commit();
  sync_service::SyncContext ctx;
  ctx.conn = &conn;
  sync_service::bind_reinvest_output(ctx, g_reused, kRecords - 5, nullptr, nullptr, true);
  conn.execute_script("PRAGMA wal_checkpoint(TRUNCATE)");
}

void BM_Candidates(benchmark::State& state) {
  db::LedgerConnection conn = db::init_db(g_db_path);
  std::size_t pending = 0;
  for (auto _ : state) {
    const common::Json page = sync_service::get_reconcile_candidates(conn);
    pending = page["pending_sell"].size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["pending_sell"] = static_cast<double>(pending);
}

void BM_CandidatesFloor(benchmark::State& state) {
  db::LedgerConnection conn = db::init_db(g_db_path);
  for (auto _ : state) {
    std::size_t rows = 0;
    for (const char* sql : {"SELECT * FROM furnace_records", "SELECT * FROM raw_sell_orders"}) {
      conn.for_each_row(sql, {}, [&](const db::Row& row) {
        common::Json map = row.to_object();
        benchmark::DoNotOptimize(map);
        ++rows;
        return true;
      });
    }
    benchmark::DoNotOptimize(rows);
  }
}

void BM_Delete(benchmark::State& state) {
  db::LedgerConnection conn = db::init_db(g_db_path);
  sync_service::SyncContext ctx;
  ctx.conn = &conn;
  for (auto _ : state) {
    common::ImmediateTransaction<db::LedgerConnection> scope(conn);
    sync_service::delete_record_cascade(ctx, g_reused);
  }
}

void BM_DeleteFloor(benchmark::State& state) {
  db::LedgerConnection conn = db::init_db(g_db_path);
  for (auto _ : state) {
    common::ImmediateTransaction<db::LedgerConnection> scope(conn);
    conn.execute("DELETE FROM furnace_records WHERE id = ?", {kRecords / 3});
  }
}

}  // namespace

int main(int argc, char** argv) {
  build_ledger();
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("candidates", BM_Candidates)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("floor: read both tables as maps", BM_CandidatesFloor)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RegisterBenchmark("delete a reused record", BM_Delete)->Unit(benchmark::kMillisecond)->Iterations(20);
  benchmark::RegisterBenchmark("floor: delete a plain record", BM_DeleteFloor)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(20);

  struct Ratio : benchmark::ConsoleReporter {
    std::vector<std::pair<std::string, double>> times;
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const Run& run : runs) times.emplace_back(run.benchmark_name(), run.GetAdjustedRealTime());
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.times.size() == 4) {
    std::printf("candidates / floor: %.2f\ndelete / floor: %.2f\n", reporter.times[0].second / reporter.times[1].second,
                reporter.times[2].second / reporter.times[3].second);
  }
  benchmark::Shutdown();
  return 0;
}
