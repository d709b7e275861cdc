// Normalizing contract-platform entries into rows, as one sync run does after its list fetches:
// a realistic mix of purchase orders (45 %), sell orders (40 %) and contract records (15 %), with
// camelCase and PascalCase spellings, nested firstItem objects, epoch and text times, foreign
// currencies and Chinese names. The entries are decoded before timing; the time covers the
// normalizers and the raw_json text of every entry.
//  - BM_NormalizeEntries/N: N entries; compare 10k and 100k for linearity (target: 100k < 1 s).
//    Counters: rows per second, resident memory once the decoded entries are built, and the
//    process's peak resident memory after the run (the difference is the rows themselves).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ledger_backend/clients/cs_contract/rows.h"

namespace {

using common::Json;

Json purchase_entry(int i) {
  Json e = Json::object();
  e[i % 3 == 0 ? "OrderId" : "orderId"] = i % 5 == 0 ? Json(std::to_string(900000 + i)) : Json(900000 + i);
  e["platform"] = i % 2 ? "BUFF" : "悠悠有品";
  if (i % 4 == 0) {
    e["firstItem"] = {{"goodsName", "AK-47 | 红线 (久经沙场)"},
                      {"marketHashName", "AK-47 | Redline (Field-Tested)"},
                      {"wear", 0.1834 + (i % 100) * 0.001},
                      {"assetId", std::to_string(31000000000LL + i)}};
  } else {
    e["displayGoodsName"] = "M4A1 消音型 | 印花集 (略有磨损)";
    e["marketHashName"] = "M4A1-S | Printstream (Minimal Wear)";
    e["floatValue"] = i % 7 == 0 ? Json("0.0712") : Json(0.0712 + (i % 50) * 0.0001);
    e["assetId"] = 31000000000LL + i;
  }
  e["price"] = i % 6 == 0 ? Json("12.50") : Json(12.5 + i % 90);
  if (i % 3 == 0) {
    e["createdAtTs"] = 1714557600000LL + i * 1000LL;
  } else {
    e["createTime"] = "2024-05-01 10:00:00";
  }
  e["status"] = i % 2 ? "已完成" : "交易中";
  e["buyerId"] = 77;
  e["remark"] = nullptr;
  e["tags"] = Json::array({"fast", "verified"});
  return e;
}

Json sell_entry(int i) {
  Json e = Json::object();
  e["dealId"] = 500000 + i;
  e["source"] = i % 3 ? "c5game" : "CSFLOAT";
  e["itemName"] = i % 5 ? "AWP | 二西莫夫 (战痕累累)" : "";
  e["name"] = "AWP | Asiimov";
  e["hashName"] = "AWP | Asiimov (Battle-Scarred)";
  if (i % 4 == 1) e["firstItem"] = {{"abrade", "0.6512"}, {"asset_id", 123456789 + i}};
  e["sellPrice"] = 320.0 + i % 40;
  if (i % 2) e["netPrice"] = 310.4 + i % 40;
  e[i % 2 ? "sellTs" : "soldAt"] = i % 2 ? Json(1714557600 + i) : Json("2024-05-02T08:00:00+08:00");
  e["status"] = "已完成";
  if (i % 3 == 0) e["currency"] = "usd";
  e["fee"] = 1.5;
  return e;
}

Json record_entry(int i) {
  Json e = Json::object();
  if (i % 10) e["recordId"] = 7000 + i;
  e["contractId"] = "C" + std::to_string(i / 3);
  e["contractName"] = "受限级 炼金 #" + std::to_string(i % 40);
  e["ecoFormulaId"] = i % 11;
  e["totalCost"] = "86.40";
  e["materials"] = Json::array();
  for (int m = 0; m < 10; ++m) e["materials"].push_back({{"name", "P250 | 沙丘之黄"}, {"price", 8.64}});
  e["actualOutputSkinName"] = "USP-S | 次时代 (崭新出厂)";
  e["estimatedSellPrice"] = 142.0;
  e["state"] = i % 2 ? "completed" : "pending";
  e["createdAt"] = "2024-05-03 21:00:00";
  return e;
}

struct Mix {
  std::vector<Json> purchases, sells, records;
};

Mix make_mix(int n) {
  Mix mix;
  for (int i = 0; i < n; ++i) {
    const int slot = i % 20;
    if (slot < 9) {
      mix.purchases.push_back(purchase_entry(i));
    } else if (slot < 17) {
      mix.sells.push_back(sell_entry(i));
    } else {
      mix.records.push_back(record_entry(i));
    }
  }
  return mix;
}

// Resident memory now, from /proc/self/statm.
double current_rss_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_NormalizeEntries(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Mix mix = make_mix(n);
  const double input_rss = current_rss_mib();
  for (auto _ : state) {
    std::vector<cs_contract::PurchaseOrderRow> purchases;
    std::vector<cs_contract::SellOrderRow> sells;
    std::vector<cs_contract::ContractRecordRow> records;
    purchases.reserve(mix.purchases.size());
    sells.reserve(mix.sells.size());
    records.reserve(mix.records.size());
    for (const Json& e : mix.purchases) purchases.push_back(cs_contract::normalize_purchase_order(e));
    for (const Json& e : mix.sells) sells.push_back(cs_contract::normalize_sell_order(e));
    std::int64_t index = 0;
    for (const Json& e : mix.records) records.push_back(cs_contract::normalize_contract_record(e, index++));
    benchmark::DoNotOptimize(purchases.data());
    benchmark::DoNotOptimize(sells.data());
    benchmark::DoNotOptimize(records.data());
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["input_rss_MiB"] = input_rss;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_NormalizeEntries)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
