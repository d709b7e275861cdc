// Automatic material matching over a large ledger: 100,000 ECO-linked furnaces whose transfers
// and contract snapshots make about 1,000,000 material slots, against 200,000 purchase orders.
// Reported beside its floor, measured in the same run: reading the same rows of the five source
// tables with one SELECT each (every column stepped, nothing kept). Each run of the pass is rolled
// back, so every iteration starts from the same ledger. A second floor writes 1,000,000 slot rows
// through one prepared statement, since a first run inserts every slot. Peak memory is the process's resident
// high-water mark over the pass (reset before it through /proc/self/clear_refs). A second case
// measures a later run over a ledger already matched, the state every run after the first is in;
// its floor reads the stored slots as well.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ledger_backend/common/transaction.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/db/record_rows.h"
#include "ledger_backend/sync_service/matching/matching.h"
#include "table_digest.h"

namespace {

// As the reconcile runs the pass: the tables it does not write read beside its connection.
constexpr auto kReads = sync_service::MatchingReads::Beside;
constexpr int kFurnaces = 100000;
constexpr int kOrders = 200000;
constexpr std::int64_t kBaseTime = 1672531200;  // 2023-01-01 00:00:00 on the zone-less calendar

std::string stamp(std::int64_t seconds) {
  const std::int64_t days = seconds / 86400;
  const std::int64_t rest = seconds % 86400;
  // Civil date from days since 1970-01-01.
  std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return text;
}

// The ledger: furnaces ten minutes apart, each filled by one ECO transfer of ten materials (one in
// seven a co-invest furnace with three own slots and seven transferred ones; one in fifty has no
// transfer and uses its recipe's contract snapshot); purchase orders for a fifth of the materials
// at their exact wear, some of them twice, and near and unrelated orders besides.
void build_ledger(const std::string& path) {
  auto conn = db::init_db(path);
  common::with_immediate_transaction(conn, [&] {
    std::mt19937_64 rng(20240601);
    const auto uniform = [&] { return static_cast<double>(rng() >> 11) * 0x1p-53; };
    const char* weapons[] = {"AK-47", "M4A1 消音型", "M4A4", "AWP", "USP 消音版", "格洛克 18 型", "沙漠之鹰", "P250"};
    const char* skins[] = {"红线", "火蛇", "二西莫夫", "血腥运动", "霓虹骑士", "皇后", "印花集", "黑色魅影",
                           "怪兽在B", "深红之网", "渐变之色", "蓝色层压板", "都市伪装", "夜愿", "破晓"};
    std::vector<db::Params> furnaces, raw_furnaces, materials, orders, contracts;
    int material_count = 0;
    for (int i = 0; i < kFurnaces; ++i) {
      const std::int64_t ft = kBaseTime + static_cast<std::int64_t>(i) * 600;
      const std::string eco_id = "EF" + std::to_string(100000 + i);
      const std::string formula = "FM" + std::to_string(i);
      const bool co_invest = i % 7 == 3;
      const bool contract_only = i % 50 == 17;
      const int own = co_invest ? 3 : 0;
      std::string heads = "[";
      for (int h = 0; h < 10; ++h) heads += std::string(h ? "," : "") + (h < own ? "\"me\"" : "\"p" + std::to_string(h) + "\"");
      heads += "]";
      furnaces.push_back({i + 1, stamp(ft).substr(0, 7), "配方", 10.0 * (co_invest ? 14 : 10), "pending_sale", "eco_sync",
                          eco_id, formula, stamp(ft)});
      raw_furnaces.push_back({eco_id, "{\"ReplaceTime\": \"" + stamp(ft).substr(5) + "\", \"UserProfile\": \"me\", "
                                      "\"AddUserHeads\": " + heads + ", \"Title\": \"配方\"}"});
      const std::string name = std::string(weapons[i % 8]) + " | " + skins[(i / 8) % 15];
      const int items = 10 - own;
      std::string record_items = "[";
      for (int k = 0; k < items; ++k) {
        const double wear = 0.05 + 0.9 * uniform();
        char wear_text[40];
        std::snprintf(wear_text, sizeof wear_text, "%.15f", wear);
        if (contract_only) {
          record_items += std::string(k ? "," : "") + "{\"floatValue\": " + wear_text + ", \"price\": 9.5}";
        } else {
          materials.push_back({"M" + std::to_string(material_count++), name, "", wear_text, 10.0,
                               stamp(ft - 300 + k * 20), stamp(ft + 60), 10});
        }
        const int roll = static_cast<int>(rng() % 100);
        if (roll < 20 && static_cast<int>(orders.size()) < kOrders) {
          const int copies = roll < 2 ? 2 : 1;  // an ambiguous pair now and then
          for (int c = 0; c < copies; ++c) {
            orders.push_back({"BUFF", "PO" + std::to_string(orders.size()), name, "", std::stod(wear_text), 9.0 + c,
                              stamp(ft - 86400 - c * 60), "success", "{}"});
          }
        }
      }
      record_items += "]";
      if (contract_only) contracts.push_back({"CR" + std::to_string(i), formula, stamp(ft - 3600), "{\"recordItems\": " + record_items + "}"});
    }
    // Near, unrelated and unsettled orders fill the pool up.
    while (static_cast<int>(orders.size()) < kOrders) {
      const bool settled = rng() % 10 != 0;
      orders.push_back({"YOUYOU", "PN" + std::to_string(orders.size()), std::string(weapons[rng() % 8]) + " | 皇后", "",
                        0.05 + 0.9 * uniform(), 12.0, stamp(kBaseTime + static_cast<std::int64_t>(rng() % 60000000)),
                        settled ? "340" : "处理中", "{}"});
    }
    conn.execute_many(
        "INSERT INTO furnace_records (id, period_name, recipe_name, value_c, sale_status, source, eco_furnace_id, "
        "eco_formula_id, occurred_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        furnaces);
    conn.execute_many("INSERT INTO raw_eco_furnaces (furnace_id, raw_json) VALUES (?, ?)", raw_furnaces);
    conn.execute_many(
        "INSERT INTO raw_eco_materials (order_num, goods_name, hash_name, paint_wear, order_amount, create_time, "
        "update_time, order_state_code) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        materials);
    conn.execute_many(
        "INSERT INTO raw_purchase_orders (platform, order_id, item_name, market_hash_name, float_value, price, "
        "ordered_at, status, raw_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        orders);
    conn.execute_many(
        "INSERT INTO raw_contract_records (record_id, eco_formula_id, created_at, raw_json) VALUES (?, ?, ?, ?)",
        contracts);
  });
}

struct Fixture {
  std::filesystem::path dir;
  std::string db;
  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("material_matching_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    db = (dir / "ledger.db").string();
    // Built in a child process, so that building does not count in this process's memory.
    const pid_t child = ::fork();
    if (child == 0) {
      build_ledger(db);
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

long status_kb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Steps every row of the five source tables once, every column read; with `slots`, the stored
// slots too (what a later run reads to find the slots that changed).
std::int64_t read_floor(db::LedgerConnection& conn, bool slots = false) {
  std::int64_t cells = 0;
  std::vector<const char*> tables = {"SELECT * FROM raw_purchase_orders", "SELECT * FROM raw_eco_materials",
                                     "SELECT * FROM raw_eco_furnaces", "SELECT * FROM raw_contract_records",
                                     "SELECT * FROM furnace_records"};
  if (slots) tables.push_back("SELECT * FROM furnace_materials");
  for (const char* sql : tables) {
    db::RecordCursor cursor(conn, sql);
    while (cursor.next()) {
      const auto row = cursor.row();
      for (std::size_t i = 0; i < row.size(); ++i) cells += row.at(i).is_null() ? 0 : 1;
    }
  }
  return cells;
}

// Inserts `rows` slot rows through one prepared statement bound column by column, in a transaction
// that is rolled back: what writing the slots costs SQLite by itself.
void write_floor(db::LedgerConnection& conn, std::int64_t rows) {
  common::ImmediateTransaction<db::LedgerConnection> transaction(conn);
  const char* sql =
      "INSERT INTO furnace_materials (furnace_record_id, slot_index, eco_material_order_num, item_name, hash_name, "
      "paint_wear, eco_ref_price, purchase_order_id, purchase_platform, purchase_price_orig, purchase_currency, "
      "purchase_price_cny, purchase_ordered_at, match_source, match_status, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(conn.handle(), sql, -1, &stmt, nullptr);
  const auto text = [stmt](int position, const std::string& value) {
    sqlite3_bind_text64(stmt, position, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  };
  for (std::int64_t i = 0; i < rows; ++i) {
    sqlite3_bind_int64(stmt, 1, i / 10 + 1);
    sqlite3_bind_int64(stmt, 2, i % 10 + 1);
    text(3, "M" + std::to_string(i));
    text(4, "AK-47 | 红线");
    text(5, "");
    text(6, "0.123456789012345");
    sqlite3_bind_double(stmt, 7, 10.0);
    text(8, "");
    text(9, "");
    sqlite3_bind_double(stmt, 10, 0.0);
    text(11, "CNY");
    sqlite3_bind_double(stmt, 12, 0.0);
    text(13, "");
    text(14, "eco_material");
    text(15, "unmatched");
    text(16, "2025-01-01 00:00:00");
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
}

// One run of the pass in a transaction that is rolled back (the ledger stays as it was): its
// time, and the resident memory before it and at its peak.
struct PassRun {
  double seconds = 0.0;
  long base_kb = 0;
  long peak_kb = 0;
};

PassRun run_pass(db::LedgerConnection& conn, const sync_service::SyncContext& ctx,
                 sync_service::MaterialMatchResult& result) {
  PassRun run;
  ::malloc_trim(0);  // what an earlier iteration freed does not count as this one's
  run.base_kb = status_kb("VmRSS:");
  reset_peak();
  common::ImmediateTransaction<db::LedgerConnection> transaction(conn);
  const auto start = std::chrono::steady_clock::now();
  result = sync_service::_auto_match_furnace_materials(ctx, nullptr, kReads);
  run.seconds = seconds_since(start);
  run.peak_kb = status_kb("VmHWM:");
  return run;
}

// The counters both cases report: the floor per iteration, the pass against it, memory, and what
// the pass did.
void report(benchmark::State& state, double floor_total, double pass_total, long peak_kb, long base_kb,
            const sync_service::MaterialMatchResult& result) {
  state.counters["floor_s"] = floor_total / static_cast<double>(state.iterations());
  state.counters["ratio_to_floor"] = pass_total / floor_total;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_kb) / 1024.0;
  state.counters["rss_before_MiB"] = static_cast<double>(base_kb) / 1024.0;
  state.counters["peak_added_MiB"] = static_cast<double>(peak_kb - base_kb) / 1024.0;
  state.counters["slots_total"] = static_cast<double>(result.materials_total);
  state.counters["slots_bound"] = static_cast<double>(result.materials_matched);
  state.counters["furnaces"] = static_cast<double>(result.furnaces_matched);
}

// With BENCH_DIGEST set: one more run of the pass, rolled back, and the digests of what it wrote.
void print_pass_digests(db::LedgerConnection& conn, const sync_service::SyncContext& ctx) {
  if (!bench_digest::enabled()) return;
  const std::vector<std::string> tables = {"furnace_records", "furnace_materials", "periods", "purchase_order_claims",
                                           "sqlite_sequence"};
  common::ImmediateTransaction<db::LedgerConnection> transaction(conn);
  bench_digest::stamp_columns(conn, tables);
  const auto result = sync_service::_auto_match_furnace_materials(ctx, nullptr, kReads);
  std::fprintf(stderr, "digest counters %s\n", result.to_json().dump().c_str());
  bench_digest::print_digests(conn, tables);
}

void BM_AutoMatchFurnaceMaterials(benchmark::State& state) {
  auto conn = db::init_db(fixture().db);
  sync_service::SyncContext ctx;
  ctx.conn = &conn;
  ctx.now = [] { return std::string("2025-01-01 00:00:00"); };
  double floor_total = 0.0, write_total = 0.0, pass_total = 0.0;
  long peak_kb = 0, base_kb = 0;
  sync_service::MaterialMatchResult result;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(read_floor(conn));
    floor_total += seconds_since(start);
    start = std::chrono::steady_clock::now();
    write_floor(conn, 1000000);
    write_total += seconds_since(start);
    const PassRun run = run_pass(conn, ctx, result);
    state.SetIterationTime(run.seconds);
    pass_total += run.seconds;
    peak_kb = std::max(peak_kb, run.peak_kb);
    base_kb = run.base_kb;
  }
  report(state, floor_total, pass_total, peak_kb, base_kb, result);
  print_pass_digests(conn, ctx);
  state.counters["write_floor_s"] = write_total / static_cast<double>(state.iterations());
  state.counters["ratio_to_read_and_write_floor"] = pass_total / (floor_total + write_total);
}
BENCHMARK(BM_AutoMatchFurnaceMaterials)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The steady state: a later run over a ledger that one run has already matched and committed. Its
// plan equals what is stored, so it rewrites no slot.
void BM_AutoMatchFurnaceMaterialsRerun(benchmark::State& state) {
  const std::string db = (fixture().dir / "matched.db").string();
  std::filesystem::copy_file(fixture().db, db, std::filesystem::copy_options::overwrite_existing);
  auto conn = db::init_db(db);
  sync_service::SyncContext ctx;
  ctx.conn = &conn;
  ctx.now = [] { return std::string("2025-01-01 00:00:00"); };
  common::with_immediate_transaction(conn, [&] { sync_service::_auto_match_furnace_materials(ctx, nullptr, kReads); });
  ctx.now = [] { return std::string("2025-01-02 00:00:00"); };
  double floor_total = 0.0, pass_total = 0.0;
  long peak_kb = 0, base_kb = 0;
  sync_service::MaterialMatchResult result;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(read_floor(conn, true));
    floor_total += seconds_since(start);
    const PassRun run = run_pass(conn, ctx, result);
    state.SetIterationTime(run.seconds);
    pass_total += run.seconds;
    peak_kb = std::max(peak_kb, run.peak_kb);
    base_kb = run.base_kb;
  }
  report(state, floor_total, pass_total, peak_kb, base_kb, result);
  print_pass_digests(conn, ctx);
}
BENCHMARK(BM_AutoMatchFurnaceMaterialsRerun)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
