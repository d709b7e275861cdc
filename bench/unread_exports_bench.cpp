// Health latency on a live server (loopback, port 0, generated ledger of 60,000 records) while
// twelve clients, more than there are workers, ask for the CSV export and never read it. Run by
// hand:
//   build/unread_exports_bench [--records=N] [benchmark flags]
//
// Health_WhileExportsUnread/<held bound in KiB>: first measures health alone (the floor), then
// sends the twelve exports and measures health again while they lie unread: the first answer's
// latency (first_ms, how long a request waits behind the exports; one export read alone,
// one_export_ms, is what making them costs a worker), then the median and 99th percentile of the
// rest against the floor's (ratio_median, ratio_p99). Either way no worker waits for a reader:
// with the default bound the unread answers wait in the serve loop; with a bound of 0 the
// exports beyond those being built wait for room before they are built, and health is served
// beside them all the same.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ledger_backend/server/http_server.h"
#include "ledger_fixture.h"
#include "loopback_client.h"

namespace {

using server_test::connect_loopback;

using Clock = std::chrono::steady_clock;

int g_records = 60000;
constexpr int SILENT_CLIENTS = 12;
constexpr int SAMPLES = 300;
// What the kernel takes for a client that does not read stays far below one export.
constexpr int TINY_RECEIVE_BUFFER = 4096;

// The generated ledger, once per run, in a scratch directory removed at exit.
class BenchLedger {
 public:
  BenchLedger() {
    root_ = std::filesystem::temp_directory_path() / ("quenlo-unread-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "data");
    std::fprintf(stderr, "generating %d records ...\n", g_records);
    bench_support::generate_ledger(file("data/ledger.db"), g_records);
  }
  ~BenchLedger() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  std::string file(const std::string& name) const { return (root_ / name).string(); }

 private:
  std::filesystem::path root_;
};

const BenchLedger& ledger() {
  static BenchLedger instance;
  return instance;
}

// A server over the ledger for one benchmark, holding at most `held_bytes` of unread answers.
class BenchServer {
 public:
  explicit BenchServer(std::size_t held_bytes) {
    server::ServerOptions options = server::module_defaults();
    options.host = "127.0.0.1";
    options.port = 0;
    options.db_path = ledger().file("data/ledger.db");
    options.secrets_path = ledger().file("data/secrets.json");
    options.excel_path = ledger().file("missing.xlsx");
    options.web_dir = ledger().file("web");
    server_ = server::create_server(options);
    server_->max_held_answer_bytes = held_bytes;
    loop_ = std::thread([s = server_] { s->serve_forever(); });
  }
  ~BenchServer() {
    server_->shutdown();
    loop_.join();
    server_->server_close();
  }
  int port() const { return server_->server_port; }

 private:
  std::shared_ptr<server::LedgerHTTPServer> server_;
  std::thread loop_;
};

void send_request(int fd, const char* target) {
  std::string text = std::string("GET ") + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("send failed");
  }
}

// One request on a fresh connection, read to its end, in microseconds; throws unless 200.
double timed_micros(int port, const char* target, std::size_t* answer_bytes = nullptr) {
  const auto start = Clock::now();
  int fd = connect_loopback(port);
  std::string answer;
  try {
    send_request(fd, target);
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  if (answer.compare(0, 12, "HTTP/1.0 200") != 0) {
    throw std::runtime_error(std::string(target) + ": " + answer.substr(0, 200));
  }
  if (answer_bytes != nullptr) *answer_bytes = answer.size();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double timed_health_micros(int port) { return timed_micros(port, "/api/health"); }

double percentile(std::vector<double> values, double share) {
  auto at = values.begin() + static_cast<std::ptrdiff_t>(share * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

void Health_WhileExportsUnread(benchmark::State& state) {
  BenchServer bench(static_cast<std::size_t>(state.range(0)) * 1024);
  const int port = bench.port();
  for (auto _ : state) {
    std::vector<int> silent;
    try {
      for (int i = 0; i < SAMPLES; ++i) timed_health_micros(port);  // warm every worker
      std::vector<double> idle;
      for (int i = 0; i < SAMPLES; ++i) idle.push_back(timed_health_micros(port));
      // What the first health answer below cannot beat: the workers are busy making exports.
      std::size_t export_bytes = 0;
      const double one_export = timed_micros(port, "/api/export/csv", &export_bytes);

      for (int i = 0; i < SILENT_CLIENTS; ++i) {
        silent.push_back(connect_loopback(port, TINY_RECEIVE_BUFFER));
        send_request(silent.back(), "/api/export/csv");
      }
      const double first = timed_health_micros(port);
      std::vector<double> loaded;
      for (int i = 0; i < SAMPLES; ++i) loaded.push_back(timed_health_micros(port));

      state.counters["idle_median_us"] = percentile(idle, 0.5);
      state.counters["one_export_ms"] = one_export / 1000;
      state.counters["export_mib"] = static_cast<double>(export_bytes) / (1 << 20);
      state.counters["first_ms"] = first / 1000;
      state.counters["median_us"] = percentile(loaded, 0.5);
      state.counters["p99_us"] = percentile(loaded, 0.99);
      state.counters["ratio_median"] = percentile(loaded, 0.5) / percentile(idle, 0.5);
      state.counters["ratio_p99"] = percentile(loaded, 0.99) / percentile(idle, 0.99);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
    for (int fd : silent) ::close(fd);
  }
}

BENCHMARK(Health_WhileExportsUnread)
    ->Arg(static_cast<std::int64_t>(server::MAX_HELD_ANSWER_BYTES / 1024))
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_support::run_benchmarks(argc, argv, g_records); }
