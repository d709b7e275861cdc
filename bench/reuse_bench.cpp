// Sell matching and output reuse over a large ledger: 100,000 furnaces, 1,000,000 material slots
// (one in ten still free), 100,000 sell orders and 10,000 raw ECO furnaces. Half the furnaces wait
// for their sale (by asset id or by wear), a fifth of the free slots hold an earlier furnace's
// output and some hold a raw ECO output.
//
// Each call runs inside its own BEGIN IMMEDIATE scope that is rolled back afterwards, so every
// iteration sees the same ledger. Reported: time per call, the most memory one call added
// (peak_added_MiB) and the ratio of the call's time to the floor measured in the same run
// (ratio_to_floor): reading every row of the three tables the passes read, untouched. For the
// reinvested outputs also the floor of its writes (write_floor_ms: the rows it changes written
// again with the same values, see measure_reuse_write_floor) and the ratio to both floors together.
// Target: each pass under 2 s.
//
// Run by hand: ./reuse_bench

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "ledger_backend/common/transaction.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/db/record_rows.h"
#include "ledger_backend/db/statement.h"
#include "ledger_backend/sync_service/reuse/reuse.h"
#include "table_digest.h"

namespace {

constexpr int FURNACES = 100000;
constexpr int SLOTS_PER_FURNACE = 10;
constexpr int SELL_ORDERS = 100000;
constexpr int RAW_FURNACES = 10000;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

// Samples the resident set every millisecond while alive; added_mib() is the highest reading
// above the resident set at construction (after returning freed heap to the system).
class RssSampler {
 public:
  RssSampler() : base_((::malloc_trim(0), status_kib("VmRSS:"))), peak_(base_), thread_([this] { run(); }) {}
  ~RssSampler() { stop(); }
  double added_mib() {
    stop();
    return static_cast<double>(peak_ - base_) / 1024.0;
  }

 private:
  void run() {
    while (!done_.load()) {
      peak_ = std::max(peak_.load(), status_kib("VmRSS:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    peak_ = std::max(peak_.load(), status_kib("VmRSS:"));
  }
  long base_;
  std::atomic<long> peak_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::string wear_text(double wear) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.15f", wear);
  return buffer;
}

std::string time_text(int day_offset) {
  const int month = 1 + (day_offset / 28) % 12;
  const int day = 1 + day_offset % 28;
  const int year = 2023 + day_offset / (28 * 12);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d 12:00:00", year, month, day);
  return buffer;
}

struct BigLedger {
  std::filesystem::path dir;
  std::unique_ptr<db::LedgerConnection> conn;
  double floor_seconds = 0.0;

  BigLedger() {
    dir = std::filesystem::temp_directory_path() / ("reuse_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    conn = std::make_unique<db::LedgerConnection>(db::init_db((dir / "ledger.db").string()));
    build();
    floor_seconds = measure_floor();
  }
  ~BigLedger() {
    conn.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  void build() {
    std::mt19937_64 rng(20240611);
    std::uniform_real_distribution<double> wear(0.0001, 0.9999);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    common::with_immediate_transaction(*conn, [&] {
      std::vector<double> output_wears(FURNACES);
      std::vector<db::Params> furnaces;
      furnaces.reserve(FURNACES);
      for (int i = 0; i < FURNACES; ++i) {
        output_wears[i] = wear(rng);
        const bool pending = i % 2 == 0;
        const bool excel = i < FURNACES / 5;
        const bool by_asset = i % 4 == 0;
        furnaces.push_back(
            {i + 1, excel ? "第一期" : "2024-05", "recipe", pending && !excel ? "pending_sale" : "settled",
             excel ? "excel" : "eco_sync", "Weapon" + std::to_string(i % 37) + " | Skin " + std::to_string(i % 500),
             by_asset ? common::Json("AS" + std::to_string(i)) : common::Json(), wear_text(output_wears[i]), 12.5,
             time_text(i / 100), i % 3 == 0 ? time_text(i / 100) : "2025-01-01 00:00:00"});
      }
      conn->execute_many(
          "INSERT INTO furnace_records (id, period_name, recipe_name, sale_status, source, output_name_d, "
          "result_asset_id, output_wear, output_value_e, occurred_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
          "?, ?)",
          furnaces);

      // Sell orders: one per pending furnace (by asset or by wear), the rest noise.
      std::vector<db::Params> orders;
      orders.reserve(SELL_ORDERS);
      for (int n = 0; n < SELL_ORDERS; ++n) {
        const int f = n * 2 % FURNACES;  // the pending furnaces first
        const bool real = n < FURNACES / 2;
        const bool by_asset = real && f % 4 == 0;
        orders.push_back({"BUFF", "S" + std::to_string(n),
                          real ? common::Json(output_wears[f]) : common::Json(wear(rng)),
                          by_asset ? "AS" + std::to_string(f) : "",
                          "Weapon" + std::to_string(f % 37) + " | Skin " + std::to_string(f % 500),
                          time_text(f / 100 + 5), pick(10) == 0 ? "已取消" : "success", 10.0 + pick(100)});
      }
      conn->execute_many(
          "INSERT INTO raw_sell_orders (platform, order_id, float_value, asset_id, item_name, sold_at, status, "
          "net_price) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          orders);

      // Slots: nine in ten bought, the rest free; a fifth of the free ones hold an earlier furnace's
      // output, some a raw ECO output.
      std::vector<db::Params> slots;
      slots.reserve(static_cast<std::size_t>(FURNACES) * SLOTS_PER_FURNACE);
      std::vector<db::Params> raw_furnaces;
      for (int i = 0; i < FURNACES; ++i) {
        for (int s = 1; s <= SLOTS_PER_FURNACE; ++s) {
          const bool free = s == 1;
          std::string slot_wear = wear_text(wear(rng));
          std::string name = "Weapon" + std::to_string(pick(37)) + " | Skin " + std::to_string(pick(500));
          if (free && i > 1000 && i % 5 == 0) {
            const int producer = i - 1 - pick(1000);
            slot_wear = wear_text(output_wears[producer]);
            name = "Weapon" + std::to_string(producer % 37) + " | Skin " + std::to_string(producer % 500);
          } else if (free && i % 10 == 1 && static_cast<int>(raw_furnaces.size()) < RAW_FURNACES) {
            const double raw_wear = wear(rng);
            slot_wear = wear_text(raw_wear);
            raw_furnaces.push_back({"ECO" + std::to_string(raw_furnaces.size()), "已完成", name, wear_text(raw_wear),
                                    8.0, "{\"ReplaceTime\": \"2023-01-01 00:00:00\"}"});
          }
          slots.push_back({i + 1, s, name, slot_wear, free ? "unmatched" : "matched",
                           free ? "eco_material" : "wear_1to1",
                           free ? "" : "PO" + std::to_string(i) + "-" + std::to_string(s), 5.0, free ? 0.0 : 9.0});
        }
      }
      conn->execute_many(
          "INSERT INTO furnace_materials (furnace_record_id, slot_index, item_name, paint_wear, match_status, "
          "match_source, purchase_order_id, eco_ref_price, purchase_price_cny) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          slots);
      conn->execute_many(
          "INSERT INTO raw_eco_furnaces (furnace_id, furnace_state, output_name, output_wear, output_ref_price, "
          "raw_json) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          raw_furnaces);
    });
  }

  // Reads every row of the tables the passes read, without doing anything with them.
  double measure_floor() {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      const auto start = std::chrono::steady_clock::now();
      std::size_t rows = 0;
      for (const char* table : {"furnace_records", "furnace_materials", "raw_sell_orders"}) {
        db::RecordCursor cursor(*conn, std::string("SELECT * FROM ") + table);
        while (cursor.next()) ++rows;
      }
      benchmark::DoNotOptimize(rows);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
  }
};

// The floor of the reinvested outputs' writes: every row the pass changes written again with the
// values the pass leaves there, one UPDATE per row of just the columns it changed (and
// updated_at), rows in the pass's order (records, then slots, each by id), one prepared statement
// per set of columns, in a scope rolled back. The changed rows and values come from one run of the
// pass with its own time stamp, rolled back too.
struct WriteFloor {
  double seconds = 0.0;
  std::size_t rows = 0;
};
WriteFloor measure_reuse_write_floor(db::LedgerConnection& conn) {
  static const char* const kStamp = "2099-01-01 00:00:00";
  struct Table {
    const char* name;
    std::vector<std::string> columns;  // what the pass may write, but updated_at
    std::map<std::int64_t, db::Row> after;
  };
  std::vector<Table> tables = {
      {"furnace_records",
       {"reinvested_to_furnace_id", "output_sold_f", "sale_status", "matched_sell_order_id", "note", "cost_b"},
       {}},
      {"furnace_materials",
       {"source_furnace_id", "purchase_order_id", "purchase_platform", "purchase_price_orig", "purchase_currency",
        "purchase_price_cny", "purchase_ordered_at", "match_source", "match_status", "reinvest_cost_added"},
       {}}};
  const auto select = [](const Table& table, const std::string& where) {
    std::string sql = "SELECT id";
    for (const std::string& column : table.columns) sql += ", " + column;
    return sql + " FROM " + table.name + " WHERE " + where;
  };
  {
    common::ImmediateTransaction<db::LedgerConnection> scope(conn);
    sync_service::SyncContext ctx = sync_service::production_context(conn);
    ctx.now = [] { return std::string(kStamp); };
    sync_service::_auto_match_reinvested_outputs(ctx);
    for (Table& table : tables) {
      for (db::Row& row : conn.execute(select(table, "updated_at = ?"), {kStamp})) {
        const std::int64_t id = row[0].get<std::int64_t>();
        table.after.emplace(id, std::move(row));
      }
    }
  }  // rolled back
  // What each changed row held before, and the statement that writes only what changed.
  std::vector<std::pair<std::string, db::Params>> writes;
  for (const Table& table : tables) {
    for (const db::Row& before : conn.execute(select(table, "updated_at != ?"), {kStamp})) {
      const auto found = table.after.find(before[0].get<std::int64_t>());
      if (found == table.after.end()) continue;
      const db::Row& after = found->second;
      std::string sql = std::string("UPDATE ") + table.name + " SET ";
      db::Params params;
      for (std::size_t c = 0; c < table.columns.size(); ++c) {
        if (after[c + 1] == before[c + 1]) continue;
        sql += table.columns[c] + " = ?, ";
        params.push_back(after[c + 1]);
      }
      sql += "updated_at = ? WHERE id = ?";
      params.push_back(kStamp);
      params.push_back(found->first);
      writes.emplace_back(std::move(sql), std::move(params));
    }
  }
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    common::ImmediateTransaction<db::LedgerConnection> scope(conn);
    std::map<std::string, db::PreparedStatement> statements;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& [sql, params] : writes) {
      auto found = statements.find(sql);
      if (found == statements.end()) found = statements.try_emplace(sql, conn, sql).first;
      found->second.reset();
      found->second.clear_bindings();
      found->second.bind(params);
      found->second.run();
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return {best, writes.size()};
}

BigLedger& ledger() {
  static BigLedger big;
  return big;
}

// Times `pass` once per iteration inside a scope that is rolled back afterwards.
template <typename Pass>
void measure(benchmark::State& state, Pass pass) {
  BigLedger& big = ledger();
  double peak_mib = 0.0;
  double seconds = 0.0;
  std::int64_t result = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RssSampler sampler;
    common::ImmediateTransaction<db::LedgerConnection> scope(*big.conn);
    const auto start = std::chrono::steady_clock::now();
    state.ResumeTiming();
    result = pass(*big.conn);
    state.PauseTiming();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak_mib = std::max(peak_mib, sampler.added_mib());
    state.ResumeTiming();
  }
  if (bench_digest::enabled()) {
    // One more run, rolled back, and the digests of what it wrote.
    const std::vector<std::string> tables = {"furnace_records", "furnace_materials", "raw_sell_orders",
                                             "sqlite_sequence"};
    common::ImmediateTransaction<db::LedgerConnection> scope(*big.conn);
    bench_digest::stamp_columns(*big.conn, tables);
      std::fprintf(stderr, "digest result %lld\n", static_cast<long long>(pass(*big.conn)));
    bench_digest::print_digests(*big.conn, tables);
  }
  state.counters["bound"] = static_cast<double>(result);
  state.counters["peak_added_MiB"] = peak_mib;
  state.counters["floor_ms"] = big.floor_seconds * 1000.0;
  state.counters["ratio_to_floor"] = seconds / static_cast<double>(state.iterations()) / big.floor_seconds;
}

void BM_AutoMatchSellOrders(benchmark::State& state) {
  measure(state, [](db::LedgerConnection& conn) { return sync_service::_auto_match_sell_orders(conn); });
}

void BM_AutoMatchReinvestedOutputs(benchmark::State& state) {
  measure(state, [](db::LedgerConnection& conn) {
    return sync_service::_auto_match_reinvested_outputs(conn).reinvested_count;
  });
  BigLedger& big = ledger();
  const WriteFloor write_floor = measure_reuse_write_floor(*big.conn);
  state.counters["write_floor_ms"] = write_floor.seconds * 1000.0;
  state.counters["rows_written"] = static_cast<double>(write_floor.rows);
  state.counters["ratio_to_read_and_write_floor"] =
      state.counters["ratio_to_floor"] * big.floor_seconds / (big.floor_seconds + write_floor.seconds);
}

BENCHMARK(BM_AutoMatchSellOrders)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AutoMatchReinvestedOutputs)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
