// ECO open-platform crypto: key-pair generation and request signing, each next to OpenSSL's own
// equivalent as its floor (OpenSSL's RSA key generation; one SHA256withRSA signature with a key
// already loaded). Our signing reads the key text anew for every request, as the client does.
//
// Targets: key generation under 1 s (median of 10), signing above 1,000 signatures per second.
// Run by hand: ./eco_crypto_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ledger_backend/clients/eco_furnace/rsa_keys.h"
#include "ledger_backend/clients/eco_furnace/signing.h"
#include "ledger_backend/common/json.h"

namespace {

using common::Json;

constexpr int kRequests = 64;

// Generated on the first call and then shared, so our signing and the OpenSSL floor use the same
// key. Callers fetch it before their timed loop, which keeps the slow generation out of the
// signing figures.
const eco_furnace::EcoKeyPair& key_pair() {
  static const eco_furnace::EcoKeyPair pair = eco_furnace::generate_rsa_keypair();
  return pair;
}

// Business parameters of the calls a sync run makes: order-history pages over date windows and
// furnace-list pages, each already carrying PartnerId and Timestamp.
const std::vector<Json>& requests() {
  static const std::vector<Json> all = [] {
    std::vector<Json> out;
    for (int i = 0; i < kRequests; ++i) {
      Json p = Json::object();
      // Even entries are the date-window pages and odd ones the furnace lists. The month is 1 + i
      // % 9, so it stays a single digit behind the literal "0": i = 8 gives 09 and i = 9 starts
      // again at 01.
      if (i % 2 == 0) {
        p["StartTime"] = "2024-0" + std::to_string(1 + i % 9) + "-01 00:00:00";
        p["EndTime"] = "2024-0" + std::to_string(1 + i % 9) + "-30 23:59:59";
        p["PageIndex"] = 1 + i / 2;
        p["PageSize"] = 100;
      } else {
        p["PageIndex"] = 1 + i / 2;
        p["PageSize"] = 20;
        p["GameId"] = 730;
        // A nested object with non-ASCII text, so half of the messages exercise more than flat
        // scalar values.
        p["Filter"] = Json{{"State", "400"}, {"Keyword", "AK-47 | 红线"}};
      }
      p["PartnerId"] = "4f9c2e7a1b";
      // The timestamp differs for every entry, so no two requests carry identical parameters.
      p["Timestamp"] = std::to_string(1717171717 + i);
      out.push_back(std::move(p));
    }
    return out;
  }();
  return all;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Returns a borrowed pointer: the static owns the key until exit and callers must not free it. The
// key text is parsed once, on the first call, which leaves that cost out of the floor.
EVP_PKEY* loaded_key() {
  static std::unique_ptr<EVP_PKEY, PkeyFree> key = [] {
    auto numbers = eco_furnace::_read_rsa_private_numbers(key_pair().private_key);
    // release() hands ownership from the returned holder to the one with our own deleter, so the
    // key is freed exactly once.
    return std::unique_ptr<EVP_PKEY, PkeyFree>(eco_furnace::_rsa_private_pkey(numbers).release());
  }();
  return key.get();
}

std::string openssl_sign(EVP_PKEY* key, const std::string& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // EVP_PKEY_get_size is the largest signature the key can give, 256 bytes for a 2048-bit RSA key.
  // len goes in as the buffer's capacity and comes back as the length written; an RSA signature
  // fills the whole buffer, so it needs no trimming.
  std::string sig(static_cast<std::size_t>(EVP_PKEY_get_size(key)), '\0');
  std::size_t len = sig.size();
  // A new context serves each signature, so its set-up counts towards the floor. No padding is
  // chosen, which for RSA means OpenSSL's default, PKCS#1 v1.5. Both calls return 1 on success,
  // and a failed init skips the signing.
  if (EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("OpenSSL signing failed");
  }
  return sig;
}

void openssl_keygen() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) throw std::runtime_error("EVP_RSA_gen failed");
  EVP_PKEY_free(key);
}

void BM_GenerateRsaKeypair(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(eco_furnace::generate_rsa_keypair(2048));
}

void BM_OpenSslKeygenFloor(benchmark::State& state) {
  for (auto _ : state) openssl_keygen();
}

void BM_SignEcoParams(benchmark::State& state) {
  const std::string& key = key_pair().private_key;
  std::size_t i = 0;
  // i runs on across iterations and wraps at kRequests, so the 64 requests are signed in turn. The
  // key goes in as text each time.
  for (auto _ : state) benchmark::DoNotOptimize(eco_furnace::sign_eco_params(requests()[i++ % kRequests], key));
  state.SetItemsProcessed(state.iterations());
}

void BM_BuildOpenapiRequest(benchmark::State& state) {
  const std::string& key = key_pair().private_key;
  std::size_t i = 0;
  for (auto _ : state) {
    // The time argument is a constant rather than the clock, so each round over the requests
    // repeats the same inputs.
    benchmark::DoNotOptimize(eco_furnace::build_openapi_request(
        "https://openapi.example", "/Api/open/order/SellerOrderList", requests()[i++ % kRequests], "4f9c2e7a1b",
        key, 1717171717));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OpenSslSignFloor(benchmark::State& state) {
  std::vector<std::string> messages;
  // The messages are built before the loop, leaving only the signature in the floor. They come
  // from the same requests in the same order as in BM_SignEcoParams.
  for (const Json& p : requests()) messages.push_back(eco_furnace::build_eco_sign_message(p));
  EVP_PKEY* key = loaded_key();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(openssl_sign(key, messages[i++ % kRequests]));
  state.SetItemsProcessed(state.iterations());
}

void BM_BuildEcoSignMessage(benchmark::State& state) {
  std::size_t i = 0;
  // Times the text building that the floor leaves out, to show how much it could add to a
  // signature.
  for (auto _ : state) benchmark::DoNotOptimize(eco_furnace::build_eco_sign_message(requests()[i++ % kRequests]));
  state.SetItemsProcessed(state.iterations());
}

// The search for primes is random, so single key generations vary widely. Each repetition
// therefore makes one key, and only the aggregates over ten are reported.
BENCHMARK(BM_GenerateRsaKeypair)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(10)->ReportAggregatesOnly();
BENCHMARK(BM_OpenSslKeygenFloor)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(10)->ReportAggregatesOnly();
BENCHMARK(BM_SignEcoParams)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_BuildOpenapiRequest)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_OpenSslSignFloor)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_BuildEcoSignMessage)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

double seconds_of(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median_seconds(const std::function<void()>& work, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(seconds_of(work));
  std::sort(times.begin(), times.end());
  // Averages the two middle values, which are the same one when the count is odd: 10 runs use
  // indexes 4 and 5, 11 runs use 5 twice. runs must be at least 1, since an empty vector has no
  // middle.
  return (times[(times.size() - 1) / 2] + times[times.size() / 2]) / 2;
}

// Calls per second of `work` over about one second.
double rate_of(const std::function<void(std::size_t)>& work) {
  std::size_t calls = 0;
  auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  while (elapsed < 1.0) {
    // Batches of 50 keep clock reads from weighing on short calls. The last batch may overshoot
    // the second, so the rate divides by the time really elapsed: at 1 ms a call, it stops after
    // about 1,000 calls. work gets a running index and has to wrap it itself.
    for (int k = 0; k < 50; ++k) work(calls++);
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  return static_cast<double>(calls) / elapsed;
}

}  // namespace

// Runs the registered benchmarks first, then measures the target table separately with the helpers
// above. A benchmark filter narrows only the first part; the table is always computed.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  // The figures against their targets and floors, each pair measured back to back.
  const std::string& key = key_pair().private_key;
  // Loading the key and building the messages here also fills the shared statics, so none of that
  // one-time work falls inside the measurements below.
  EVP_PKEY* loaded = loaded_key();
  std::vector<std::string> messages;
  for (const Json& p : requests()) messages.push_back(eco_furnace::build_eco_sign_message(p));

  double ours_gen = median_seconds([] { eco_furnace::generate_rsa_keypair(2048); }, 10);
  double floor_gen = median_seconds(openssl_keygen, 10);
  double ours_sign = rate_of([&](std::size_t i) { eco_furnace::sign_eco_params(requests()[i % kRequests], key); });
  double floor_sign = rate_of([&](std::size_t i) { openssl_sign(loaded, messages[i % kRequests]); });

  std::printf("\n%-34s %12s %12s %8s %10s\n", "figure", "ours", "floor", "x floor", "target");
  // Times are in seconds, so they are scaled to milliseconds for print while the target compares
  // the raw value with 1.0.
  std::printf("%-34s %12.1f %12.1f %8.2f %10s\n", "key generation, median of 10 (ms)", ours_gen * 1000,
              floor_gen * 1000, ours_gen / floor_gen, ours_gen < 1.0 ? "met" : "MISSED");
  // These are rates, so the ratio is turned round, floor over ours, to keep "x floor" meaning how
  // many times slower we are: 1,500 against 3,000 signatures per second prints 2.00.
  std::printf("%-34s %12.0f %12.0f %8.2f %10s\n", "signatures per second", ours_sign, floor_sign,
              floor_sign / ours_sign, ours_sign > 1000 ? "met" : "MISSED");
  benchmark::Shutdown();
  return 0;
}
