// Heavy requests share a bounded number of workers and never those of light ones: with more slow
// heavy requests in progress than the pool has threads, health and a small write are still
// served, and past the bound on those waiting a heavy request is refused at once.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/server/http_server.h"
#include "live_server.h"
#include "support/held_qr_start.h"

using server_test::Client;
using server_test::LiveServer;
using server_test::Response;

namespace {

using namespace std::chrono_literals;

using test_support::HeldQrStart;

Response send_and_read(int port, const std::string& request) {
  Client client(port, 10s);
  EXPECT_TRUE(client.send(request));
  bool timed_out = false;
  Response r = server_test::parse_response(client.read_all(&timed_out));
  EXPECT_FALSE(timed_out) << request.substr(0, request.find('\r'));
  return r;
}

std::string post(const std::string& target, const std::string& body) {
  return server_test::request_text("POST", target,
                                   {"Content-Type: application/json", "Content-Length: " + std::to_string(body.size())},
                                   body);
}

std::future<Response> slow_qr_start(int port) {
  return std::async(std::launch::async, [port] { return send_and_read(port, post("/api/settings/eco-qr/start", "{}")); });
}

// More slow heavy requests than the pool has threads: they take only the heavy workers, the rest
// wait, and health and a small write are served beside them all the same.
TEST(BusyWorkers, HealthAndASmallWriteAnswerWhileMoreSlowHeavyRequestsThanThreadsAreInProgress) {
  constexpr int SLOW = server::MAX_WORKER_THREADS + 4;
  static_assert(SLOW - server::MAX_HEAVY_WORKERS <= server::MAX_WAITING_HEAVY);
  HeldQrStart platform;
  LiveServer live("", [&](server::LedgerHTTPServer& s) { s.test_route = platform.eco.route(); });

  std::vector<std::future<Response>> slow;
  for (int i = 0; i < SLOW; ++i) slow.push_back(slow_qr_start(live.port()));
  ASSERT_TRUE(platform.await_held(server::MAX_HEAVY_WORKERS, 30s))
      << platform.held() << " of " << server::MAX_HEAVY_WORKERS << " slow requests reached a worker";

  Response health = send_and_read(live.port(), "GET /api/health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(health.status, 200) << health.body;
  Response created = send_and_read(live.port(), post("/api/records", R"({"recipe_name": "繁忙时写入"})"));
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(common::parse_json(created.body).at("recipe_name"), "繁忙时写入");
  EXPECT_EQ(platform.held(), static_cast<int>(server::MAX_HEAVY_WORKERS)) << "heavy requests beyond their workers wait";

  // The slow ones were still in progress all along, and each is answered once released.
  for (auto& request : slow) EXPECT_EQ(request.wait_for(0s), std::future_status::timeout);
  platform.open();
  for (auto& request : slow) {
    Response r = request.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(common::parse_json(r.body).at("ok"), true);
  }
}

// Past the bound on heavy requests waiting, one more is refused at once, and light ones are not.
TEST(BusyWorkers, AHeavyRequestPastTheBoundOnThoseWaitingIsRefusedAtOnce) {
  constexpr std::size_t RUNNING = 2;
  constexpr std::size_t WAITING = 2;
  HeldQrStart platform;
  LiveServer live("", [&](server::LedgerHTTPServer& s) {
    s.test_route = platform.eco.route();
    s.max_heavy_workers = RUNNING;
    s.max_waiting_heavy = WAITING;
  });
  std::vector<std::future<Response>> slow;
  for (std::size_t i = 0; i < RUNNING; ++i) slow.push_back(slow_qr_start(live.port()));
  ASSERT_TRUE(platform.await_held(RUNNING, 30s));

  // Requests are sent until one is refused: those before it wait (none can start), so at most
  // WAITING of them are not refused.
  Response refused;
  std::size_t waiting = 0;
  for (int attempt = 0; attempt < 20 && refused.status != 503; ++attempt) {
    std::future<Response> probe = slow_qr_start(live.port());
    if (probe.wait_for(500ms) == std::future_status::ready) {
      refused = probe.get();
    } else {
      ++waiting;
      slow.push_back(std::move(probe));
    }
  }
  EXPECT_LE(waiting, WAITING);
  EXPECT_EQ(refused.status_line, "HTTP/1.0 503 Service Unavailable");
  EXPECT_EQ(server_test::error_of(refused), std::string(server::HEAVY_BUSY_MESSAGE));
  EXPECT_EQ(send_and_read(live.port(), "GET /api/sync/status HTTP/1.0\r\n\r\n").status, 200);

  platform.open();
  std::size_t served = 0;
  for (auto& request : slow) {
    Response r = request.get();
    // A probe slower than its look above may have been the refused one.
    if (r.status == 200) ++served;
  }
  EXPECT_GE(served, RUNNING + std::min(waiting, WAITING) - 1);
}

}  // namespace
