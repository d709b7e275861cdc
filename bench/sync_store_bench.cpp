// The sync store's two passes over a large ledger, each beside a floor measured in the same run:
// - the workbook linker: 10,000 workbook records against 10,000 completed ECO furnaces (half of
//   the records describe one of them, with amounts a little off; the names come from 225 skins).
//   Floor: the same record and furnace rows read with one SELECT each.
// - the ECO-record refresh: 10,000 fetched furnaces (half bound to a record already, half new)
//   into a 100,000-record ledger. Floor: the 10,000 lookups by ECO id alone, one statement
//   prepared once.
// Every pass runs in a transaction that is rolled back (not timed), so each iteration sees the
// same ledger. After the runs a table gives each pass's mean, its floor's and their ratio.
// Target: each pass under 1 s.
//
//   sync_store_bench [benchmark flags]

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ledger_backend/db/db.h"
#include "ledger_backend/sync_service/store/store.h"
#include "ledger_fixture.h"

namespace {

using common::Json;

// Two ledgers are built on first use, each by a function-local static, and a pass shares its
// ledger with its floor, so building is never part of a timed body. The helper
// in_rolled_back_transaction times each body and leaves the mean in g_mean_ms under a name. After
// the runs, main pairs each pass with the entry of the same name plus " floor", prints their ratio
// and deletes the scratch directory. Pass and floor must both leave the ledger as they found it,
// since neither builds a fresh one.
constexpr int kWorkbookRecords = 10000;
constexpr int kEcoFurnaces = 10000;
constexpr int kLedgerRecords = 100000;
constexpr const char* kNow = "2025-01-15 12:00:00";

// Filled once per benchmark run; running the same benchmark again overwrites its entry, so the
// table shows the last repetition. A floor's key must be its pass's key plus " floor", or main
// drops that row.
std::map<std::string, double> g_mean_ms;

// The process id keeps concurrent runs out of each other's ledgers. The directory is created on
// each call if it is not there yet.
std::string temp_path(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("sync_store_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

// 15 weapons times 15 skins give the 225 names. Spread over 10,000 records, about 44 share each
// name, so a name alone does not identify a furnace.
std::vector<std::string> skin_names() {
  const char* weapons[] = {"AK-47", "M4A1 消音型", "M4A4", "AWP", "USP 消音版", "格洛克 18 型", "沙漠之鹰", "P250",
                           "MP9", "MAC-10", "法玛斯", "加利尔 AR", "SSG 08", "UMP-45", "P90"};
  const char* skins[] = {"红线", "火蛇", "二西莫夫", "血腥运动", "霓虹骑士", "皇后", "黑色魅影", "怪兽在B",
                         "深红之网", "渐变之色", "蓝色层压板", "都市伪装", "夜愿", "破晓", "印花集"};
  std::vector<std::string> names;
  for (const char* w : weapons) {
    for (const char* s : skins) names.push_back(std::string(w) + " | " + s);
  }
  return names;
}

// The ids are all derived from `id`, so distinct ids give distinct formulas and assets. The output
// name carries a wear suffix that the workbook records' bare names lack.
eco_furnace::EcoFurnaceRow eco_row(const std::string& id, double mat, double ref, const std::string& name,
                                   const std::string& state, const std::string& time) {
  eco_furnace::EcoFurnaceRow row;
  row.furnace_id = id;
  row.formula_id = "FORMULA-" + id;
  row.title = name + " 收藏品";
  row.furnace_state = state;
  row.all_mat_price = mat;
  row.furnace_open_rate = 10.0;
  row.replace_time = time;
  row.output.output_name = name + " (久经沙场)";
  row.output.output_hash_name = "Hash " + id;
  row.output.output_wear = "0.2345";
  row.output.output_ref_price = ref;
  row.output.result_asset_id = "ASSET-" + id;
  // The raw document keeps the time without its year beside the full one: "2024-03-03 03:03:03"
  // becomes "03-03 03:03:03". substr(5) needs a string of at least five characters.
  row.raw = Json{{"ID", id}, {"ReplaceTime", time.substr(5)}, {"_resolved_replace_time", time}};
  return row;
}

// The linker's ledger: workbook records and completed raw furnaces.
db::LedgerConnection& link_ledger() {
  static db::LedgerConnection conn = [] {
    db::LedgerConnection c = db::init_db(temp_path("link.db"));
    // The fixed seed gives repeated runs of one build the same ledger, so their timings can be
    // compared.
    std::mt19937_64 rng(11);
    // The remainder divided by 1e6 lies in [0, 1), so the result can reach `lo` but not `hi`.
    auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * static_cast<double>(rng() % 1000000) / 1e6; };
    const std::vector<std::string> names = skin_names();
    std::vector<db::Params> records;
    std::vector<eco_furnace::EcoFurnaceRow> furnaces;
    for (int i = 0; i < kWorkbookRecords; ++i) {
      const std::string& name = names[rng() % names.size()];
      // Rounded to two decimals: 1234.5678 becomes 123457 hundredths, then 1234.57.
      const double c_value = std::round(uniform(20, 3000) * 100) / 100;
      const double e_value = std::round(c_value * uniform(0.3, 3.0) * 100) / 100;
      records.push_back({"第一期", name + " 收藏品", c_value, e_value, name, "excel", "2024-06-01 00:00:00"});
      // Even records get a partner of the same name, with the cost within 5% and the output within
      // 3%. A record of 1000 and 2000 gets a furnace between 950 and 1050, and between 1940 and
      // 2060.
      if (i % 2 == 0) {
        char time[32];
        // Days stop at 28, so the date exists in each month: i = 30 gives 2024-07-03.
        std::snprintf(time, sizeof time, "2024-%02d-%02d 10:00:00", 1 + i % 12, 1 + i % 28);
        furnaces.push_back(eco_row("L" + std::to_string(i), c_value * uniform(0.95, 1.05),
                                   e_value * uniform(0.97, 1.03), name, "已完成", time));
      }
    }
    // The 5,000 partners are topped up with furnaces X5000 to X9999, which draw on the same names
    // and similar amounts but describe no particular record.
    while (static_cast<int>(furnaces.size()) < kEcoFurnaces) {
      const std::size_t n = furnaces.size();
      furnaces.push_back(eco_row("X" + std::to_string(n), uniform(20, 3000), uniform(10, 9000),
                                 names[rng() % names.size()], "已完成", "2024-03-03 03:03:03"));
    }
    // Without the shuffle, partners would lie in record order, ahead of all the unrelated
    // furnaces.
    std::shuffle(furnaces.begin(), furnaces.end(), rng);
    c.execute_many(
        "INSERT INTO furnace_records(period_name, recipe_name, value_c, output_value_e, output_name_d, source, "
        "occurred_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        records);
    sync_service::_upsert_eco_furnaces(c, furnaces, kNow);
    // Committed here so that the rollback after an iteration undoes only the pass and not the
    // ledger.
    c.commit();
    return c;
  }();
  return conn;
}

// The refresh's ledger and the furnaces fetched: half bound to an ECO record already, half new.
struct RefreshSetup {
  db::LedgerConnection conn;
  std::vector<eco_furnace::EcoFurnaceRow> furnaces;
  // Parallel to `furnaces`: entry i holds just the id of furnace i, ready to bind to the floor's
  // lookup.
  std::vector<db::Params> ids;
};
RefreshSetup& refresh_setup() {
  static RefreshSetup setup = [] {
    RefreshSetup s{db::init_db(temp_path("refresh.db")), {}, {}};
    bench_support::generate_records(s.conn, kLedgerRecords);
    s.conn.commit();
    std::vector<std::string> bound;
    s.conn.for_each_row("SELECT eco_furnace_id FROM furnace_records WHERE eco_furnace_id IS NOT NULL", {},
                        [&](const db::Row& row) {
                          bound.push_back(row[0].get<std::string>());
                          return true;
                        });
    std::mt19937_64 rng(5);
    std::shuffle(bound.begin(), bound.end(), rng);
    const std::vector<std::string> names = skin_names();
    // Completed is listed twice, so two furnaces in five have that state and each other state has
    // one in five.
    const char* states[] = {"已完成", "已完成", "竞价中", "公示中", "拼炉中"};
    for (int i = 0; i < kEcoFurnaces; ++i) {
      // i = 8 takes bound[4], while i = 9 becomes "NEW9". The ledger must hold at least 5,000
      // bound ids, because the index is not checked.
      const std::string id = i % 2 == 0 ? bound[static_cast<std::size_t>(i / 2)] : "NEW" + std::to_string(i);
      char time[32];
      std::snprintf(time, sizeof time, "2024-%02d-%02d 10:00:00", 1 + i % 12, 1 + i % 28);
      auto row = eco_row(id, 100.0 + i % 900, 120.0 + i % 700, names[rng() % names.size()], states[i % 5], time);
      // The cycles of 2, 5 and 7 share no factor, so bound and new furnaces meet each state with
      // both open rates within 70 rows.
      row.furnace_open_rate = i % 7 == 0 ? 12.5 : 10.0;
      s.furnaces.push_back(std::move(row));
      s.ids.push_back({id});
    }
    return s;
  }();
  return setup;
}

// Runs `body` once per iteration inside a transaction that is rolled back untimed.
template <typename Body>
void in_rolled_back_transaction(benchmark::State& state, db::LedgerConnection& conn, const char* name, Body&& body) {
  double total_ms = 0;
  for (auto _ : state) {
    // The write lock is taken before the clock starts, so total_ms leaves out the wait for it. The
    // library's own figure includes this statement.
    conn.execute("BEGIN IMMEDIATE");
    const auto start = std::chrono::steady_clock::now();
    body();
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // total_ms is already closed; the pause keeps the rollback out of the library's figure too.
    state.PauseTiming();
    conn.rollback();
    state.ResumeTiming();
  }
  g_mean_ms[name] = total_ms / static_cast<double>(state.iterations());
}

void BM_LinkWorkbookRecords(benchmark::State& state) {
  db::LedgerConnection& conn = link_ledger();
  std::int64_t linked = 0;
  in_rolled_back_transaction(state, conn, "link", [&] { linked = sync_service::_link_excel_records_to_eco(conn, kNow, std::string()); });
  state.counters["linked"] = static_cast<double>(linked);
}
// A fixed count skips the library's search for an iteration count, so pass and floor are both
// averaged over five runs.
BENCHMARK(BM_LinkWorkbookRecords)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LinkFloor_ReadRows(benchmark::State& state) {
  db::LedgerConnection& conn = link_ledger();
  in_rolled_back_transaction(state, conn, "link floor", [&] {
    // Both NULL and an empty id count as unlinked. The link pass is rolled back, so these rows are
    // the same whichever benchmark runs first.
    db::Rows records = conn.execute(
        "SELECT id, value_c, output_value_e, output_name_d, user_locked_fields, eco_formula_id, result_asset_id, "
        "output_wear, output_hash_name FROM furnace_records WHERE source = 'excel' AND (eco_furnace_id IS NULL OR "
        "eco_furnace_id = '') ORDER BY id DESC");
    db::Rows furnaces = conn.execute(
        "SELECT furnace_id, raw_json, output_name, output_hash_name, all_mat_price, output_ref_price, formula_id, "
        "result_asset_id, output_wear FROM raw_eco_furnaces WHERE furnace_state = '已完成' ORDER BY rowid");
    benchmark::DoNotOptimize(records.data());
    benchmark::DoNotOptimize(furnaces.data());
  });
}
BENCHMARK(BM_LinkFloor_ReadRows)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RefreshEcoRecords(benchmark::State& state) {
  RefreshSetup& s = refresh_setup();
  in_rolled_back_transaction(state, s.conn, "refresh", [&] {
    // One iteration covers all 10,000 furnaces in a single transaction, so the mean is for the
    // whole pass, not for one furnace.
    for (const auto& furnace : s.furnaces) {
      sync_service::_upsert_furnace_record_from_eco(s.conn, furnace, "auto", kNow, std::nullopt);
    }
  });
}
BENCHMARK(BM_RefreshEcoRecords)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RefreshFloor_LookUps(benchmark::State& state) {
  RefreshSetup& s = refresh_setup();
  in_rolled_back_transaction(state, s.conn, "refresh floor", [&] {
    std::size_t found = 0;
    s.conn.query_each("SELECT * FROM furnace_records WHERE eco_furnace_id = ?", s.ids,
                      [&](std::size_t, const db::Row* row) {
                        // The comparison adds 1 for a row and 0 for null, so ids without a record
                        // do not count.
                        found += row != nullptr;
                        return true;
                      });
    benchmark::DoNotOptimize(found);
  });
}
BENCHMARK(BM_RefreshFloor_LookUps)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Returns before any ledger is built, so there is nothing to remove.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%-10s %12s %12s %8s\n", "pass", "mean ms", "floor ms", "ratio");
  for (const char* pass : {"link", "refresh"}) {
    auto it = g_mean_ms.find(pass);
    auto floor = g_mean_ms.find(std::string(pass) + " floor");
    // With a benchmark filter, one half of a pair may not have run; that pass gets no line, as
    // there is no ratio to give.
    if (it == g_mean_ms.end() || floor == g_mean_ms.end()) continue;
    std::printf("%-10s %12.1f %12.1f %8.1f\n", pass, it->second, floor->second, it->second / floor->second);
  }
  // No file "x" is made; the name only serves to reach the scratch directory through its parent.
  std::filesystem::remove_all(std::filesystem::path(temp_path("x")).parent_path());
  return 0;
}
