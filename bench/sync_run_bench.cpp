// One full sync run against the fake platforms over real TLS: 10,000 orders (2,500 purchases and
// 2,500 sales on the contract platform, 2,500 sales and 2,500 purchases on the ECO open platform)
// and 2,000 ECO furnaces, into a ledger of 100,000 records served by the engine's server in a
// child process. While the run goes, one thread asks GET /api/records again and again and another
// tries every millisecond to take the database write lock without waiting (BEGIN IMMEDIATE, then
// at once ROLLBACK): its longest stretch of refusals is the longest time the run held the lock.
//
// Printed: the run's time, the longest write-lock hold, and the records list's idle median (its
// floor, measured in the same run) against its worst latency during the run, as a ratio. The
// target: the run under 10 s, no hold over 2 s, the worst latency within 2 x idle + longest hold.
//
//   sync_run_bench [--records=N] [--orders=N] [--furnaces=N] [benchmark flags]

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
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
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ledger_backend/clients/eco_furnace/rsa_keys.h"
#include "ledger_backend/config/base_url.h"
#include "ledger_backend/config/secrets.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/server/http_server.h"
#include "ledger_backend/sync_service/sync_service.h"
#include "ledger_fixture.h"
#include "support/fake_cs_account.h"
#include "support/fake_eco_platform.h"
#include "support/fake_platform.h"

namespace {

using common::Json;
using Clock = std::chrono::steady_clock;

int g_port = 0;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A plain HTTP/1.0 GET of the server in the child; the body is counted and dropped.
void http_get(const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(g_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) throw std::runtime_error("send failed");
  std::string head;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    if (head.size() < 64) head.append(buffer, static_cast<std::size_t>(std::min<ssize_t>(n, 64)));
  }
  ::close(fd);
  if (head.compare(0, 12, "HTTP/1.0 200") != 0) throw std::runtime_error(target + ": " + head);
}

pid_t start_server(const std::filesystem::path& dir, const std::string& db_path) {
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    int err = ::open((dir / "server.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    server::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.db_path = db_path;
    options.secrets_path = (dir / "server-secrets.json").string();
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

void BM_RecordsListIdle(benchmark::State& state) {
  for (auto _ : state) http_get("/api/records");
}
BENCHMARK(BM_RecordsListIdle)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  int records = 100000;
  int orders = 10000;
  int furnaces = 2000;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--records=", 10) == 0) {
      records = std::atoi(argv[i] + 10);
    } else if (std::strncmp(argv[i], "--orders=", 9) == 0) {
      orders = std::atoi(argv[i] + 9);
    } else if (std::strncmp(argv[i], "--furnaces=", 11) == 0) {
      furnaces = std::atoi(argv[i] + 11);
    } else {
      args.push_back(argv[i]);
    }
  }
  const int quarter = orders / 4;

  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("sync_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string db_path = (dir / "ledger.db").string();
  std::fprintf(stderr, "generating %d records in %s ...\n", records, db_path.c_str());
  bench_support::generate_ledger(db_path, records);

  // The platforms, filled before the server forks so that the child starts from a quiet process.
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
    eco.add_furnace("400", Json{{"ID", "bf-" + std::to_string(i)},
                                {"Title", "炉 " + std::to_string(i)},
                                {"ReplaceTime", days_ago(1 + i % 170)}});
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
  std::sort(idle.begin(), idle.end());
  const double idle_median = idle[idle.size() / 2];
  benchmark::RunSpecifiedBenchmarks();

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
  db::LedgerConnection conn = db::get_connection(db_path);
  sync_service::SyncContext ctx;
  ctx.conn = &conn;
  ctx.secrets_path = (dir / "secrets.json").string();
  ctx.route = route;

  std::atomic<bool> running{true};
  double worst_records = 0.0;
  int records_requests = 0;
  std::thread reader([&] {
    while (running) {
      const auto start = Clock::now();
      http_get("/api/records");
      worst_records = std::max(worst_records, seconds_since(start));
      ++records_requests;
    }
  });
  double longest_hold = 0.0;
  std::thread prober([&] {
    // Without a busy timeout, every millisecond: a stretch of refusals is one hold of the lock
    // (two holds with less than a millisecond between them count as one).
    db::LedgerConnection probe = db::get_connection(db_path, 0.0);
    probe.set_manual_mode(true);
    std::optional<Clock::time_point> refused_since;
    while (running) {
      try {
        probe.execute("BEGIN IMMEDIATE");
        probe.execute("ROLLBACK");
        if (refused_since) longest_hold = std::max(longest_hold, seconds_since(*refused_since));
        refused_since.reset();
      } catch (const db::DatabaseError&) {
        if (!refused_since) refused_since = Clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  const auto run_start = Clock::now();
  Json result = sync_service::run_sync(ctx, secrets, nullptr);
  const double run_seconds = seconds_since(run_start);
  running = false;
  reader.join();
  prober.join();
  ::kill(server_pid, SIGKILL);
  ::waitpid(server_pid, nullptr, 0);
  std::filesystem::remove_all(dir);

  std::printf("\nsync run: %d records in the ledger, %d orders, %d ECO furnaces\n", records, orders, furnaces);
  for (const char* step : {"cs_contract", "eco_furnace", "match"}) {
    const Json& part = result["results"][step];
    std::printf("  %-12s %-6s %s\n", step, part.value("status", "").c_str(), part.value("message", "").c_str());
  }
  std::printf("run time                     %8.2f s    (target under 10 s)\n", run_seconds);
  std::printf("longest write-lock hold      %8.1f ms   (target at most 2000 ms)\n", longest_hold * 1000);
  std::printf("GET /api/records idle median %8.1f ms   (floor)\n", idle_median * 1000);
  std::printf("GET /api/records worst       %8.1f ms   over %d requests during the run\n", worst_records * 1000,
              records_requests);
  std::printf("  ratio worst / idle         %8.2f      (target at most %.2f: 2 x idle + longest hold)\n",
              worst_records / idle_median, (2 * idle_median + longest_hold) / idle_median);
  benchmark::Shutdown();
  return 0;
}
