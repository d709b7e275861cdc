// Two full sync runs against the fake platforms over real TLS, one right after the other (the
// second finds nothing new), into the ledger of a user two years in (sync_ledger.h: 100,000
// records of which about 20,000 outputs are pending sale, 1,000,000 material slots, and the
// platform history stored so far), with the engine's server in a process started afresh (this
// program run again to serve, so that it starts as the engine does). Each run pulls
// 2,500 purchases and 2,500 sales from the contract platform, 2,500 sales and 2,500 purchases from
// the ECO open platform, and 2,000 ECO furnaces (three in four of them already in the ledger).
//
// While a run goes, one thread asks GET /api/records again and again; another tries every
// millisecond to take the database write lock without waiting (BEGIN IMMEDIATE, then at once
// ROLLBACK): its longest stretch of refusals is the longest time the run held the lock; a third
// changes a record's note through the server (PATCH /api/records/<id>) every 100 ms: its slowest
// answer is the longest wait of a record write made meanwhile. The run's peak memory is the
// process's resident high-water mark over the run above its resident size before it (reset
// through /proc/self/clear_refs); the fakes answer from this process too, so their answers count.
//
// Then GET /api/sync/candidates on a fresh server: alone, and eight at once on another fresh
// server, with the time to the first byte, the whole answer, and the server's added memory.
//
// Every figure stands beside a floor measured in the same run:
// - run time: reading every table the run reads, one SELECT each, every column stepped;
// - write-lock hold: writing as many rows as the run changed through one prepared statement,
//   in one transaction (rolled back);
// - record write during the run: the same PATCH with nothing else going on (median);
// - run memory: the read floor's own added memory;
// - the candidates page: reading the tables it scores (records and sell orders) with one SELECT
//   each for its time, its answer's size for its memory, and one page's memory for eight at once;
// - GET /api/records during the run: its idle median.
// Targets: each run under 10 s, no hold over 2 s, a record write waits under 2.5 s, under 400 MiB
// added by a run, the candidates page under 3 s with memory added under 1.5 x its answer, eight at
// once under 1.5 x one page's memory.
//
//   sync_run_bench [--records=N] [--slots=N] [--pending=N] [--orders=N] [--furnaces=N]
//                  [--ledger=PATH] [--after-runs=PATH] [--page-out=FILE] [benchmark flags]
//
// --ledger=PATH keeps the generated ledger at PATH and copies it for the runs (built when it is
// missing), so that a second invocation starts at once. --after-runs=PATH keeps the ledger as the
// two runs left it at PATH; when PATH exists already, only the candidates page is measured, on a
// copy of it. --page-out=FILE writes the body of the page served alone to FILE (to compare with cmp).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ledger_backend/clients/eco_furnace/rsa_keys.h"
#include "ledger_backend/config/base_url.h"
#include "ledger_backend/config/secrets.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/db/record_rows.h"
#include "ledger_backend/server/http_server.h"
#include "ledger_backend/sync_service/sync_service.h"
#include "support/fake_cs_account.h"
#include "support/fake_eco_platform.h"
#include "support/fake_platform.h"
#include "lock_probe.h"
#include "sync_ledger.h"

namespace {

using common::Json;
using Clock = std::chrono::steady_clock;

int g_port = 0;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// ---------------------------------------------------------------------------------------------
// Memory

long status_kb(const std::string& status_path, const char* key) {
  std::ifstream in(status_path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return 0;
}

// The resident size of `pid` ("self" for this process) now, after its high-water mark was reset
// to it.
long reset_peak(const std::string& pid) {
  std::ofstream("/proc/" + pid + "/clear_refs") << "5";
  return status_kb("/proc/" + pid + "/status", "VmRSS:");
}

long peak_kb(const std::string& pid) { return status_kb("/proc/" + pid + "/status", "VmHWM:"); }

double mib(long kb) { return static_cast<double>(kb) / 1024.0; }

// ---------------------------------------------------------------------------------------------
// HTTP to the server in the child

struct HttpAnswer {
  std::string head;  // the status line
  std::size_t body_bytes = 0;
  std::string body;  // kept only when asked for
  double first_byte = 0.0;
  double total = 0.0;
};

// A plain HTTP/1.0 call of the server in the child; the body is counted and dropped.
HttpAnswer http_call(const std::string& method, const std::string& target, const std::string& body = "",
                     bool keep_body = false) {
  const auto start = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(g_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  if (!body.empty()) {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) throw std::runtime_error("send failed");
  HttpAnswer answer;
  std::string head;
  bool head_done = false;
  std::size_t received = 0;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    if (received == 0) answer.first_byte = seconds_since(start);
    received += static_cast<std::size_t>(n);
    if (!head_done) {
      head.append(buffer, static_cast<std::size_t>(n));
      if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
        head_done = true;
        answer.body_bytes = head.size() - end - 4;
        if (keep_body) answer.body.assign(head, end + 4);
        head.resize(end);
      }
    } else {
      answer.body_bytes += static_cast<std::size_t>(n);
      if (keep_body) answer.body.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  answer.total = seconds_since(start);
  answer.head = head.substr(0, head.find("\r\n"));
  return answer;
}

void http_get(const std::string& target) {
  const HttpAnswer answer = http_call("GET", target);
  if (answer.head.compare(0, 12, "HTTP/1.0 200") != 0) throw std::runtime_error(target + ": " + answer.head);
}

// The server of the engine in a process of its own, as the engine runs: this program started
// again (a fork alone would hand the server this process's heap, its malloc arenas among it, to
// copy page by page as it writes), told to serve; it writes its port to the pipe when it listens.
[[noreturn]] void serve_in_child(const std::string& dir, const std::string& db_path, int ready_fd) {
  int err = ::open((std::filesystem::path(dir) / "server.stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (err >= 0) ::dup2(err, STDERR_FILENO);
  server::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.db_path = db_path;
  options.secrets_path = (std::filesystem::path(dir) / "server-secrets.json").string();
  options.excel_path = (std::filesystem::path(dir) / "missing.xlsx").string();
  options.web_dir = (std::filesystem::path(dir) / "web").string();
  auto srv = server::create_server(options);
  int port = srv->server_port;
  if (::write(ready_fd, &port, sizeof port) != sizeof port) std::_Exit(1);
  ::close(ready_fd);
  srv->serve_forever();
  std::_Exit(0);
}

constexpr const char* SERVE_FLAG = "--serve-child";

pid_t start_server(const std::filesystem::path& dir, const std::string& db_path) {
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    const std::string fd = std::to_string(ready[1]);
    ::execl("/proc/self/exe", "sync_run_bench", SERVE_FLAG, dir.c_str(), db_path.c_str(), fd.c_str(),
            static_cast<char*>(nullptr));
    std::_Exit(127);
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

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string days_ago(int days) {
  std::time_t then = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  localtime_r(&then, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
  return out;
}

// Page 1..n of `items`, 100 a page, as the contract platform's paged lists answer.
void serve_cs_pages(test_support::FakePlatform& platform, const std::string& path, const Json& items) {
  platform.on("GET", path, [items](const test_support::PlatformRequest& call) {
    const int page = std::atoi(call.param("page").value_or("0").c_str());
    Json slice = Json::array();
    for (std::size_t i = static_cast<std::size_t>(std::max(page - 1, 0)) * 100;
         page >= 1 && i < items.size() && slice.size() < 100; ++i) {
      slice.push_back(items[i]);
    }
    return test_support::PlatformAnswer::json(200, slice);
  });
}

// ---------------------------------------------------------------------------------------------
// Floors

// Every row of each table through one SELECT, every column read; the seconds taken.
double read_tables(const std::string& db_path, const std::vector<const char*>& tables) {
  db::LedgerConnection conn = db::get_connection(db_path);
  const auto start = Clock::now();
  std::size_t cells = 0;
  for (const char* table : tables) {
    db::RecordCursor cursor(conn, std::string("SELECT * FROM ") + table);
    while (cursor.next()) {
      const db::RecordRow row = cursor.row();
      cells += row.size();
    }
  }
  benchmark::DoNotOptimize(cells);
  return seconds_since(start);
}

// `rows` slot rows rewritten through one prepared statement in one write transaction, then
// rolled back; the seconds from BEGIN IMMEDIATE to the end of the last write.
double write_rows(const std::string& db_path, std::int64_t rows) {
  db::LedgerConnection conn = db::get_connection(db_path);
  std::vector<db::Params> params;
  const std::int64_t top = conn.query_one("SELECT max(id) FROM furnace_materials").value()[0].get<std::int64_t>();
  params.reserve(static_cast<std::size_t>(rows));
  for (std::int64_t i = 0; i < rows; ++i) params.push_back({"2030-01-01 00:00:00", 1 + (i * 7919) % top});
  const auto start = Clock::now();
  conn.execute("BEGIN IMMEDIATE");
  conn.execute_many("UPDATE furnace_materials SET updated_at = ? WHERE id = ?", params);
  const double seconds = seconds_since(start);
  conn.rollback();
  return seconds;
}

// The tables a sync run reads.
const std::vector<const char*> kRunTables = {"furnace_records", "furnace_materials", "raw_purchase_orders",
                                             "raw_sell_orders", "raw_eco_materials", "raw_eco_furnaces",
                                             "raw_contract_records", "purchase_order_claims"};

// ---------------------------------------------------------------------------------------------
// One measured run

struct RunFigures {
  Json result;
  double seconds = 0.0;
  double longest_hold = 0.0;
  double worst_records = 0.0;
  int records_requests = 0;
  double worst_write = 0.0;
  int writes = 0;
  int failed_writes = 0;
  long added_kb = 0;
  std::int64_t rows_changed = 0;
};

RunFigures measured_run(sync_service::SyncContext& ctx, Json& secrets, const std::string& db_path,
                        std::int64_t write_id) {
  RunFigures figures;
  std::atomic<bool> running{true};
  std::thread reader([&] {
    while (running) {
      const auto start = Clock::now();
      http_get("/api/records");
      figures.worst_records = std::max(figures.worst_records, seconds_since(start));
      ++figures.records_requests;
    }
  });
  bench_lock::LockProbe prober(db_path);
  std::thread writer([&] {
    for (int n = 0; running; ++n) {
      const HttpAnswer answer =
          http_call("PATCH", "/api/records/" + std::to_string(write_id), Json{{"note", "run write " + std::to_string(n)}}.dump());
      figures.worst_write = std::max(figures.worst_write, answer.total);
      ++figures.writes;
      if (answer.head.compare(0, 12, "HTTP/1.0 200") != 0) ++figures.failed_writes;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  ::malloc_trim(0);  // what earlier work freed does not count as the run's
  const long before_kb = reset_peak("self");
  const std::int64_t changes_before = ctx.conn->total_changes();
  const auto run_start = Clock::now();
  figures.result = sync_service::run_sync(ctx, secrets, nullptr, "full");
  figures.seconds = seconds_since(run_start);
  figures.added_kb = peak_kb("self") - before_kb;
  figures.rows_changed = ctx.conn->total_changes() - changes_before;
  running = false;
  figures.longest_hold = prober.stop();
  reader.join();
  writer.join();
  return figures;
}

// ---------------------------------------------------------------------------------------------
// The candidates page on a fresh server

struct PageFigures {
  double first_byte = 0.0;  // the slowest request's
  double total = 0.0;       // the slowest request's
  std::size_t answer_bytes = 0;
  long added_kb = 0;
  bool ok = true;
  std::string body;  // the first answer's, when asked for
  double cpu_user = 0.0;  // the server's, over the requests
  double cpu_system = 0.0;
  long minor_faults = 0;
  long kept_kb = 0;  // resident after the answers, above the resident size before
};

struct ProcessTimes {
  double user = 0.0;
  double system = 0.0;
  long minor_faults = 0;
};

// The CPU seconds and minor page faults of process `pid` so far (/proc/<pid>/stat).
ProcessTimes process_times(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  ProcessTimes times;
  if (fields.size() < 13) return times;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  times.minor_faults = std::atol(fields[7].c_str());
  times.user = static_cast<double>(std::atol(fields[11].c_str())) / tick;
  times.system = static_cast<double>(std::atol(fields[12].c_str())) / tick;
  return times;
}

PageFigures candidates_on_fresh_server(const std::filesystem::path& dir, const std::string& db_path, int at_once,
                                       bool keep_body = false) {
  const pid_t pid = start_server(dir, db_path);
  http_get("/api/health");
  const std::string child = std::to_string(pid);
  const long before_kb = reset_peak(child);
  const ProcessTimes times_before = process_times(child);
  std::vector<HttpAnswer> answers(static_cast<std::size_t>(at_once));
  std::vector<std::thread> clients;
  std::atomic<int> ready{0};
  for (int i = 0; i < at_once; ++i) {
    clients.emplace_back([&, i] {
      ++ready;
      while (ready < at_once) std::this_thread::yield();
      answers[static_cast<std::size_t>(i)] = http_call("GET", "/api/sync/candidates", "", keep_body && i == 0);
    });
  }
  for (std::thread& client : clients) client.join();
  PageFigures figures;
  figures.added_kb = peak_kb(child) - before_kb;
  figures.kept_kb = status_kb("/proc/" + child + "/status", "VmRSS:") - before_kb;
  const ProcessTimes times_after = process_times(child);
  figures.cpu_user = times_after.user - times_before.user;
  figures.cpu_system = times_after.system - times_before.system;
  figures.minor_faults = times_after.minor_faults - times_before.minor_faults;
  for (const HttpAnswer& answer : answers) {
    figures.first_byte = std::max(figures.first_byte, answer.first_byte);
    figures.total = std::max(figures.total, answer.total);
    figures.answer_bytes = std::max(figures.answer_bytes, answer.body_bytes);
    if (answer.head.compare(0, 12, "HTTP/1.0 200") != 0) figures.ok = false;
  }
  figures.body = std::move(answers.front().body);
  stop_server(pid);
  return figures;
}

// A ledger file with its log, when it has one (what is still in the log is part of the ledger).
void copy_ledger(const std::string& from, const std::string& to) {
  const auto options = std::filesystem::copy_options::overwrite_existing;
  std::filesystem::copy_file(from, to, options);
  if (std::filesystem::exists(from + "-wal")) std::filesystem::copy_file(from + "-wal", to + "-wal", options);
}

// The candidates page on fresh servers, alone and eight at once, with its floor; printed.
void measure_page(const std::filesystem::path& dir, const std::string& db_path, const std::string& page_out) {
  std::fprintf(stderr, "candidates ...\n");
  const double page_floor = read_tables(db_path, {"furnace_records", "raw_sell_orders"});
  const PageFigures one = candidates_on_fresh_server(dir, db_path, 1, !page_out.empty());
  const PageFigures eight = candidates_on_fresh_server(dir, db_path, 8);
  if (!page_out.empty()) std::ofstream(page_out, std::ios::binary) << one.body;
  const double answer_mib = static_cast<double>(one.answer_bytes) / (1 << 20);
  std::printf("\nGET /api/sync/candidates (fresh server, after the runs)%s\n",
              one.ok && eight.ok ? "" : "  SOME REQUESTS FAILED");
  std::printf("  alone: first byte %.2f s, whole %.2f s   floor %.2f s  ratio %.2f  (target under 3 s)\n",
              one.first_byte, one.total, page_floor, one.total / page_floor);
  std::printf("  alone: server CPU %.2f s user, %.2f s system, %ld minor faults, %.1f MiB still resident after\n",
              one.cpu_user, one.cpu_system, one.minor_faults, mib(one.kept_kb));
  std::printf("  alone: memory added %.1f MiB, answer %.1f MiB  ratio %.2f  (target under 1.5)\n", mib(one.added_kb),
              answer_mib, answer_mib > 0 ? mib(one.added_kb) / answer_mib : 0.0);
  std::printf("  eight at once: slowest first byte %.2f s, whole %.2f s  ratio to alone %.2f\n", eight.first_byte,
              eight.total, eight.total / one.total);
  std::printf("  eight at once: memory added %.1f MiB  floor (one page) %.1f MiB  ratio %.2f  (target under 1.5)\n",
              mib(eight.added_kb), mib(one.added_kb),
              one.added_kb > 0 ? static_cast<double>(eight.added_kb) / static_cast<double>(one.added_kb) : 0.0);
}

void BM_RecordsListIdle(benchmark::State& state) {
  for (auto _ : state) http_get("/api/records");
}
BENCHMARK(BM_RecordsListIdle)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], SERVE_FLAG) == 0) serve_in_child(argv[2], argv[3], std::atoi(argv[4]));
  bench_support::SyncLedgerShape shape;
  int orders = 10000;
  int furnaces = 2000;
  std::string kept_ledger, after_runs, page_out;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--records=", 10) == 0) {
      shape.records = std::atoi(argv[i] + 10);
    } else if (std::strncmp(argv[i], "--slots=", 8) == 0) {
      shape.slots = std::atoi(argv[i] + 8);
    } else if (std::strncmp(argv[i], "--pending=", 10) == 0) {
      shape.pending_sale = std::atoi(argv[i] + 10);
    } else if (std::strncmp(argv[i], "--orders=", 9) == 0) {
      orders = std::atoi(argv[i] + 9);
    } else if (std::strncmp(argv[i], "--furnaces=", 11) == 0) {
      furnaces = std::atoi(argv[i] + 11);
    } else if (std::strncmp(argv[i], "--ledger=", 9) == 0) {
      kept_ledger = argv[i] + 9;
    } else if (std::strncmp(argv[i], "--after-runs=", 13) == 0) {
      after_runs = argv[i] + 13;
    } else if (std::strncmp(argv[i], "--page-out=", 11) == 0) {
      page_out = argv[i] + 11;
    } else {
      args.push_back(argv[i]);
    }
  }
  const int quarter = orders / 4;

  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("sync_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string db_path = (dir / "ledger.db").string();
  if (!after_runs.empty() && std::filesystem::exists(after_runs)) {
    copy_ledger(after_runs, db_path);
    measure_page(dir, db_path, page_out);
    std::filesystem::remove_all(dir);
    return 0;
  }
  const std::string build_path = kept_ledger.empty() ? db_path : kept_ledger;
  if (kept_ledger.empty() || !std::filesystem::exists(kept_ledger)) {
    std::fprintf(stderr, "generating %d records, %d slots in %s ...\n", shape.records, shape.slots, build_path.c_str());
    const auto start = Clock::now();
    // Built in a child process, so that building leaves nothing in this process's memory.
    const pid_t child = ::fork();
    if (child == 0) {
      bench_support::generate_sync_ledger(build_path, shape);
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("ledger generation failed");
    std::fprintf(stderr, "generated in %.1f s\n", seconds_since(start));
  }
  if (build_path != db_path) std::filesystem::copy_file(build_path, db_path);

  // What the ledger holds, and the ECO furnaces it already has, newest first.
  std::vector<std::pair<std::string, std::string>> known_furnaces;  // (ECO id, occurred_at)
  std::int64_t write_id = 1;
  {
    db::LedgerConnection conn = db::get_connection(db_path);
    std::fprintf(stderr, "ledger:");
    for (const char* table : {"furnace_records", "furnace_materials", "raw_eco_furnaces", "raw_eco_materials",
                              "raw_purchase_orders", "raw_sell_orders"}) {
      std::fprintf(stderr, " %s %lld", table,
                   static_cast<long long>(
                       conn.query_one(std::string("SELECT count(*) FROM ") + table).value()[0].get<std::int64_t>()));
    }
    std::fprintf(stderr, ", pending sale %lld\n",
                 static_cast<long long>(
                     conn.query_one("SELECT count(*) FROM furnace_records WHERE sale_status = 'pending_sale'")
                         .value()[0]
                         .get<std::int64_t>()));
    conn.for_each_row(
        "SELECT eco_furnace_id, occurred_at FROM furnace_records WHERE eco_furnace_id IS NOT NULL AND "
        "sale_status != 'in_progress' ORDER BY occurred_at DESC, id DESC LIMIT ?",
        {furnaces - furnaces / 4}, [&](const db::Row& row) {
          known_furnaces.emplace_back(row[0].get<std::string>(), row[1].get<std::string>());
          return true;
        });
    // A plain workbook record that no pass touches: the one the concurrent writer edits.
    if (auto row = conn.query_one("SELECT min(id) FROM furnace_records WHERE source = 'excel'")) {
      if ((*row)[0].is_number_integer()) write_id = (*row)[0].get<std::int64_t>();
    }
  }

  // The platforms, filled before the server starts.
  test_support::FakePlatform cs_platform{{std::string(config::CS_CONTRACT_HOST)}};
  test_support::FakeCsAccount cs_account(cs_platform, "bench", "bench-pw", Json{{"id", 1}});
  cs_account.set_tokens("bench-token", "bench-refresh");
  Json purchases = Json::array();
  Json sales = Json::array();
  for (int i = 0; i < quarter; ++i) {
    purchases.push_back({{"id", "cp-" + std::to_string(i)},
                         {"platform", "buff"},
                         {"goodsName", "AK-47 | 红线"},
                         {"price", 10 + i % 90},
                         {"status", "交易成功"},
                         {"createTime", days_ago(i % 170)}});
    sales.push_back({{"id", "cs-" + std::to_string(i)},
                     {"platform", "buff"},
                     {"goodsName", "AWP | 二西莫夫"},
                     {"price", 20 + i % 90},
                     {"status", "交易成功"},
                     {"createTime", days_ago(i % 170)}});
  }
  serve_cs_pages(cs_platform, "/api/purchase-orders", purchases);
  serve_cs_pages(cs_platform, "/api/sell-order/list", sales);
  serve_cs_pages(cs_platform, "/api/contract_record/all", Json::array());

  test_support::FakeEcoPlatform eco;
  const eco_furnace::EcoKeyPair keys = eco_furnace::generate_rsa_keypair(2048);
  eco.register_partner("bench-partner", keys.public_key);
  for (int i = 0; i < furnaces; ++i) {
    if (static_cast<std::size_t>(i) < known_furnaces.size()) {
      const auto& [id, occurred_at] = known_furnaces[static_cast<std::size_t>(i)];
      eco.add_furnace("400", Json{{"ID", id}, {"Title", "炉 " + id}, {"ReplaceTime", occurred_at}});
    } else {
      eco.add_furnace("400", Json{{"ID", "bf-" + std::to_string(i)},
                                  {"Title", "炉 " + std::to_string(i)},
                                  {"ReplaceTime", days_ago(1 + i % 170)}});
    }
  }
  for (int i = 0; i < quarter; ++i) {
    auto row = [&](const std::string& prefix) {
      return Json{{"OrderNum", prefix + std::to_string(i)},
                  {"CreateTime", days_ago(1 + i % 170)},
                  {"GoodsName", "M4A1-S | 梦魇"},
                  {"OrderStatus", "交易成功"},
                  {"OrderAmount", 5 + i % 50}};
    };
    eco.add_seller_order(row("es-"));
    eco.add_buyer_order(row("eb-"));
  }

  pid_t server_pid = start_server(dir, db_path);
  http_get("/api/health");

  int bench_argc = static_cast<int>(args.size());
  benchmark::Initialize(&bench_argc, args.data());
  std::vector<double> idle;
  for (int i = 0; i < 15; ++i) {
    const auto start = Clock::now();
    http_get("/api/records");
    idle.push_back(seconds_since(start));
  }
  const double idle_median = median(idle);
  benchmark::RunSpecifiedBenchmarks();

  // Floors before the runs: the same record write with nothing else going on, and the run's reads.
  std::vector<double> idle_writes;
  for (int i = 0; i < 15; ++i) {
    const HttpAnswer answer =
        http_call("PATCH", "/api/records/" + std::to_string(write_id), Json{{"note", "idle write " + std::to_string(i)}}.dump());
    if (answer.head.compare(0, 12, "HTTP/1.0 200") != 0) throw std::runtime_error("record write: " + answer.head);
    idle_writes.push_back(answer.total);
  }
  const double idle_write = median(idle_writes);
  ::malloc_trim(0);
  const long read_before_kb = reset_peak("self");
  const double read_floor = read_tables(db_path, kRunTables);
  const long read_floor_kb = peak_kb("self") - read_before_kb;

  // The run's credentials and context, routed to both fakes.
  net::TestRoute route;
  {
    std::ofstream bundle(dir / "fakes-ca.pem", std::ios::binary);
    for (const net::TestRoute& one : {cs_platform.route(), eco.route()}) {
      route.connect_to.insert(route.connect_to.end(), one.connect_to.begin(), one.connect_to.end());
      bundle << slurp(one.ca_bundle) << "\n";
    }
    route.ca_bundle = (dir / "fakes-ca.pem").string();
  }
  Json secrets = Json::object();
  secrets["cs_contract"] = Json{{"token", "bench-token"}, {"refresh_token", "bench-refresh"}};
  secrets["eco"] = Json{{"partner_id", "bench-partner"}, {"rsa_private_key", keys.private_key}};
  std::vector<RunFigures> runs;
  // What the runs write to standard error (the recipe-title refresh warns per furnace) goes to a
  // file, so that the figures stay readable; its size is reported.
  const int saved_stderr = ::dup(STDERR_FILENO);
  const std::filesystem::path run_log = dir / "runs.stderr";
  {
    db::LedgerConnection conn = db::get_connection(db_path);
    sync_service::SyncContext ctx;
    ctx.conn = &conn;
    ctx.secrets_path = (dir / "secrets.json").string();
    ctx.route = route;
    std::fprintf(stderr, "two sync runs, their standard error in %s ...\n", run_log.c_str());
    const int log_fd = ::open(run_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log_fd >= 0) ::dup2(log_fd, STDERR_FILENO);
    for (int r = 0; r < 2; ++r) runs.push_back(measured_run(ctx, secrets, db_path, write_id));
    if (log_fd >= 0) ::close(log_fd);
  }
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  const auto run_log_bytes = std::filesystem::file_size(run_log);
  stop_server(server_pid);
  std::vector<double> write_floors;
  for (const RunFigures& run : runs) write_floors.push_back(write_rows(db_path, run.rows_changed));

  if (!after_runs.empty()) copy_ledger(db_path, after_runs);

  std::printf("\nsync runs: %d records in the ledger (%d pending sale, %d material slots), %d orders, %d ECO furnaces\n",
              shape.records, shape.pending_sale, shape.slots, orders, furnaces);
  std::printf("standard error of the two runs: %llu bytes\n", static_cast<unsigned long long>(run_log_bytes));
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const RunFigures& run = runs[r];
    std::printf("\nrun %zu (%s)\n", r + 1, r == 0 ? "first" : "right after, nothing new");
    for (const char* step : {"cs_contract", "eco_furnace", "match"}) {
      const Json& part = run.result["results"][step];
      std::printf("  %-12s %-6s %s\n", step, part.value("status", "").c_str(), part.value("message", "").c_str());
    }
    std::printf("  candidate_count %lld, rows changed %lld\n",
                static_cast<long long>(run.result.value("candidate_count", Json(0)).get<std::int64_t>()),
                static_cast<long long>(run.rows_changed));
    std::printf("  run time                     %8.2f s    floor %6.2f s  ratio %7.2f  (target under 10 s)\n",
                run.seconds, read_floor, run.seconds / read_floor);
    std::printf("  longest write-lock hold      %8.1f ms   floor %6.1f ms ratio %7.2f  (target at most 2000 ms)\n",
                run.longest_hold * 1000, write_floors[r] * 1000,
                write_floors[r] > 0 ? run.longest_hold / write_floors[r] : 0.0);
    std::printf("  record write, worst wait     %8.1f ms   floor %6.1f ms ratio %7.2f  (target under 2500 ms; %d writes, "
                "%d failed)\n",
                run.worst_write * 1000, idle_write * 1000, run.worst_write / idle_write, run.writes, run.failed_writes);
    std::printf("  peak memory added            %8.1f MiB  floor %6.1f MiB ratio %6.2f  (target under 400 MiB)\n",
                mib(run.added_kb), mib(read_floor_kb),
                read_floor_kb > 0 ? static_cast<double>(run.added_kb) / static_cast<double>(read_floor_kb) : 0.0);
    std::printf("  GET /api/records idle median %8.1f ms   (floor)\n", idle_median * 1000);
    std::printf("  GET /api/records worst       %8.1f ms   over %d requests during the run\n",
                run.worst_records * 1000, run.records_requests);
    std::printf("    ratio worst / idle         %8.2f      (target at most %.2f: 2 x idle + longest hold)\n",
                run.worst_records / idle_median, (2 * idle_median + run.longest_hold) / idle_median);
  }
  measure_page(dir, db_path, page_out);
  std::filesystem::remove_all(dir);
  benchmark::Shutdown();
  return 0;
}
