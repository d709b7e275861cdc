// Timings of the records endpoints against a running server on a 100,000-record ledger.
//
// The ledger is generated once (24 months, 5 named periods, a realistic mix of modes, statuses,
// notes and platform links); the server then runs in a child process, so its peak memory is its
// own. After the Google Benchmark runs, a table compares each endpoint with the time the sqlite3
// shell needs to read every row of the table, and reports the server's peak resident memory.
//
//   records_api_bench [--records=N] [benchmark flags]   (--benchmark_filter=^$ prints the table only)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ledger_backend/db/init.h"
#include "ledger_backend/server/http_server.h"
#include "ledger_fixture.h"

namespace {

int g_port = 0;
pid_t g_server_pid = -1;
std::string g_db_path;

// ---------------------------------------------------------------------------------------------
// A plain HTTP/1.0 GET over a socket; returns the number of body bytes, throws on a non-200.

std::size_t http_get(const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(g_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(g_port) + "\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) throw std::runtime_error("send failed");
  std::string raw;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  if (raw.compare(0, 12, "HTTP/1.0 200") != 0) throw std::runtime_error(target + ": " + raw.substr(0, 300));
  return raw.size() - raw.find("\r\n\r\n") - 4;
}

double seconds_of(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median_seconds(const std::function<void()>& work, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(seconds_of(work));
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void sqlite_floor() {
  std::string command = "sqlite3 '" + g_db_path + "' \"SELECT * FROM furnace_records\" >/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("sqlite3 shell failed");
}

struct Endpoint {
  const char* name;
  const char* target;
};

const Endpoint kEndpoints[] = {
    {"list first page", "/api/records"},
    {"list with filter", "/api/records?filter=pending_sale&date_from=2024-01-01"},
    {"list with search", "/api/records?search=ak-47"},
    {"summary", "/api/summary"},
    {"analytics", "/api/analytics"},
    {"export csv", "/api/export/csv"},
};

void BM_Endpoint(benchmark::State& state, const char* target) {
  std::size_t bytes = 0;
  for (auto _ : state) bytes = http_get(target);
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_SqliteShellFloor(benchmark::State& state) {
  for (auto _ : state) sqlite_floor();
}

// A line of /proc/<pid>/status in kB ("VmHWM:" is the peak resident size, "VmRSS:" the current).
long status_kb(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0) return std::strtol(line.c_str() + length, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 100000;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--records=", 10) == 0) {
      count = std::atoi(argv[i] + 10);
    } else {
      args.push_back(argv[i]);
    }
  }
  int bench_argc = static_cast<int>(args.size());

  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("records_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  g_db_path = (dir / "ledger.db").string();
  std::fprintf(stderr, "generating %d records in %s ...\n", count, g_db_path.c_str());
  bench_support::generate_ledger(g_db_path, count);

  // The server runs in a child process so that its peak memory is measured alone.
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  g_server_pid = ::fork();
  if (g_server_pid == 0) {
    ::close(ready[0]);
    server::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.db_path = g_db_path;
    options.secrets_path = (dir / "secrets.json").string();
    options.excel_path = (dir / "missing.xlsx").string();
    options.web_dir = (dir / "web").string();
    auto srv = server::create_server(options);
    int port = srv->server_port;
    if (::write(ready[1], &port, sizeof port) != sizeof port) std::_Exit(1);
    srv->serve_forever();
    std::_Exit(0);
  }
  ::close(ready[1]);
  if (::read(ready[0], &g_port, sizeof g_port) != sizeof g_port) return 1;

  for (const Endpoint& e : kEndpoints) {
    benchmark::RegisterBenchmark(e.name, BM_Endpoint, e.target)->Unit(benchmark::kMillisecond)->MinTime(2.0);
  }
  benchmark::RegisterBenchmark("sqlite3 shell SELECT * (floor)", BM_SqliteShellFloor)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2.0);
  benchmark::Initialize(&bench_argc, args.data());
  benchmark::RunSpecifiedBenchmarks();

  // Ratios to the floor, each endpoint's median next to a floor median taken right before it (the
  // machine's load changes between them otherwise), with the server's resident memory after it.
  std::printf("\n%-22s %10s %10s %8s %12s %12s\n", "endpoint", "median ms", "floor ms", "x floor", "RSS MB",
              "peak RSS MB");
  for (const Endpoint& e : kEndpoints) {
    double floor = median_seconds(sqlite_floor, 5);
    double t = median_seconds([&] { http_get(e.target); }, 5);
    std::printf("%-22s %10.1f %10.1f %8.2f %12.1f %12.1f\n", e.name, t * 1000, floor * 1000, t / floor,
                status_kb(g_server_pid, "VmRSS:") / 1024.0, status_kb(g_server_pid, "VmHWM:") / 1024.0);
  }
  std::printf("server peak RSS: %.1f MB (%d records)\n", status_kb(g_server_pid, "VmHWM:") / 1024.0, count);

  ::kill(g_server_pid, SIGKILL);
  ::waitpid(g_server_pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  benchmark::Shutdown();
  return 0;
}
