// ECO order entries normalized into rows: a realistic mix of seller-feed sales and material
// transfers and buyer-feed orders, as the ECO client's order feeds hand them over page by page.
// Run by hand: build/eco_rows_bench [--benchmark_filter=/100000]
// Counters: rows made per second, the memory the rows hold (malloc's in-use delta while they are
// alive) and the peak-RSS growth of the first normalization pass of the run (run one size per
// process for a clean figure).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ledger_backend/clients/eco_furnace/order_rows.h"
#include "ledger_backend/common/json.h"

namespace {

using common::Json;

struct Entry {
  bool buyer_feed;
  Json row;
};

// Page rows shaped like SellerOrderList and BuyerOrderList rows: Chinese names, one asset, amounts
// as texts or numbers, full or year-less times and the usual status labels.
std::vector<Entry> generated_entries(std::size_t n) {
  std::mt19937 rng(7);
  auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<unsigned>(k)); };
  const char* seller_status[] = {"等待发货", "交易成功", "交易取消", "已完成", "交易保护", "待发报价"};
  const char* buyer_status[] = {"待收货", "已发货", "交易成功", "已取消", "未知状态(30)", "待确认"};
  const char* names[] = {"AK-47 | 红线 (久经沙场)", "M4A1 消音型 | 毁灭者 2000 (略有磨损)", "AWP | 二西莫夫 (战痕累累)",
                         "P250 | 沙丘之黄 (崭新出厂)", "格洛克 18 型 | 水灵 (久经沙场)"};
  const char* hashes[] = {"AK-47 | Redline (Field-Tested)", "M4A1-S | Nitro (Minimal Wear)",
                          "AWP | Asiimov (Battle-Scarred)", "P250 | Sand Dune (Factory New)",
                          "Glock-18 | Water Elemental (Field-Tested)"};
  std::vector<Entry> entries;
  entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    int kind = pick(10);  // 0-4 sale, 5-6 material transfer, 7-9 buyer order
    bool buyer = kind >= 7;
    int item = pick(5);
    char when[32];
    if (pick(8) == 0) {
      std::snprintf(when, sizeof when, "%02d-%02d %02d:%02d:%02d", 1 + pick(12), 1 + pick(28), pick(24), pick(60),
                    pick(60));
    } else {
      std::snprintf(when, sizeof when, "2024-%02d-%02d %02d:%02d:%02d", 1 + pick(12), 1 + pick(28), pick(24), pick(60),
                    pick(60));
    }
    Json row = Json::object();
    row["OrderNum"] = "E" + std::to_string(202400000000 + i);
    row["TradeTypeCode"] = kind == 5 || kind == 6 ? 10 : 1;
    row["TradeType"] = kind == 5 || kind == 6 ? "合炉赠送" : "普通交易";
    row["GoodsName"] = names[item];
    if (pick(2)) row["HashName"] = hashes[item];
    row["PaintWear"] = pick(3) ? Json(pick(100000) / 100000.0) : Json(0);
    if (pick(2)) {
      row["OrderAmount"] = std::to_string(pick(100000) / 100) + "." + std::to_string(pick(100));
    } else {
      row["Price"] = pick(100000) / 100.0;
    }
    row["OrderStateCode"] = buyer ? Json(pick(7)) : Json(pick(4) == 0 ? 3 : 1 + pick(2));
    row["OrderStatus"] = buyer ? buyer_status[pick(6)] : seller_status[pick(6)];
    row["CreateOrderTime"] = when;
    row["UpdateTime"] = when;
    Json asset = Json::object();
    asset["AssetId"] = std::to_string(30000000000ULL + i * 7);
    asset["Name"] = names[item];
    asset["HashName"] = hashes[item];
    asset["PaintWear"] = pick(100000) / 100000.0;
    asset["Icon"] = "https://img.example/icon/" + std::to_string(item) + ".png";
    row["Assets"] = Json::array({std::move(asset)});
    row["BuyerSteamId"] = "7656119" + std::to_string(8000000000ULL + i);
    entries.push_back({buyer, std::move(row)});
  }
  return entries;
}

struct Rows {
  std::vector<eco_furnace::SellOrderRow> sales;
  std::vector<eco_furnace::EcoMaterialRow> materials;
  std::vector<eco_furnace::EcoBuyerOrderRow> buys;
  std::size_t count() const { return sales.size() + materials.size() + buys.size(); }
};

// What the two feeds do with their page rows.
Rows normalize_all(const std::vector<Entry>& entries) {
  Rows rows;
  for (const Entry& e : entries) {
    if (e.buyer_feed) {
      if (auto row = eco_furnace::normalize_eco_buyer_order(e.row)) rows.buys.push_back(std::move(*row));
    } else if (auto sale = eco_furnace::normalize_eco_seller_order(e.row)) {
      rows.sales.push_back(std::move(*sale));
    } else if (auto material = eco_furnace::normalize_eco_material_order(e.row)) {
      rows.materials.push_back(std::move(*material));
    }
  }
  return rows;
}

long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_NormalizeEcoOrders(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::vector<Entry> entries = generated_entries(n);

  // One untimed pass for the memory figures, with its rows alive while they are measured. The
  // runner calls this function more than once per size; only its first call sees a fresh peak.
  static std::map<std::size_t, std::pair<double, double>> memory;  // size -> held MiB, RSS growth MiB
  std::size_t made = 0;
  {
    long rss_before = max_rss_kib();
    struct mallinfo2 heap_before = ::mallinfo2();
    Rows rows = normalize_all(entries);
    made = rows.count();
    struct mallinfo2 heap_after = ::mallinfo2();
    double held =
        static_cast<double>((heap_after.uordblks + heap_after.hblkhd) - (heap_before.uordblks + heap_before.hblkhd)) /
        1048576.0;
    memory.try_emplace(n, held, static_cast<double>(max_rss_kib() - rss_before) / 1024.0);
  }
  state.counters["rows_held_MiB"] = memory[n].first;
  state.counters["peak_rss_delta_MiB"] = memory[n].second;

  for (auto _ : state) {
    Rows rows = normalize_all(entries);
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(made);
  state.counters["entries_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_NormalizeEcoOrders)->Arg(100000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
