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
// Health_WhileSixteenSlowRequests: sixteen heavy requests in progress (QR-login starts whose call
//   to a local stand-in of the ECO platform is held until released): as many as the heavy workers
//   take are held inside their handlers, the rest wait; reports the median and 99th-percentile
//   health latency meanwhile against the same measured in alternating rounds with the server idle
//   (ratio_median, ratio_p99; the aim is near 1: no light request waits behind a heavy one).
// Crowd_200Analytics, Crowd_200Exports90SlowReaders, Crowd_40PageVersionsSlowReaders: the engine
//   in a child process of its own over the same ledger, so that its peak resident memory (VmHWM,
//   reset before each case) and its thread count are its own, while a crowd runs: 200 analytics
//   requests at once; 200 CSV exports at once, 90 of them read at 16 KiB a second; 40 rounds of
//   "change the ledger, then read the reconcile page at 16 KiB a second". Reports health and
//   static-file p50/p99 meanwhile (the aim: health p99 below 100 ms), the engine's peak memory
//   (the aim: below the held-answer bound plus 200 MiB) and peak threads (at most
//   MAX_WORKER_THREADS workers beside the serve loop), and how many of the crowd were answered
//   200 or 503.
// InitDb_UpToDate / Lease_UpToDate: a fresh db::init_db on the up-to-date ledger (what every
//   request paid before workers kept their connection) against a lease of a kept connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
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

// The scratch directory of the run with its generated ledger and static panel, removed at exit.
struct Scratch {
  Scratch() {
    root = std::filesystem::temp_directory_path() / ("quenlo-health-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "web");
    std::filesystem::create_directories(root / "data");
    std::ofstream(root / "web" / "index.html") << std::string(2048, 'x');
    db_path = (root / "data" / "ledger.db").string();
    std::fprintf(stderr, "generating %d records in %s ...\n", g_records, db_path.c_str());
    bench_support::generate_ledger(db_path, g_records);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  server::ServerOptions options() const {
    server::ServerOptions o = server::module_defaults();
    o.host = "127.0.0.1";
    o.port = 0;
    o.db_path = db_path;
    o.secrets_path = (root / "data" / "secrets.json").string();
    o.excel_path = (root / "missing.xlsx").string();
    o.web_dir = (root / "web").string();
    return o;
  }

  std::filesystem::path root;
  std::string db_path;
};

Scratch* g_scratch = nullptr;

// One server for the whole run over the scratch ledger, in this process.
class BenchServer {
 public:
  BenchServer() {
    db_path_ = g_scratch->db_path;
    server::ServerOptions options = g_scratch->options();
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
  }
  int port() const { return server_->server_port; }
  const std::string& db_path() const { return db_path_; }
  HeldQrStart& held() { return held_; }

 private:
  HeldQrStart held_;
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
      constexpr int HELD = std::min<int>(SLOW, server::MAX_HEAVY_WORKERS);
      if (!held.await_held(HELD, std::chrono::seconds(60))) {
        error = "the slow requests did not reach the heavy workers";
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

// The engine in a child process of its own, forked before this process starts any thread, so
// that what /proc tells of it is the engine's alone.
class EngineProcess {
 public:
  explicit EngineProcess(const server::ServerOptions& options) {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(ends[0]);
      try {
        auto engine = server::create_server(options);
        const int port = engine->server_port;
        [[maybe_unused]] ssize_t ignored = ::write(ends[1], &port, sizeof(port));
        ::close(ends[1]);
        engine->serve_forever();
      } catch (...) {
      }
      ::_exit(0);
    }
    ::close(ends[1]);
    if (::read(ends[0], &port_, sizeof(port_)) != static_cast<ssize_t>(sizeof(port_))) port_ = 0;
    ::close(ends[0]);
    if (port_ == 0) throw std::runtime_error("the engine did not start");
  }
  ~EngineProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

  // A line of /proc/<pid>/status ("VmHWM:" in kB, "Threads:").
  long status(const char* key) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    }
    return -1;
  }
  // Starts the peak resident size afresh from the current one.
  void reset_peak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

EngineProcess* g_engine = nullptr;

// A crowd of requests on one thread: each connection sends its request and then reads its answer
// as fast as it comes, or (slow) SLOW_READ_BYTES a second, dropping what it reads. Slow readers
// keep a small receive buffer, so that what they have not read waits in the engine, not here.
class Crowd {
 public:
  static constexpr std::size_t SLOW_READ_BYTES = 16 * 1024;

  Crowd(int port) : port_(port) {}
  ~Crowd() { stop(); }

  void add(const std::string& target, bool slow) {
    std::lock_guard lock(mu_);
    pending_.push_back({target, slow});
  }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (Conn& c : conns_) {
      if (c.fd >= 0) ::close(c.fd);
    }
    conns_.clear();
  }
  // Answers by status so far (0: none yet).
  std::vector<int> statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }

 private:
  struct Request {
    std::string target;
    bool slow;
  };
  struct Conn {
    int fd = -1;
    bool slow = false;
    std::string head;
    std::size_t index = 0;
    std::size_t allowance = 0;
  };

  void open(const Request& request) {
    Conn c;
    c.fd = connect_loopback(port_, request.slow ? 16384 : 0);
    c.slow = request.slow;
    c.allowance = SLOW_READ_BYTES;
    const std::string text = "GET " + request.target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(c.fd, text.data(), text.size(), MSG_NOSIGNAL);
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    {
      std::lock_guard lock(mu_);
      c.index = statuses_.size();
      statuses_.push_back(0);
    }
    conns_.push_back(std::move(c));
  }

  void run() {
    std::vector<char> buffer(1 << 20);
    auto second = Clock::now();
    while (!stop_) {
      std::vector<Request> fresh;
      {
        std::lock_guard lock(mu_);
        fresh.swap(pending_);
      }
      for (const Request& request : fresh) open(request);
      if (Clock::now() - second >= std::chrono::seconds(1)) {
        second = Clock::now();
        for (Conn& c : conns_) c.allowance = SLOW_READ_BYTES;
      }
      std::vector<pollfd> fds;
      std::vector<Conn*> of;
      for (Conn& c : conns_) {
        if (c.fd < 0 || (c.slow && c.allowance == 0)) continue;
        fds.push_back({c.fd, POLLIN, 0});
        of.push_back(&c);
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Conn& c = *of[i];
        while (true) {
          const std::size_t want = c.slow ? std::min(c.allowance, buffer.size()) : buffer.size();
          if (want == 0) break;
          ssize_t n = ::recv(c.fd, buffer.data(), want, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) break;
          if (n == 0) {
            ::close(c.fd);
            c.fd = -1;
            break;
          }
          if (c.slow) c.allowance -= static_cast<std::size_t>(n);
          if (c.head.size() < 12) {
            c.head.append(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(n), 12 - c.head.size()));
            if (c.head.size() == 12) {
              std::lock_guard lock(mu_);
              statuses_[c.index] = std::atoi(c.head.c_str() + 9);
            }
          }
        }
      }
    }
  }

  const int port_;
  std::mutex mu_;
  std::vector<Request> pending_;
  std::vector<int> statuses_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Health and static-file latencies while `load` runs for `window`, with the engine's peak memory
// and threads over the window, reported as the case's counters.
void measure_beside(benchmark::State& state, Crowd& crowd, std::chrono::seconds window,
                    const std::function<void(Clock::time_point started)>& during = {}) {
  const int port = g_engine->port();
  for (int i = 0; i < 20; ++i) request(port, HEALTH);
  const long threads_before = g_engine->status("Threads:");
  g_engine->reset_peak();
  const long rss_before = g_engine->status("VmHWM:");
  std::atomic<bool> done{false};
  std::atomic<long> peak_threads{0};
  std::thread sampler([&] {
    while (!done) {
      peak_threads = std::max(peak_threads.load(), g_engine->status("Threads:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<double> health, statics;
  std::string error;
  crowd.start();
  const auto started = Clock::now();
  try {
    while (Clock::now() - started < window) {
      if (during) during(started);
      auto begin = Clock::now();
      request(port, HEALTH);
      health.push_back(seconds_since(begin) * 1e3);
      begin = Clock::now();
      request(port, STATIC_FILE);
      statics.push_back(seconds_since(begin) * 1e3);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  const long peak_rss = g_engine->status("VmHWM:");
  done = true;
  sampler.join();
  const std::vector<int> statuses = crowd.statuses();
  crowd.stop();
  if (error.empty() && health.empty()) error = "no health probe was answered";
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  int ok = 0, busy = 0, unanswered = 0;
  for (int status : statuses) {
    if (status == 200) ++ok;
    else if (status == 503) ++busy;
    else if (status == 0) ++unanswered;
  }
  state.counters["health_p50_ms"] = percentile(health, 0.5);
  state.counters["health_p99_ms"] = percentile(health, 0.99);
  state.counters["health_max_ms"] = percentile(health, 1.0);
  state.counters["static_p50_ms"] = percentile(statics, 0.5);
  state.counters["static_p99_ms"] = percentile(statics, 0.99);
  state.counters["probes"] = static_cast<double>(health.size());
  state.counters["engine_peak_MiB"] = static_cast<double>(peak_rss) / 1024.0;
  state.counters["engine_before_MiB"] = static_cast<double>(rss_before) / 1024.0;
  state.counters["engine_threads_before"] = static_cast<double>(threads_before);
  state.counters["engine_peak_threads"] = static_cast<double>(peak_threads.load());
  state.counters["answered_200"] = ok;
  state.counters["answered_503"] = busy;
  state.counters["unanswered"] = unanswered;
  // Let the engine's extra workers leave before the next case.
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

void Crowd_200Analytics(benchmark::State& state) {
  for (auto _ : state) {
    Crowd crowd(g_engine->port());
    for (int i = 0; i < 200; ++i) crowd.add("/api/analytics", false);
    measure_beside(state, crowd, std::chrono::seconds(30));
  }
}

void Crowd_200Exports90SlowReaders(benchmark::State& state) {
  for (auto _ : state) {
    Crowd crowd(g_engine->port());
    for (int i = 0; i < 200; ++i) crowd.add("/api/export/csv", i % 20 < 9);
    // Past the heavy wait limit, so that those refused for want of room are seen.
    measure_beside(state, crowd, server::HEAVY_WAIT_LIMIT + std::chrono::seconds(5));
  }
}

void Crowd_40PageVersionsSlowReaders(benchmark::State& state) {
  for (auto _ : state) {
    Crowd crowd(g_engine->port());
    db::LedgerConnection ledger = db::init_db(g_scratch->db_path);
    int rounds = 0;
    // A round every half second: a change of the ledger, then a slow reader of the page.
    measure_beside(state, crowd, server::HEAVY_WAIT_LIMIT + std::chrono::seconds(25), [&](Clock::time_point started) {
      while (rounds < 40 && Clock::now() - started >= std::chrono::milliseconds(500) * rounds) {
        ledger.execute("UPDATE furnace_records SET note = COALESCE(note, '') || '+' WHERE id = 1");
        ledger.commit();
        crowd.add("/api/sync/candidates", true);
        ++rounds;
      }
    });
    ledger.close();
  }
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
BENCHMARK(Crowd_200Analytics)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Crowd_200Exports90SlowReaders)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Crowd_40PageVersionsSlowReaders)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(InitDb_UpToDate)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Lease_UpToDate)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--records=", 10) == 0) g_records = std::atoi(argv[i] + 10);
  }
  // The ledger and the engine's own process come first: the engine is forked before this process
  // starts a thread.
  Scratch scratch;
  g_scratch = &scratch;
  EngineProcess engine(scratch.options());
  g_engine = &engine;
  return bench_support::run_benchmarks(argc, argv, g_records);
}
