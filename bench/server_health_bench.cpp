// Load on a live server: GET /api/health (which opens and sets up its own database connection)
// against a static panel file from the same server. Run by hand:
//   build/server_health_bench --benchmark_min_time=3
// Health_Throughput reports requests/s with 8 concurrent connections; the two Latency benchmarks
// report the median latency of one request at a time (median_us), whose ratio is the figure.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

BENCHMARK(Health_Latency)->UseRealTime();
BENCHMARK(InitDb_UpToDate)->UseRealTime();
BENCHMARK(Static_Latency)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
