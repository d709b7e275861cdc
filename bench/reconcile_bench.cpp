// The reconcile page and a record deletion on a 100,000-record ledger with 100,000 open sell
// orders, against their floors in the same run; then GET /api/sync/candidates through a live
// server on a ledger the size of a large user's.
//
// - candidates: write_reconcile_candidates (every unsold output scored against the sell orders and
//   the free slots of later furnaces, through their indexes, written as text), against the floor
//   of reading the two tables it must read anyway, every row made a map (SELECT * of
//   furnace_records and raw_sell_orders).
// - delete: one record that others reused, with its slots, claims and bound sell order, deleted
//   in a transaction that is then rolled back, against one rolled-back DELETE of a plain record.
// - server (after the benchmarks above; skip with --no-server): 100,000 records of which about
//   20,000 outputs wait for a sale, 1,000,000 material slots, 5,000 sell orders. The page's time to
//   its first byte and to its last, and the server's memory added (peak resident size during the
//   requests over the resident size before them), for one request alone and for eight at once,
//   each after a commit so that it is built anew. Floors of the same run: reading every row of the
//   three tables the page reads (typed, no map), and sending a static file of the answer's size
//   through the same server; the memory floor is the answer itself.
//
//   reconcile_bench [--no-server] [--keep-ledger=PATH] [benchmark flags]
//   reconcile_bench --page-of=LEDGER --out=FILE [--on-thread]
//   reconcile_bench --reconcile-of=LEDGER [--changed-between]
//
// --keep-ledger=PATH copies the generated ledger to PATH. --page-of writes the page of an existing
// ledger to FILE and prints the time it took to open the ledger and to build the page, nothing
// else: the bytes of two builds compare with cmp. --on-thread builds it on a thread of its own, as
// a server worker does, instead of the main thread (their heaps come from different malloc arenas).
// --reconcile-of runs the automatic reconcile pass once on a copy of an existing ledger (the one a
// sync run holds the write lock for) and prints its time and result, nothing else; with
// --changed-between another connection commits a setting of its own after the pass's read ahead, as a
// record written during a sync run does, so that the pass reads again under the lock. Also printed:
// how long the pass held the write lock, as another connection trying it every millisecond sees.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ledger_fixture.h"
#include "lock_probe.h"
#include "table_digest.h"
#include "ledger_backend/db/beside/beside.h"
#include "ledger_backend/common/transaction.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/db/record_rows.h"
#include "ledger_backend/server/http_server.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "server/core/live_server.h"
#include "support/temp_dir.h"

namespace {

constexpr int kRecords = 100000;
constexpr int kSellOrders = 100000;

test_support::TempDir g_dir;
std::string g_db_path;
std::int64_t g_reused = 0;

// Sell orders named like the ledger's outputs (some with asset ids and wears), one free material
// slot in twenty furnaces, and one furnace whose output two later furnaces took.
void add_orders_and_slots(db::LedgerConnection& conn) {
  std::mt19937_64 rng(99);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  const char* weapons[] = {"AK-47", "M4A1-S", "M4A4", "AWP", "USP-S", "Glock-18", "Desert Eagle", "P250",
                           "MP9", "MAC-10", "FAMAS", "Galil AR", "SSG 08", "UMP-45", "P90", "Five-SeveN"};
  const char* skins[] = {"红线", "火蛇", "二西莫夫", "血腥运动", "霓虹骑士", "皇后", "印花集", "黑色魅影",
                         "怪兽在B", "深红之网", "渐变之色", "蓝色层压板", "都市伪装", "夜愿", "破晓"};
  const char* wears[] = {"崭新出厂", "略有磨损", "久经沙场", "破损不堪", "战痕累累"};
  const char* platforms[] = {"BUFF", "YOUYOU", "C5", "ECO", "CSFLOAT"};
  std::vector<db::Params> orders;
  for (int i = 0; i < kSellOrders; ++i) {
    const std::string name = weapons[pick(16)] + std::string(" | ") + skins[pick(15)] + " (" + wears[pick(5)] + ")";
    char sold_at[32];
    std::snprintf(sold_at, sizeof sold_at, "2024-%02d-%02d %02d:00:00", 1 + pick(12), 1 + pick(28), pick(24));
    const bool has_asset = pick(10) == 0;
    orders.push_back({"SO" + std::to_string(i), platforms[pick(5)], name, "", pick(4) == 0 ? db::Value(0.01 + pick(99000) / 1e5) : db::Value(),
                      20.0 + pick(3000), db::Value(), has_asset ? db::Value("AS" + std::to_string(pick(200000))) : db::Value(""),
                      sold_at, pick(50) == 0 ? "cancelled" : "success"});
  }
  conn.execute_many(
      "INSERT INTO raw_sell_orders (order_id, platform, item_name, market_hash_name, float_value, gross_price, "
      "net_price, asset_id, sold_at, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      orders);
  std::vector<db::Params> slots;
  for (int furnace = 1; furnace <= kRecords; furnace += 20) {
    const std::string name = weapons[pick(16)] + std::string(" | ") + skins[pick(15)] + " (" + wears[pick(5)] + ")";
    slots.push_back({furnace, 1, name, "unmatched", 5.0 + pick(100)});
  }
  conn.execute_many(
      "INSERT INTO furnace_materials (furnace_record_id, slot_index, item_name, match_status, eco_ref_price) "
      "VALUES (?, ?, ?, ?, ?)",
      slots);
  // Make sure the reused furnace can be bound: unsold, with a value.
  g_reused = kRecords / 2;
  conn.execute("UPDATE furnace_records SET sale_status = 'pending_sale', output_sold_f = NULL, output_value_e = 50, "
               "matched_sell_order_id = NULL WHERE id = ?",
               {g_reused});
  conn.execute("INSERT INTO purchase_order_claims (platform, order_id, furnace_record_id, created_at) "
               "VALUES ('BUFF', 'PO1', ?, '2024-01-01 00:00:00')",
               {g_reused});
}

void build_ledger() {
  g_db_path = g_dir.file("ledger.db");
  db::LedgerConnection conn = db::init_db(g_db_path);
  conn.execute("BEGIN IMMEDIATE");
  bench_support::generate_records(conn, kRecords);
  add_orders_and_slots(conn);
  conn.commit();
  sync_service::SyncContext ctx;
  ctx.conn = &conn;
  sync_service::bind_reinvest_output(ctx, g_reused, kRecords - 5, nullptr, nullptr, true);
  conn.execute_script("PRAGMA wal_checkpoint(TRUNCATE)");
}

void BM_Candidates(benchmark::State& state) {
  db::LedgerConnection conn = db::init_db(g_db_path);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const sync_service::PageText page = sync_service::write_reconcile_candidates(conn);
    bytes = page.size();
    benchmark::DoNotOptimize(page.view().data());
  }
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["pending_sell"] = static_cast<double>(sync_service::count_reconcile_candidates(conn).pending_sell);
}

void BM_CandidatesFloor(benchmark::State& state) {
  db::LedgerConnection conn = db::init_db(g_db_path);
  for (auto _ : state) {
    std::size_t rows = 0;
    for (const char* sql : {"SELECT * FROM furnace_records", "SELECT * FROM raw_sell_orders"}) {
      conn.for_each_row(sql, {}, [&](const db::Row& row) {
        common::Json map = row.to_object();
        benchmark::DoNotOptimize(map);
        ++rows;
        return true;
      });
    }
    benchmark::DoNotOptimize(rows);
  }
}

void BM_Delete(benchmark::State& state) {
  db::LedgerConnection conn = db::init_db(g_db_path);
  sync_service::SyncContext ctx;
  ctx.conn = &conn;
  for (auto _ : state) {
    common::ImmediateTransaction<db::LedgerConnection> scope(conn);
    sync_service::delete_record_cascade(ctx, g_reused);
  }
}

void BM_DeleteFloor(benchmark::State& state) {
  db::LedgerConnection conn = db::init_db(g_db_path);
  for (auto _ : state) {
    common::ImmediateTransaction<db::LedgerConnection> scope(conn);
    conn.execute("DELETE FROM furnace_records WHERE id = ?", {kRecords / 3});
  }
}


// ---------------------------------------------------------------------------------------------
// GET /api/sync/candidates through a live server

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The process's resident size and its peak, in bytes; writing "5" to clear_refs starts a new peak.
std::size_t status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field))) * 1024;
  }
  return 0;
}
void restart_peak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Fetched {
  double first_byte = 0;  // seconds
  double last_byte = 0;
  std::size_t body = 0;
};

// One GET read to its end into a small buffer (the client keeps nothing).
Fetched fetch(int port, const std::string& target) {
  const Clock::time_point start = Clock::now();
  const int fd = server_test::connect_loopback(port);
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    throw std::runtime_error("send");
  }
  Fetched fetched;
  std::string head;
  bool in_body = false;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    if (fetched.first_byte == 0) fetched.first_byte = seconds_since(start);
    if (in_body) {
      fetched.body += static_cast<std::size_t>(n);
      continue;
    }
    head.append(buffer, static_cast<std::size_t>(n));
    if (const std::size_t end = head.find("\r\n\r\n"); end != std::string::npos) {
      if (head.compare(0, 12, "HTTP/1.0 200") != 0) throw std::runtime_error("answer: " + head.substr(0, 200));
      fetched.body = head.size() - end - 4;
      in_body = true;
    }
  }
  ::close(fd);
  fetched.last_byte = seconds_since(start);
  return fetched;
}

// A server on `db_path` with `web` as its panel directory, serving on its own thread.
class LiveServer {
 public:
  LiveServer(const std::string& db_path, const std::string& web) {
    server::ServerOptions options = server::module_defaults();
    options.host = "127.0.0.1";
    options.port = 0;
    options.db_path = db_path;
    options.secrets_path = g_dir.file("secrets.json");
    options.excel_path = g_dir.file("missing.xlsx");
    options.web_dir = web;
    server_ = server::create_server(options);
    server_->quiet = true;
    loop_ = std::thread([s = server_] { s->serve_forever(); });
  }
  ~LiveServer() {
    server_->shutdown();
    loop_.join();
    server_->server_close();
  }
  int port() const { return server_->server_port; }

 private:
  std::shared_ptr<server::LedgerHTTPServer> server_;
  std::thread loop_;
};

// The large user's ledger: 100,000 records, about 20,000 outputs waiting for a sale, 1,000,000
// slots, 5,000 sell orders named like the outputs, 40 purchase orders.
std::string build_server_ledger() {
  const std::string path = g_dir.file("large.db");
  db::LedgerConnection conn = db::init_db(path);
  conn.execute("BEGIN IMMEDIATE");
  bench_support::generate_records(conn, kRecords);
  bench_support::generate_slots(conn, kRecords, 1000000, false);
  conn.execute("UPDATE furnace_records SET sale_status = 'pending_sale', output_sold_f = NULL "
               "WHERE sale_status = 'settled' AND id % 20 = 7");
  std::mt19937_64 rng(5);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  std::vector<std::string> names;
  conn.for_each_row("SELECT DISTINCT output_name_d FROM furnace_records LIMIT 2000", {}, [&](const db::Row& row) {
    names.push_back(row[0].get<std::string>());
    return true;
  });
  std::vector<db::Params> orders;
  for (int i = 0; i < 5000; ++i) {
    char sold_at[32];
    std::snprintf(sold_at, sizeof sold_at, "2024-%02d-%02d %02d:00:00", 1 + pick(12), 1 + pick(28), pick(24));
    orders.push_back({"L" + std::to_string(i), i % 2 == 0 ? "BUFF" : "YOUYOU", names[static_cast<std::size_t>(pick(static_cast<int>(names.size())))],
                      20.0 + pick(3000), sold_at, "success"});
  }
  conn.execute_many(
      "INSERT INTO raw_sell_orders (order_id, platform, item_name, gross_price, sold_at, status) VALUES (?, ?, ?, ?, ?, ?)",
      orders);
  std::vector<db::Params> purchases;
  for (int i = 0; i < 40; ++i) purchases.push_back({"P" + std::to_string(i), "BUFF", names[static_cast<std::size_t>(i)], 5.0 + i, "success"});
  conn.execute_many("INSERT INTO raw_purchase_orders (order_id, platform, item_name, price, status) VALUES (?, ?, ?, ?, ?)",
                    purchases);
  conn.commit();
  conn.execute_script("PRAGMA wal_checkpoint(TRUNCATE)");
  return path;
}

// A commit through a connection of the bench's own: the next request builds the page anew.
void touch(const std::string& path) {
  db::LedgerConnection conn = db::init_db(path);
  conn.execute("UPDATE app_settings SET value = value WHERE key = 'usd_cny_rate'");
  conn.execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('bench_touch', ?)",
               {std::to_string(Clock::now().time_since_epoch().count())});
  conn.commit();
}

struct Measured {
  double first_byte = 0;  // the slowest request's
  double last_byte = 0;
  std::size_t body = 0;
  double added_mb = 0;  // peak resident size over the size before, MB
};

Measured measure(int port, const std::string& target, int clients) {
  restart_peak();
  const std::size_t before = status_bytes("VmRSS:");
  std::vector<Fetched> results(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = fetch(port, target); });
  }
  for (std::thread& thread : threads) thread.join();
  Measured measured;
  const std::size_t peak = status_bytes("VmHWM:");
  measured.added_mb = static_cast<double>(peak - std::min(before, peak)) / 1e6;
  for (const Fetched& result : results) {
    measured.first_byte = std::max(measured.first_byte, result.first_byte);
    measured.last_byte = std::max(measured.last_byte, result.last_byte);
    measured.body = result.body;
  }
  return measured;
}

// Reading every row of the tables the page reads, typed.
double read_floor(const std::string& path) {
  db::LedgerConnection conn = db::init_db(path);
  const Clock::time_point start = Clock::now();
  std::size_t bytes = 0;
  for (const char* sql : {"SELECT * FROM furnace_records", "SELECT * FROM furnace_materials", "SELECT * FROM raw_sell_orders"}) {
    db::RecordCursor cursor(conn, sql);
    while (cursor.next()) {
      const db::RecordRow row = cursor.row();
      for (std::size_t i = 0; i < row.size(); ++i) bytes += row.at(i).bytes.size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  return seconds_since(start);
}

void run_server_benchmark() {
  std::fprintf(stderr, "generating the server's ledger ...\n");
  const std::string path = build_server_ledger();
  const std::string small = g_dir.file("small.db");
  bench_support::generate_ledger(small, 10);
  const std::string web = g_dir.file("web");
  std::filesystem::create_directories(web);
  LiveServer live(path, web);
  LiveServer other(small, web);
  // The page another ledger asked for releases the large one's: each measurement starts without it.
  const auto release_page = [&] { fetch(other.port(), "/api/sync/candidates"); };

  const Measured alone = measure(live.port(), "/api/sync/candidates", 1);
  // A static file of the answer's size through the same server: the transfer floor.
  {
    std::ofstream file(web + "/page.json", std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (std::size_t left = alone.body; left > 0;) {
      const std::size_t n = std::min(left, block.size());
      file.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  release_page();
  touch(path);
  const Measured again = measure(live.port(), "/api/sync/candidates", 1);
  const Measured cached = measure(live.port(), "/api/sync/candidates", 1);
  release_page();
  touch(path);
  const Measured eight = measure(live.port(), "/api/sync/candidates", 8);
  const Measured transfer = measure(live.port(), "/page.json", 1);
  const Measured transfer8 = measure(live.port(), "/page.json", 8);
  const double floor_read = read_floor(path);
  std::filesystem::remove(web + "/page.json");

  const double answer_mb = static_cast<double>(alone.body) / 1e6;
  std::printf("\nGET /api/sync/candidates, 100,000 records, %lld pending sale, 1,000,000 slots: answer %.1f MB\n",
              static_cast<long long>([&] {
                db::LedgerConnection conn = db::init_db(path);
                return sync_service::count_reconcile_candidates(conn).pending_sell;
              }()),
              answer_mb);
  std::printf("  alone:        first byte %.2f s, last byte %.2f s, memory added %.1f MB (%.2fx the answer)\n",
              alone.first_byte, alone.last_byte, alone.added_mb, alone.added_mb / answer_mb);
  std::printf("  alone again:  first byte %.2f s, last byte %.2f s, memory added %.1f MB (%.2fx the answer)\n",
              again.first_byte, again.last_byte, again.added_mb, again.added_mb / answer_mb);
  std::printf("  unchanged:    first byte %.3f s, last byte %.2f s, memory added %.1f MB (the shared page)\n",
              cached.first_byte, cached.last_byte, cached.added_mb);
  std::printf("  eight at once: slowest first byte %.2f s, last byte %.2f s, memory added %.1f MB (%.2fx one page's %.1f MB)\n",
              eight.first_byte, eight.last_byte, eight.added_mb, eight.added_mb / std::max(alone.added_mb, again.added_mb),
              std::max(alone.added_mb, again.added_mb));
  std::printf("  floor, read every row of the three tables: %.2f s\n", floor_read);
  std::printf("  floor, a static file of the answer's size: last byte %.2f s alone, %.2f s eight at once\n",
              transfer.last_byte, transfer8.last_byte);
  std::printf("  page / (read + transfer floor): %.2f alone, %.2f eight at once\n",
              alone.last_byte / (floor_read + transfer.last_byte), eight.last_byte / (floor_read + transfer8.last_byte));
  std::printf("  memory floor: the answer, %.1f MB\n", answer_mb);
}

// Writes the page of the ledger at `ledger` to `out`; returns the seconds the page took.
double write_page_of(const std::string& ledger, const std::string& out) {
  const Clock::time_point opening = Clock::now();
  db::LedgerConnection conn = db::init_db(ledger);
  std::printf("open %.3f s\n", seconds_since(opening));
  const Clock::time_point start = Clock::now();
  const sync_service::PageText page = sync_service::write_reconcile_candidates(conn);
  const double took = seconds_since(start);
  std::ofstream file(out, std::ios::binary);
  file.write(page.view().data(), static_cast<std::streamsize>(page.view().size()));
  if (!file) throw std::runtime_error("cannot write " + out);
  return took;
}

// User and system time of this process so far.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs the automatic reconcile pass once on a copy of the ledger at `ledger` (the original stays
// as it is, so runs repeat); prints its time and result.
void reconcile_of(const std::string& ledger, bool changed_between) {
  test_support::TempDir dir;
  const std::string copy = (dir.path() / "ledger.db").string();
  std::filesystem::copy_file(ledger, copy);
  db::LedgerConnection conn = db::init_db(copy);
  Clock::time_point locked;
  sync_service::SyncContext ctx;
  ctx.reconcile_probe.after_preread = [&] {
    if (!changed_between) return;
    db::LedgerConnection other = db::get_connection(copy);
    other.execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('bench_changed_between', '1')");
    other.commit();
  };
  ctx.reconcile_probe.preread_checked = [&](bool) { locked = Clock::now(); };
  ctx.conn = &conn;
  ctx.workbook_path = (dir.path() / "no-workbook.xlsx").string();
  ctx.now = [] { return std::string("2026-12-18 00:00:00"); };
  const std::vector<std::string> tables = {"furnace_records", "furnace_materials", "periods", "purchase_order_claims",
                                           "raw_sell_orders", "sqlite_sequence"};
  if (bench_digest::enabled()) {
    bench_digest::stamp_columns(conn, tables);
    conn.commit();  // the copy's own: the connection committing between must not wait for it
  }
  // The checkpoint a large commit runs comes after the lock is let go, and does not count.
  bench_lock::LockProbe probe(copy);
  const double cpu_before = cpu_seconds();
  const db::beside::Counts beside_before = db::beside::counts();
  const Clock::time_point start = Clock::now();
  const common::Json result = sync_service::_run_reconcile(ctx);
  const db::beside::Counts beside_after = db::beside::counts();
  const double to_return = seconds_since(locked);
  const double longest_refused = probe.stop();
  std::printf(
      "reconcile of %s: %.3f s, CPU %.3f s, write lock held %.3f s (from the lock to the pass's return %.3f s)\n%s\n",
      ledger.c_str(), seconds_since(start), cpu_seconds() - cpu_before, longest_refused, to_return,
      result.dump().c_str());
  std::printf("helper threads started %llu, readers opened %llu\n",
              static_cast<unsigned long long>(beside_after.threads_started - beside_before.threads_started),
              static_cast<unsigned long long>(beside_after.readers_opened - beside_before.readers_opened));
  if (bench_digest::enabled()) bench_digest::print_digests(conn, tables);
}

}  // namespace

int main(int argc, char** argv) {
  bool with_server = true;
  std::string kept_ledger, page_of, page_out;
  bool on_thread = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-server") == 0) {
      with_server = false;
    } else if (std::strncmp(argv[i], "--keep-ledger=", 14) == 0) {
      kept_ledger = argv[i] + 14;
    } else if (std::strncmp(argv[i], "--page-of=", 10) == 0) {
      page_of = argv[i] + 10;
    } else if (std::strncmp(argv[i], "--out=", 6) == 0) {
      page_out = argv[i] + 6;
    } else if (std::strcmp(argv[i], "--on-thread") == 0) {
      on_thread = true;
    } else if (std::strncmp(argv[i], "--reconcile-of=", 15) == 0) {
      reconcile_of(argv[i] + 15, argc > i + 1 && std::strcmp(argv[i + 1], "--changed-between") == 0);
      return 0;
    } else {
      args.push_back(argv[i]);
    }
  }
  argc = static_cast<int>(args.size());
  argv = args.data();
  if (!page_of.empty()) {
    if (page_out.empty()) throw std::runtime_error("--page-of needs --out=FILE");
    double took = 0.0;
    if (on_thread) {
      std::thread([&] { took = write_page_of(page_of, page_out); }).join();
    } else {
      took = write_page_of(page_of, page_out);
    }
    std::printf("page of %s: %.3f s\n", page_of.c_str(), took);
    return 0;
  }
  build_ledger();
  if (!kept_ledger.empty()) std::filesystem::copy_file(g_db_path, kept_ledger);
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("candidates", BM_Candidates)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("floor: read both tables as maps", BM_CandidatesFloor)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RegisterBenchmark("delete a reused record", BM_Delete)->Unit(benchmark::kMillisecond)->Iterations(20);
  benchmark::RegisterBenchmark("floor: delete a plain record", BM_DeleteFloor)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(20);

  struct Ratio : benchmark::ConsoleReporter {
    std::vector<std::pair<std::string, double>> times;
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const Run& run : runs) times.emplace_back(run.benchmark_name(), run.GetAdjustedRealTime());
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.times.size() == 4) {
    std::printf("candidates / floor: %.2f\ndelete / floor: %.2f\n", reporter.times[0].second / reporter.times[1].second,
                reporter.times[2].second / reporter.times[3].second);
  }
  benchmark::Shutdown();
  if (with_server) run_server_benchmark();
  return 0;
}
