// Cost of the per-connection set-up on an up-to-date ledger, and whether it waits behind a writer.
//
// Every request opens its connection through db::init_db, so its steady-state cost is paid once
// per request. Run by hand: ./db_init_bench

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ledger_backend/db/db.h"

namespace {

constexpr int kRows = 100000;

// A ledger with 100,000 reference prices, 100,000 records and a small supplement file, set up once.
struct Ledger {
  std::filesystem::path dir;
  std::string path;

  Ledger() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ledger-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    path = (dir / "ledger.db").string();
    std::filesystem::create_directories(dir / "seeds");
    {
      std::ofstream supplement(dir / "seeds" / "supplement_prices.json");
      supplement << "[";
      for (int i = 0; i < 40; ++i) {
        supplement << (i ? "," : "") << "[\"Supplement " << i
                   << "\",\"Factory New\",1000.0,\"supplement\",\"2024-01-01 00:00:00\"]";
      }
      supplement << "]";
    }
    db::_set_seed_data_dir_for_testing(dir / "seeds");

    auto conn = db::init_db(path);
    std::vector<db::Params> prices;
    std::vector<db::Params> records;
    prices.reserve(kRows);
    records.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
      prices.push_back({"Skin " + std::to_string(i / 5), "Wear " + std::to_string(i % 5),
                        1.0 + i % 100, "steam", "2024-01-01 00:00:00"});
      records.push_back({"第" + std::to_string(i % 12) + "期", "recipe " + std::to_string(i % 300),
                         100.0 + i % 50, 120.0, "output", 130.0});
    }
    conn.execute_many(
        "INSERT INTO skin_price(en_name, wear, price_usd, source, updated_at) VALUES (?, ?, ?, ?, ?)",
        prices);
    conn.execute_many(
        "INSERT INTO furnace_records(period_name, recipe_name, cost_b, value_c, output_name_d, "
        "output_value_e) VALUES (?, ?, ?, ?, ?, ?)",
        records);
    conn.commit();
  }
  ~Ledger() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Ledger& ledger() {
  static Ledger instance;
  return instance;
}

// The floor: open and configure one connection (pragmas and the schema parse of its first read)
// without the set-up.
void BM_GetConnectionOnly(benchmark::State& state) {
  const std::string& path = ledger().path;
  for (auto _ : state) {
    auto conn = db::get_connection(path);
    benchmark::DoNotOptimize(conn.query_one("SELECT 1 FROM sqlite_master LIMIT 1"));
  }
}
BENCHMARK(BM_GetConnectionOnly)->Unit(benchmark::kMicrosecond);

// Steady state: open, set up and close one connection.
void BM_InitDbSteadyState(benchmark::State& state) {
  const std::string& path = ledger().path;
  for (auto _ : state) {
    auto conn = db::init_db(path);
    benchmark::DoNotOptimize(conn.handle());
  }
}
BENCHMARK(BM_InitDbSteadyState)->Unit(benchmark::kMicrosecond);

// The same while another connection holds the write lock, with no busy wait at all: any attempt
// of init_db to write would fail at once.
void BM_InitDbWhileWriterHoldsLock(benchmark::State& state) {
  const std::string& path = ledger().path;
  auto writer = db::get_connection(path);
  writer.execute("BEGIN IMMEDIATE");
  writer.execute("INSERT INTO sync_logs(source, started_at, finished_at, status) VALUES ('bench', '', '', 'running')");
  for (auto _ : state) {
    try {
      auto conn = db::init_db(path, 0.0);
      benchmark::DoNotOptimize(conn.handle());
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  writer.rollback();
}
BENCHMARK(BM_InitDbWhileWriterHoldsLock)->Unit(benchmark::kMicrosecond);

// Two reader threads each open one connection through init_db (default 30 s busy timeout) while a
// third connection holds a long BEGIN IMMEDIATE; the time is the wall time until both are done.
void BM_TwoReadersBesideLongWriter(benchmark::State& state) {
  const std::string& path = ledger().path;
  auto writer = db::get_connection(path);
  writer.execute("BEGIN IMMEDIATE");
  writer.execute("INSERT INTO sync_logs(source, started_at, finished_at, status) VALUES ('bench', '', '', 'running')");
  for (auto _ : state) {
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
      readers.emplace_back([&path] {
        auto conn = db::init_db(path);
        benchmark::DoNotOptimize(conn.query_one("SELECT COUNT(*) FROM app_settings"));
      });
    }
    for (auto& t : readers) t.join();
  }
  writer.rollback();
}
BENCHMARK(BM_TwoReadersBesideLongWriter)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
