// Classification and recipe ranking over a large ledger: 100,000 furnaces with 1,000,000 material
// slots, once with the shipped catalogue (shipped_catalogue:1) and once with a 20,000-skin one
// (shipped_catalogue:0). Reports time per call and the peak memory the call adds
// (highest sampled resident set above the resident set before the call).
//
// The buckets of every furnace are worked out once per state of the ledger and shared while it
// is unchanged (recipe_engine::current_furnace_buckets). "cold" calls find the ledger changed (a
// write through the same connection before each call) and pay that pass; the others find it
// shared and only look their records up.
//
// Run by hand: ./recipe_ranking_bench 2>/dev/null  (the mixed furnaces log warnings on stderr)

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/db/seed.h"
#include "ledger_backend/recipe_engine/catalog.h"
#include "ledger_backend/recipe_engine/classify.h"
#include "ledger_backend/recipe_engine/names.h"
#include "ledger_backend/recipe_engine/ranking.h"
#include "ledger_fixture.h"

namespace {

constexpr int COLLECTIONS = 200;
constexpr int SKINS = 20000;
constexpr int FURNACES = 100000;
constexpr int SLOTS_PER_FURNACE = 10;
constexpr std::array<const char*, 5> WEARS = {"Factory New", "Minimal Wear", "Field-Tested", "Well-Worn",
                                              "Battle-Scarred"};

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

// Samples the resident set every millisecond on its own thread while alive; added_mib() is the
// highest reading above the resident set at construction.
class RssSampler {
 public:
  // Returns freed heap to the system first, so that memory kept from an earlier call does not
  // hide this call's growth.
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

std::string skin_name(int i) { return "Weapon" + std::to_string(i % 37) + " | Skin " + std::to_string(i); }

struct BigLedger {
  std::filesystem::path dir;
  std::unique_ptr<db::LedgerConnection> conn;
  std::vector<common::Json> records;

  // With `shipped`, the ledger holds the shipped catalogue and prices (1,417 skins) and its slots
  // follow 400 recipes of it; otherwise the 20,000-skin catalogue below, where some 160,000
  // distinct pairs of names come back, as the worst case for the classification's name cache.
  explicit BigLedger(bool shipped) {
    dir = std::filesystem::temp_directory_path() /
          ("recipe-bench-" + std::to_string(::getpid()) + (shipped ? "-shipped" : "-stress"));
    std::filesystem::create_directories(dir / "no-seeds");
    db::_set_seed_data_dir_for_testing(shipped ? std::filesystem::path() : dir / "no-seeds");
    conn = std::make_unique<db::LedgerConnection>(db::init_db((dir / "ledger.db").string()));
    db::_set_seed_data_dir_for_testing({});
    shipped ? build_shipped() : build();
  }
  ~BigLedger() {
    conn.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void build() {
    std::mt19937 rng(7);
    // Skin i lies in collection i % COLLECTIONS with rarity (i / COLLECTIONS) % 6.
    std::vector<db::Params> skins, prices;
    for (int i = 0; i < SKINS; ++i) {
      std::string en = skin_name(i);
      std::string collection = "系列" + std::to_string(i % COLLECTIONS) + " 收藏品";
      std::string rarity(recipe_engine::RARITY_ORDER[(i / COLLECTIONS) % 6]);
      skins.push_back({en, "武器" + std::to_string(i), collection, rarity});
      for (int w = 0; w < 5; ++w) {
        if ((i + w) % 7 == 0) continue;  // some wears without price
        prices.push_back({en, WEARS[w], 1.0 + (i % 997) * 0.37 + w});
        if (i % 2 == 0) prices.push_back({"StatTrak™ " + en, WEARS[w], 3.0 + (i % 991) * 0.41 + w});
      }
    }
    conn->execute("BEGIN");
    conn->execute_many("INSERT INTO skin_collections2(en_name, zh_name, collection_name, rarity_name) VALUES (?, ?, ?, ?)",
                       skins);
    conn->execute_many("INSERT INTO skin_price(en_name, wear, price_usd) VALUES (?, ?, ?)", prices);

    std::vector<db::Params> furnaces, slots;
    std::uniform_int_distribution<int> pick(0, 1 << 30);
    for (int f = 1; f <= FURNACES; ++f) {
      furnaces.push_back({f, "2025-01", "r"});
      const int rarity = pick(rng) % 5;
      const bool stattrak = pick(rng) % 4 == 0;
      const int first_collection = pick(rng) % COLLECTIONS;
      const int collections = 1 + pick(rng) % 2;
      for (int s = 0; s < SLOTS_PER_FURNACE; ++s) {
        const int collection = (first_collection + (s % collections)) % COLLECTIONS;
        const int per_tier = SKINS / COLLECTIONS / 6;  // skins of one rarity in one collection
        const int skin = collection + COLLECTIONS * (rarity + 6 * (pick(rng) % per_tier));
        std::string hash = (stattrak ? "StatTrak™ " : "") + skin_name(skin) + " (" + WEARS[pick(rng) % 5] + ")";
        if (f % 100 == 0 && s == 3) hash = "Unknown skin " + std::to_string(f);  // 1% mixed
        std::string item = "武器" + std::to_string(skin) + " (久经沙场)";
        slots.push_back({f, SLOTS_PER_FURNACE - s, hash, item, "matched"});
      }
      records.push_back(enriched(f, pick(rng)));
    }
    conn->execute_many("INSERT INTO furnace_records(id, period_name, recipe_name) VALUES (?, ?, ?)", furnaces);
    conn->execute_many(
        "INSERT INTO furnace_materials(furnace_record_id, slot_index, hash_name, item_name, match_status) "
        "VALUES (?, ?, ?, ?, ?)",
        slots);
    conn->commit();
    // A live ledger's write-ahead log is small; start the reads from a checkpointed file.
    conn->execute("PRAGMA wal_checkpoint(TRUNCATE)");
    ::malloc_trim(0);  // hand the set-up's buffers back so the readings show the calls alone
  }

  void build_shipped() {
    std::mt19937 rng(7);
    std::vector<db::Params> furnaces;
    for (int f = 1; f <= FURNACES; ++f) {
      furnaces.push_back({f, "2025-01", "r"});
      records.push_back(enriched(f, static_cast<int>(rng() >> 2)));
    }
    conn->execute("BEGIN");
    conn->execute_many("INSERT INTO furnace_records(id, period_name, recipe_name) VALUES (?, ?, ?)", furnaces);
    bench_support::generate_slots(*conn, FURNACES, FURNACES * SLOTS_PER_FURNACE, false);
    conn->commit();
    conn->execute("PRAGMA wal_checkpoint(TRUNCATE)");
    ::malloc_trim(0);
  }

  // An enriched record of realistic width (about 40 keys).
  static common::Json enriched(int id, int seed) {
    const double cost = 50.0 + seed % 500;
    const double value = cost * (0.8 + (seed % 50) / 100.0);
    const bool pending = seed % 5 == 0;
    common::Json r = {{"id", id},
                      {"period_name", "2025-01"},
                      {"recipe_name", "配方"},
                      {"mode", "sell"},
                      {"self_ratio", 1.0},
                      {"cost_b", cost},
                      {"value_c", value},
                      {"output_name_d", "AK-47 | 红线"},
                      {"output_value_e", value * 1.1},
                      {"output_sold_f", value},
                      {"fee_rate", 10.0},
                      {"fee_mode", "rate"},
                      {"furnace_fee_g", 2.5},
                      {"extra_adjust", 0.0},
                      {"sale_status", pending ? "pending_sale" : "settled"},
                      {"cd_label", ""},
                      {"note", "备注"},
                      {"source", "eco"},
                      {"eco_furnace_id", "ECO" + std::to_string(id)},
                      {"output_wear", "Field-Tested"},
                      {"output_hash_name", "AK-47 | Redline (Field-Tested)"},
                      {"user_locked_fields", "[]"},
                      {"occurred_at", "2025-01-02 03:04:05"},
                      {"created_at", "2025-01-02 03:04:05"},
                      {"updated_at", "2025-01-02 03:04:05"},
                      {"hit_status", seed % 3 == 0 ? "炸炉" : "出货"},
                      {"computed_fee_g", 2.5},
                      {"settlement_excel_raw", value - cost},
                      {"realized_profit", pending ? 0.0 : value - cost},
                      {"unrealized_est_profit", pending ? value * 1.05 - cost : 0.0},
                      {"is_non_standard_fee", false},
                      {"needs_note", false},
                      {"markup_cb", value - cost},
                      {"true_profit", value - cost},
                      {"excel_profit", value - cost},
                      {"roi", 0.1},
                      {"locked_fields", common::Json::array()}};
    return r;
  }
};

BigLedger& ledger(bool shipped = false) {
  if (shipped) {
    static BigLedger instance(true);
    return instance;
  }
  static BigLedger instance(false);
  return instance;
}

void BM_LoadFurnaceMaterialsMap(benchmark::State& state) {
  BigLedger& big = ledger();
  for (auto _ : state) {
    auto slots = recipe_engine::_load_furnace_materials_map(*big.conn);
    benchmark::DoNotOptimize(slots.size());
  }
}
BENCHMARK(BM_LoadFurnaceMaterialsMap)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadSkinCatalogAndPrices(benchmark::State& state) {
  BigLedger& big = ledger();
  for (auto _ : state) {
    auto catalog = recipe_engine::_load_skin_catalog(*big.conn);
    auto prices = recipe_engine::_load_price_map(*big.conn);
    benchmark::DoNotOptimize(catalog.by_en.size() + prices.size());
  }
}
BENCHMARK(BM_LoadSkinCatalogAndPrices)->Unit(benchmark::kMillisecond)->Iterations(3);

// Changes the ledger through the benchmark's own connection, so that the next call loads afresh.
void touch(BigLedger& big) {
  big.conn->execute("UPDATE app_settings SET value = value WHERE key = 'est_sell_fee_rate'");
  big.conn->commit();
}

// Times `call` once per iteration and reports the most memory one call added. The sampler's start
// (it trims the heap), its reading and, for a cold call, the change of the ledger before it are
// not part of the time.
enum class Start { Cold, Shared };
template <typename Call>
void measure(benchmark::State& state, BigLedger& big, Start start, Call call) {
  double peak_mib = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    if (start == Start::Cold) touch(big);
    RssSampler sampler;
    state.ResumeTiming();
    call();
    state.PauseTiming();
    peak_mib = std::max(peak_mib, sampler.added_mib());
    state.ResumeTiming();
  }
  state.counters["peak_added_MiB"] = peak_mib;
}

void classify(benchmark::State& state, Start start) {
  BigLedger& big = ledger(state.range(0) != 0);
  recipe_engine::classify_furnaces(*big.conn, big.records);  // the shared pass, before timing
  measure(state, big, start, [&] {
    auto result = recipe_engine::classify_furnaces(*big.conn, big.records);
    benchmark::DoNotOptimize(result.groups.size());
  });
  state.counters["furnaces"] = FURNACES;
}

void rank(benchmark::State& state, Start start) {
  BigLedger& big = ledger(state.range(0) != 0);
  recipe_engine::build_recipe_ranking_v2(*big.conn, big.records);  // the shared pass, before timing
  std::size_t entries = 0;
  measure(state, big, start, [&] {
    auto [ranking, meta] = recipe_engine::build_recipe_ranking_v2(*big.conn, big.records);
    entries = ranking.size();
    benchmark::DoNotOptimize(meta);
  });
  state.counters["entries"] = static_cast<double>(entries);
}

void BM_LoadFurnaceBuckets(benchmark::State& state) {
  BigLedger& big = ledger(state.range(0) != 0);
  measure(state, big, Start::Shared, [&] {
    auto buckets = recipe_engine::FurnaceBuckets::load(*big.conn);
    benchmark::DoNotOptimize(buckets->buckets().size());
  });
}
void BM_ClassifyFurnacesCold(benchmark::State& state) { classify(state, Start::Cold); }
void BM_BuildRecipeRankingV2Cold(benchmark::State& state) { rank(state, Start::Cold); }
void BM_ClassifyFurnaces(benchmark::State& state) { classify(state, Start::Shared); }
void BM_BuildRecipeRankingV2(benchmark::State& state) { rank(state, Start::Shared); }

// Each runs with the shipped catalogue (1) and the 20,000-skin one (0).
BENCHMARK(BM_LoadFurnaceBuckets)->ArgName("shipped_catalogue")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ClassifyFurnacesCold)->ArgName("shipped_catalogue")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BuildRecipeRankingV2Cold)->ArgName("shipped_catalogue")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ClassifyFurnaces)->ArgName("shipped_catalogue")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BuildRecipeRankingV2)->ArgName("shipped_catalogue")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
