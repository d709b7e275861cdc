// Reference-price refresh of a 30,000-price dataset: time from the call to the committed write.
//  - BM_RefreshFromDecodedDataset: the dataset handed over already decoded (parse, upsert,
//    supplement, titles, status).
//  - BM_RefreshOverLocalHttps: the whole road through the real HTTPS client against a loopback
//    TLS server serving the gzip fixture (download, inflate, JSON, parse, write).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <string>

#include "support/gzip.h"
#include "support/tls_test_server.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/recipe_engine/mirrors.h"
#include "ledger_backend/recipe_engine/price_refresh.h"

namespace {

// The literal 5 in the generator's loop and in both "prices" counters must stay in step with the
// wear list.
constexpr int kSkins = 6000;  // x 5 wears = 30,000 prices

// Builds the JSON text both benchmarks start from; it is the same on each call, so runs compare.
std::string dataset_text() {
  static const char* wears[] = {"Factory New", "Minimal Wear", "Field-Tested", "Well-Worn", "Battle-Scarred"};
  std::string out = R"J({"metadata":{"currency":"USD"},"prices":{)J";
  for (int i = 0; i < kSkins; ++i) {
    for (int w = 0; w < 5; ++w) {
      if (i || w) out += ',';
      out += "\"Weapon " + std::to_string(i) + " | Finish " + std::to_string(i % 97) + " (" + wears[w] + ")\":";
      // Odd i + w gives a bare number, even an object, so the parser meets both shapes: i=0, w=0
      // writes {"price":250} and i=0, w=1 writes 101.
      out += (i + w) % 2 ? std::to_string(100 + i * 7 + w) : "{\"price\":" + std::to_string(250 + i + w) + "}";
    }
  }
  return out + "}}";
}

using test_support::gzip;

// Declare it before any connection to its ledger: locals are destroyed in reverse, so the
// connection closes before the directory is removed.
struct Scratch {
  std::filesystem::path dir;
  std::string db_path;
  Scratch() {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/price_refresh_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    db_path = (dir / "ledger.db").string();
    db::init_db(db_path).close();
  }
  ~Scratch() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_RefreshFromDecodedDataset(benchmark::State& state) {
  Scratch scratch;
  // Parsed once, outside the timed loop; the lambda below still returns a copy on each call, and
  // that copy is timed.
  const common::Json document = common::parse_json(dataset_text());
  auto conn = db::get_connection(scratch.db_path);
  for (auto _ : state) {
    auto result = recipe_engine::refresh_recipe_meta(
        conn, std::nullopt, 20.0, std::nullopt, [&](const std::string&, double) { return document; });
    benchmark::DoNotOptimize(result);
  }
  state.counters["prices"] = kSkins * 5;
}
BENCHMARK(BM_RefreshFromDecodedDataset)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefreshOverLocalHttps(benchmark::State& state) {
  Scratch scratch;
  std::vector<std::string> hosts;
  for (auto h : recipe_engine::ALLOWED_RECIPE_META_HOSTS) hosts.emplace_back(h);
  test_support::TestPki pki(hosts, "Bench CA");
  pki.write_ca_pem((scratch.dir / "ca.pem").string());
  const std::string body = gzip(dataset_text());
  // The handler holds body by reference, so body is declared first and outlives the server.
  test_support::TlsTestServer server(pki, [&](const test_support::Request&) {
    return test_support::http_reply(200, body, {"Content-Encoding: gzip"});
  });
  const net::TestRoute route = server.route((scratch.dir / "ca.pem").string());
  auto conn = db::get_connection(scratch.db_path);
  for (auto _ : state) {
    // A null fetcher with a route replaces the lambda used above.
    auto result = recipe_engine::refresh_recipe_meta(conn, std::nullopt, 20.0, std::nullopt, nullptr, route);
    benchmark::DoNotOptimize(result);
  }
  state.counters["prices"] = kSkins * 5;
  state.counters["gzip_bytes"] = static_cast<double>(body.size());
}
// Wall-clock time includes waiting on the socket, which the benchmark thread's CPU time would
// miss.
BENCHMARK(BM_RefreshOverLocalHttps)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
