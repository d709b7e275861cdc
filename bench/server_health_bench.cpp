// Load on a live server: GET /api/health (which opens and sets up its own database connection)
// against a static panel file from the same server. Run by hand:
//   build/server_health_bench --benchmark_min_time=3
// Health_Throughput reports requests/s with 8 concurrent connections; the two Latency benchmarks
// report the median latency of one request at a time (median_us), whose ratio is the figure.
// Health_WithOpenConnections holds 1,000 loopback connections open (half idle, half sending one
// byte of an endless request head every second) and reports the median and 99th-percentile health
// latency against the same measured just before with no extra connection (ratio_median,
// ratio_p99).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ledger_backend/db/init.h"
#include "ledger_backend/server/http_server.h"

namespace {

// One server for the whole run, in a scratch directory removed at exit.
class BenchServer {
 public:
  BenchServer() {
    root_ = std::filesystem::temp_directory_path() / ("quenlo-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "web");
    std::ofstream(root_ / "web" / "index.html") << std::string(2048, 'x');
    server::ServerOptions options = server::module_defaults();
    options.host = "127.0.0.1";
    options.port = 0;
    options.db_path = (root_ / "data" / "ledger.db").string();
    options.secrets_path = (root_ / "data" / "secrets.json").string();
    options.web_dir = (root_ / "web").string();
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
  std::string db_path() const { return server_->db_path; }

 private:
  std::filesystem::path root_;
  std::shared_ptr<server::LedgerHTTPServer> server_;
  std::thread loop_;
};

BenchServer& bench_server() {
  static BenchServer instance;
  return instance;
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

// One request on a fresh connection; returns the status code.
int request(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  std::string text = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0) throw std::runtime_error("send failed");
  std::string answer;
  char buffer[8192];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer.size() >= 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

const char* health_target() {
  const char* target = std::getenv("BENCH_HEALTH_TARGET");
  return target != nullptr ? target : "/api/health";
}

void Health_Throughput(benchmark::State& state) {
  const int port = bench_server().port();
  for (auto _ : state) {
    if (request(port, health_target()) != 200) state.SkipWithError("health did not answer 200");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Health_Throughput)->Threads(8)->UseRealTime();

void latency(benchmark::State& state, const std::string& target) {
  const int port = bench_server().port();
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int status = request(port, target);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (status != 200) state.SkipWithError((target + " did not answer 200").c_str());
  }
  if (!micros.empty()) {
    std::nth_element(micros.begin(), micros.begin() + static_cast<std::ptrdiff_t>(micros.size() / 2), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
  }
}

void Health_Latency(benchmark::State& state) { latency(state, health_target()); }
void Static_Latency(benchmark::State& state) { latency(state, "/index.html"); }
// What every API request pays before its own work: opening and checking an up-to-date ledger.
void InitDb_UpToDate(benchmark::State& state) {
  const std::string path = bench_server().db_path();
  for (auto _ : state) db::init_db(path).close();
}

double percentile(std::vector<double> values, double share) {
  auto at = values.begin() + static_cast<std::ptrdiff_t>(share * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

double timed_health_micros(int port) {
  auto start = std::chrono::steady_clock::now();
  if (request(port, "/api/health") != 200) throw std::runtime_error("health did not answer 200");
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

void Health_WithOpenConnections(benchmark::State& state) {
  const int port = bench_server().port();
  const int open_count = static_cast<int>(state.range(0));
  constexpr int BASELINE_REQUESTS = 400;

  std::vector<double> baseline;
  for (int i = 0; i < BASELINE_REQUESTS; ++i) baseline.push_back(timed_health_micros(port));

  std::vector<int> idle, drip;
  for (int i = 0; i < open_count; ++i) {
    int fd = connect_to(port);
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

BENCHMARK(Health_Latency)->UseRealTime();
BENCHMARK(Health_WithOpenConnections)->Arg(1000)->Iterations(400)->UseRealTime();
BENCHMARK(InitDb_UpToDate)->UseRealTime();
BENCHMARK(Static_Latency)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
