// The records endpoints against their floors, on a 100,000-record ledger with 1,000,000 material
// slots, the server running in a child process so that its peak memory is its own.
//
// The floors are what the sqlite3 shell needs to hand out the same table: every row of
// furnace_records in its list form (`sqlite3 ledger.db "SELECT * FROM furnace_records"`) for the
// record list, the summary and the analytics, and in its CSV form (`sqlite3 -csv`) for the export.
// Each endpoint and its floor run alternately, several rounds, and the table gives the medians
// and their ratio. Before that, the analytics run once on a fresh server (its first request reads
// the material slots) with the server's peak resident memory (VmHWM) and the bytes it wrote to
// standard error; a second request shows what reaches standard error when nothing changed.
//
//   records_api_bench [--records=N] [--slots=N] [--rounds=N] [--unresolved] [--ledger=PATH]
//                     [benchmark flags]
//
// --unresolved names every material after a skin missing from the catalogue, so that every
// furnace goes to the mixed bucket with a warning (the worst case for the classification);
// otherwise the slots name catalogue skins and one furnace in twenty has a material the catalogue
// lacks. --ledger=PATH keeps the generated ledger at PATH, or uses the one already there (for
// profiling the server on it). --benchmark_filter=^$ prints the table only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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
std::string g_db_path;

// The server's worker threads, each keeping a ledger connection of its own.
constexpr int kServerWorkers = 8;

// ---------------------------------------------------------------------------------------------
// Ledger generation

void generate_ledger(const std::string& db_path, int records, int slots, bool unresolved) {
  db::LedgerConnection conn = db::init_db(db_path);
  conn.execute("BEGIN IMMEDIATE");
  bench_support::generate_records(conn, records);
  bench_support::generate_slots(conn, records, slots, unresolved);
  conn.commit();
  // A live ledger's write-ahead log is small; the floors and the server read a checkpointed file.
  conn.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  conn.close();
}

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
  // Like the floors, which print to /dev/null, the body is counted and dropped; only the head is kept.
  std::string head;
  std::size_t total = 0;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    if (head.size() < 4096) head.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), 4096));
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const std::size_t head_end = head.find("\r\n\r\n");
  if (head.compare(0, 12, "HTTP/1.0 200") != 0 || head_end == std::string::npos) {
    throw std::runtime_error(target + ": " + head.substr(0, 300));
  }
  return total - head_end - 4;
}

double seconds_of(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void run_shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("sqlite3 shell failed: " + command);
}

void dump_floor() { run_shell("sqlite3 '" + g_db_path + "' \"SELECT * FROM furnace_records\" >/dev/null"); }
void csv_floor() { run_shell("sqlite3 -csv '" + g_db_path + "' \"SELECT * FROM furnace_records\" >/dev/null"); }

struct Endpoint {
  const char* name;
  const char* target;
  void (*floor)();
  const char* floor_name;
};

const Endpoint kEndpoints[] = {
    {"records page 1", "/api/records", dump_floor, "dump"},
    {"records filtered", "/api/records?filter=pending_sale&date_from=2024-01-01", dump_floor, "dump"},
    {"records search", "/api/records?search=ak-47", dump_floor, "dump"},
    {"summary", "/api/summary", dump_floor, "dump"},
    {"analytics", "/api/analytics", dump_floor, "dump"},
    {"export csv", "/api/export/csv", csv_floor, "sqlite3 -csv"},
};

void BM_Endpoint(benchmark::State& state, const char* target) {
  std::size_t bytes = 0;
  for (auto _ : state) bytes = http_get(target);
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_Floor(benchmark::State& state, void (*floor)()) {
  for (auto _ : state) floor();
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

long file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Starts the server in a child process with its standard error going to `stderr_path`.
pid_t start_server(const std::filesystem::path& dir, const std::string& stderr_path) {
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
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
  if (::read(ready[0], &g_port, sizeof g_port) != sizeof g_port) throw std::runtime_error("server did not start");
  ::close(ready[0]);
  return pid;
}

void stop_server(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int records = 100000;
  int slots = 1000000;
  int rounds = 7;
  bool unresolved = false;
  std::string ledger_path;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--records=", 10) == 0) {
      records = std::atoi(argv[i] + 10);
    } else if (std::strncmp(argv[i], "--slots=", 8) == 0) {
      slots = std::atoi(argv[i] + 8);
    } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else if (std::strcmp(argv[i], "--unresolved") == 0) {
      unresolved = true;
    } else if (std::strncmp(argv[i], "--ledger=", 9) == 0) {
      ledger_path = argv[i] + 9;
    } else {
      args.push_back(argv[i]);
    }
  }
  int bench_argc = static_cast<int>(args.size());

  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("records_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  g_db_path = ledger_path.empty() ? (dir / "ledger.db").string() : ledger_path;
  const std::string stderr_path = (dir / "server.stderr").string();
  if (std::filesystem::exists(g_db_path)) {
    std::fprintf(stderr, "using the ledger in %s\n", g_db_path.c_str());
  } else {
    std::fprintf(stderr, "generating %d records and %d material slots%s in %s ...\n", records, slots,
                 unresolved ? " (all unresolved)" : "", g_db_path.c_str());
    // In a child of its own, so that the memory the generation takes is not inherited by the
    // server's process, whose peak is measured.
    pid_t generator = ::fork();
    if (generator == 0) {
      generate_ledger(g_db_path, records, slots, unresolved);
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(generator, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("ledger generation failed");
  }

  pid_t server_pid = start_server(dir, stderr_path);
  // The analytics on a fresh server: the first request reads the material slots.
  http_get("/api/health");
  const long rss_before = status_kb(server_pid, "VmHWM:");
  const double cold = seconds_of([] { http_get("/api/analytics"); });
  const long cold_peak = status_kb(server_pid, "VmHWM:");
  const long cold_stderr = file_size(stderr_path);
  const double warm = seconds_of([] { http_get("/api/analytics"); });
  const long warm_stderr = file_size(stderr_path) - cold_stderr;
  const long warm_peak = status_kb(server_pid, "VmHWM:");
  std::printf("\n%d records, %d material slots%s\n", records, slots, unresolved ? ", every material unresolved" : "");
  std::printf("analytics on a fresh server: first %.1f ms, second %.1f ms\n", cold * 1000, warm * 1000);
  std::printf("  server peak RSS (VmHWM): %.1f MiB before, %.1f MiB after the first, %.1f MiB after the second\n",
              rss_before / 1024.0, cold_peak / 1024.0, warm_peak / 1024.0);
  std::printf("  standard error: %ld bytes from the first request, %ld bytes from the second\n", cold_stderr, warm_stderr);
  {
    std::ifstream err(stderr_path);
    std::string line;
    if (std::getline(err, line)) std::printf("  its first line: %.160s\n", line.c_str());
  }

  for (const Endpoint& e : kEndpoints) {
    benchmark::RegisterBenchmark(e.name, BM_Endpoint, e.target)->Unit(benchmark::kMillisecond)->MinTime(2.0);
  }
  benchmark::RegisterBenchmark("floor: sqlite3 SELECT *", BM_Floor, dump_floor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
  benchmark::RegisterBenchmark("floor: sqlite3 -csv SELECT *", BM_Floor, csv_floor)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2.0);
  benchmark::Initialize(&bench_argc, args.data());
  benchmark::RunSpecifiedBenchmarks();

  // Each worker thread keeps its own ledger connection, and the shared material-slot pass is kept
  // per connection: the first analytics on each worker reads the slots. Those first requests are
  // measured apart (a fresh server hands successive requests to successive workers), against floor
  // runs taken between them; the table below then sees every worker warm.
  {
    std::vector<double> first_times;
    std::vector<double> floor_times;
    for (int w = 2; w < kServerWorkers; ++w) {
      floor_times.push_back(seconds_of(dump_floor));
      first_times.push_back(seconds_of([] { http_get("/api/analytics"); }));
    }
    std::printf("analytics, first request on each of the other %d workers: median %.1f ms, dump %.1f ms, ratio %.2f\n",
                kServerWorkers - 2, median(first_times) * 1000, median(floor_times) * 1000,
                median(first_times) / median(floor_times));
    std::printf("  server peak RSS (VmHWM) with every worker's slot pass kept: %.1f MiB\n",
                status_kb(server_pid, "VmHWM:") / 1024.0);
  }

  // Each endpoint alternates with its floor, so that both see the same load of the machine.
  std::printf("\n%-18s %10s %-13s %10s %8s %10s\n", "endpoint", "median ms", "floor", "floor ms", "ratio", "VmHWM MiB");
  for (const Endpoint& e : kEndpoints) {
    std::vector<double> endpoint_times;
    std::vector<double> floor_times;
    for (int r = 0; r < rounds; ++r) {
      if (r % 2 == 0) {
        floor_times.push_back(seconds_of(e.floor));
        endpoint_times.push_back(seconds_of([&] { http_get(e.target); }));
      } else {
        endpoint_times.push_back(seconds_of([&] { http_get(e.target); }));
        floor_times.push_back(seconds_of(e.floor));
      }
    }
    const double t = median(endpoint_times);
    const double f = median(floor_times);
    std::printf("%-18s %10.1f %-13s %10.1f %8.2f %10.1f\n", e.name, t * 1000, e.floor_name, f * 1000, t / f,
                status_kb(server_pid, "VmHWM:") / 1024.0);
  }
  std::printf("server peak RSS over the whole run: %.1f MiB\n", status_kb(server_pid, "VmHWM:") / 1024.0);

  stop_server(server_pid);
  std::filesystem::remove_all(dir);
  benchmark::Shutdown();
  return 0;
}
