// Load on a live server started in this process (loopback, port 0) over a generated ledger of
// 100,000 records: GET /api/health against a small static panel file served by the same server,
// side by side in one run. Run by hand:
//   build/server_health_bench [--records=N] [benchmark flags]
//
// HealthVsStatic_OneConnection: one request at a time, alternating blocks of health and static
//   requests; mean latency of each (health_mean_us, static_mean_us) and their ratio
//   (ratio = health / static; the aim is at most 1.5).
// HealthVsStatic_8Connections: 8 client threads each sending one request after another, in
//   alternating phases of health and static; requests per second of each and their ratio
//   (ratio = health / static; the aim is at least 0.5).
// Health_WithOpenConnections: holds 1,000 loopback connections open (half idle, half sending one
//   byte of an endless request head every second) and reports the median and 99th-percentile
//   health latency against the same measured just before with no extra connection.
// Health_WhileSixteenSlowRequests: sixteen requests held inside their handlers (QR-login starts
//   whose call to a local stand-in of the ECO platform is held until released), twice the base
//   workers; reports the median and 99th-percentile health latency meanwhile against the same
//   measured in alternating rounds with the server idle (ratio_median, ratio_p99; the aim is near
//   1: no request waits behind another one's work).
// InitDb_UpToDate / Lease_UpToDate: a fresh db::init_db on the up-to-date ledger (what every
//   request paid before workers kept their connection) against a lease of a kept connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ledger_backend/db/init.h"
#include "ledger_backend/server/http_server.h"
#include "ledger_fixture.h"
#include "loopback_client.h"
#include "support/held_qr_start.h"

namespace {

using server_test::connect_loopback;

using Clock = std::chrono::steady_clock;

int g_records = 100000;

constexpr const char* HEALTH = "/api/health";
constexpr const char* STATIC_FILE = "/index.html";

using test_support::HeldQrStart;

// One server for the whole run over a generated ledger, in a scratch directory removed at exit.
class BenchServer {
 public:
  BenchServer() {
    root_ = std::filesystem::temp_directory_path() / ("quenlo-health-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "web");
    std::filesystem::create_directories(root_ / "data");
    std::ofstream(root_ / "web" / "index.html") << std::string(2048, 'x');
    db_path_ = (root_ / "data" / "ledger.db").string();
    std::fprintf(stderr, "generating %d records in %s ...\n", g_records, db_path_.c_str());
    bench_support::generate_ledger(db_path_, g_records);

    server::ServerOptions options = server::module_defaults();
    options.host = "127.0.0.1";
    options.port = 0;
    options.db_path = db_path_;
    options.secrets_path = (root_ / "data" / "secrets.json").string();
    options.excel_path = (root_ / "missing.xlsx").string();
    options.web_dir = (root_ / "web").string();
    options.test_route = held_.eco.route();
    server_ = server::create_server(options);
    // The open connections of Health_WithOpenConnections must outlive the run, not the request
    // deadline.
    server_->request_deadline = std::chrono::minutes(30);
    loop_ = std::thread([s = server_] { s->serve_forever(); });
  }
  ~BenchServer() {
    server_->shutdown();
    loop_.join();
    server_->server_close();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  int port() const { return server_->server_port; }
  const std::string& db_path() const { return db_path_; }
  HeldQrStart& held() { return held_; }

 private:
  HeldQrStart held_;
  std::filesystem::path root_;
  std::string db_path_;
  std::shared_ptr<server::LedgerHTTPServer> server_;
  std::thread loop_;
};

BenchServer& bench_server() {
  static BenchServer instance;
  return instance;
}

// One request on a fresh connection (HTTP/1.0 closes after the answer); throws unless 200.
void request(int port, const char* target) {
  int fd = connect_loopback(port);
  std::string text = std::string("GET ") + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    throw std::runtime_error("send failed");
  }
  std::string answer;
  char buffer[8192];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  if (answer.compare(0, 12, "HTTP/1.0 200") != 0) {
    throw std::runtime_error(std::string(target) + ": " + answer.substr(0, 200));
  }
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sequential requests; blocks of the two targets alternate so that a change in the machine's load
// touches both alike.
void HealthVsStatic_OneConnection(benchmark::State& state) {
  constexpr int ROUNDS = 10;
  constexpr int BLOCK = 200;
  const int port = bench_server().port();
  for (int i = 0; i < 50; ++i) {  // warm both paths and every worker
    request(port, HEALTH);
    request(port, STATIC_FILE);
  }
  double health_seconds = 0;
  double static_seconds = 0;
  for (auto _ : state) {
    try {
      for (int round = 0; round < ROUNDS; ++round) {
        auto start = Clock::now();
        for (int i = 0; i < BLOCK; ++i) request(port, HEALTH);
        health_seconds += seconds_since(start);
        start = Clock::now();
        for (int i = 0; i < BLOCK; ++i) request(port, STATIC_FILE);
        static_seconds += seconds_since(start);
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  const double count = static_cast<double>(ROUNDS * BLOCK) * static_cast<double>(state.iterations());
  const double health_us = health_seconds / count * 1e6;
  const double static_us = static_seconds / count * 1e6;
  state.counters["health_mean_us"] = health_us;
  state.counters["static_mean_us"] = static_us;
  state.counters["ratio"] = health_us / static_us;
}

// Requests per second with `clients` threads each sending `per_client` requests one after another.
double throughput(int port, const char* target, int clients, int per_client) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      try {
        for (int i = 0; i < per_client; ++i) request(port, target);
      } catch (const std::exception&) {
        failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = seconds_since(start);
  if (failed) throw std::runtime_error(std::string(target) + " failed under load");
  return clients * per_client / elapsed;
}

void HealthVsStatic_8Connections(benchmark::State& state) {
  constexpr int CLIENTS = 8;
  constexpr int PHASES = 4;
  constexpr int PER_CLIENT = 500;
  const int port = bench_server().port();
  double health_requests = 0, health_seconds = 0, static_requests = 0, static_seconds = 0;
  for (auto _ : state) {
    try {
      throughput(port, HEALTH, CLIENTS, 50);  // warm-up
      throughput(port, STATIC_FILE, CLIENTS, 50);
      for (int phase = 0; phase < PHASES; ++phase) {
        const double n = CLIENTS * PER_CLIENT;
        health_seconds += n / throughput(port, HEALTH, CLIENTS, PER_CLIENT);
        health_requests += n;
        static_seconds += n / throughput(port, STATIC_FILE, CLIENTS, PER_CLIENT);
        static_requests += n;
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  const double health_rps = health_requests / health_seconds;
  const double static_rps = static_requests / static_seconds;
  state.counters["health_rps"] = health_rps;
  state.counters["static_rps"] = static_rps;
  state.counters["ratio"] = health_rps / static_rps;
}

double percentile(std::vector<double> values, double share) {
  auto at = values.begin() + static_cast<std::ptrdiff_t>(share * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

double timed_health_micros(int port) {
  auto start = Clock::now();
  request(port, HEALTH);
  return seconds_since(start) * 1e6;
}

void Health_WithOpenConnections(benchmark::State& state) {
  const int port = bench_server().port();
  const int open_count = static_cast<int>(state.range(0));
  constexpr int BASELINE_REQUESTS = 400;

  std::vector<double> baseline;
  for (int i = 0; i < BASELINE_REQUESTS; ++i) baseline.push_back(timed_health_micros(port));

  std::vector<int> idle, drip;
  for (int i = 0; i < open_count; ++i) {
    int fd = connect_loopback(port);
    if (i % 2 == 0) {
      idle.push_back(fd);
    } else {
      const std::string start = "GET /api/health HTTP/1.0\r\nX-Drip: ";
      ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
      drip.push_back(fd);
    }
  }
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    while (!stop) {
      for (int fd : drip) ::send(fd, "x", 1, MSG_NOSIGNAL);
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  std::vector<double> loaded;
  for (auto _ : state) {
    try {
      loaded.push_back(timed_health_micros(port));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  stop = true;
  dripper.join();
  for (int fd : idle) ::close(fd);
  for (int fd : drip) ::close(fd);
  if (loaded.empty()) return;

  const double base_median = percentile(baseline, 0.5), base_p99 = percentile(baseline, 0.99);
  const double median = percentile(loaded, 0.5), p99 = percentile(loaded, 0.99);
  state.counters["open_connections"] = open_count;
  state.counters["baseline_median_us"] = base_median;
  state.counters["median_us"] = median;
  state.counters["p99_us"] = p99;
  state.counters["ratio_median"] = median / base_median;
  state.counters["ratio_p99"] = p99 / base_p99;
}

// A POST of `body` on a fresh connection; the status of its answer, or 0 when none came.
int post_status(int port, const char* target, const std::string& body) {
  int fd = connect_loopback(port);
  std::string text = std::string("POST ") + target +
                     " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[8192];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer.size() >= 12 ? std::atoi(answer.c_str() + 9) : 0;
}

// Rounds of idle health requests, then the same number while sixteen slow requests are held, so
// that a change in the machine's load touches both alike.
void Health_WhileSixteenSlowRequests(benchmark::State& state) {
  constexpr int SLOW = 16;
  constexpr int ROUNDS = 4;
  constexpr int BLOCK = 100;
  const int port = bench_server().port();
  HeldQrStart& held = bench_server().held();
  for (int i = 0; i < 50; ++i) request(port, HEALTH);  // warm the path and the workers

  std::vector<double> idle, loaded;
  for (auto _ : state) {
    for (int round = 0; round < ROUNDS; ++round) {
      for (int i = 0; i < BLOCK; ++i) idle.push_back(timed_health_micros(port));
      held.reset();
      std::atomic<int> answered_ok{0};
      std::vector<std::thread> slow;
      for (int i = 0; i < SLOW; ++i) {
        slow.emplace_back([&] {
          if (post_status(port, "/api/settings/eco-qr/start", "{}") == 200) ++answered_ok;
        });
      }
      std::string error;
      if (!held.await_held(SLOW, std::chrono::seconds(60))) {
        error = "the slow requests did not all reach a worker";
      } else {
        try {
          for (int i = 0; i < BLOCK; ++i) loaded.push_back(timed_health_micros(port));
        } catch (const std::exception& e) {
          error = e.what();
        }
      }
      held.open();
      for (auto& t : slow) t.join();
      if (error.empty() && answered_ok != SLOW) error = "a slow request failed";
      if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
      }
    }
  }
  const double idle_median = percentile(idle, 0.5), idle_p99 = percentile(idle, 0.99);
  const double median = percentile(loaded, 0.5), p99 = percentile(loaded, 0.99);
  state.counters["slow_requests"] = SLOW;
  state.counters["idle_median_us"] = idle_median;
  state.counters["idle_p99_us"] = idle_p99;
  state.counters["median_us"] = median;
  state.counters["p99_us"] = p99;
  state.counters["ratio_median"] = median / idle_median;
  state.counters["ratio_p99"] = p99 / idle_p99;
}

void InitDb_UpToDate(benchmark::State& state) {
  const std::string& path = bench_server().db_path();
  for (auto _ : state) db::init_db(path).close();
}

void Lease_UpToDate(benchmark::State& state) {
  db::KeptConnection kept(bench_server().db_path());
  for (auto _ : state) kept.lease().close();
}

BENCHMARK(HealthVsStatic_OneConnection)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(HealthVsStatic_8Connections)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Health_WithOpenConnections)->Arg(1000)->Iterations(400)->UseRealTime();
BENCHMARK(Health_WhileSixteenSlowRequests)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(InitDb_UpToDate)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Lease_UpToDate)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return bench_support::run_benchmarks(argc, argv, g_records); }
