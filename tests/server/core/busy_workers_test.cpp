// Requests that take long hold their own worker, never another request's: with many slow
// requests in progress, health and a small write are still served.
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

TEST(BusyWorkers, HealthAndASmallWriteAnswerWhileSixteenSlowRequestsAreInProgress) {
  constexpr int SLOW = 16;
  static_assert(SLOW > server::WORKER_THREADS && SLOW < server::MAX_WORKER_THREADS);
  HeldQrStart platform;
  LiveServer live("", [&](server::LedgerHTTPServer& s) { s.test_route = platform.eco.route(); });

  std::vector<std::future<Response>> slow;
  for (int i = 0; i < SLOW; ++i) {
    slow.push_back(std::async(std::launch::async, [port = live.port()] {
      return send_and_read(port, post("/api/settings/eco-qr/start", "{}"));
    }));
  }
  ASSERT_TRUE(platform.await_held(SLOW, 30s)) << platform.held() << " of " << SLOW << " slow requests reached a worker";

  Response health = send_and_read(live.port(), "GET /api/health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(health.status, 200) << health.body;
  Response created = send_and_read(live.port(), post("/api/records", R"({"recipe_name": "繁忙时写入"})"));
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(common::parse_json(created.body).at("recipe_name"), "繁忙时写入");

  // The sixteen were still in progress all along, and each is answered once released.
  for (auto& request : slow) EXPECT_EQ(request.wait_for(0s), std::future_status::timeout);
  platform.open();
  for (auto& request : slow) {
    Response r = request.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(common::parse_json(r.body).at("ok"), true);
  }
}

}  // namespace
