// Connection handling under idle, slow and excess clients, and the orderly stop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/server/http_server.h"
#include "live_server.h"

using server_test::Client;
using server_test::error_of;
using server_test::LiveServer;
using server_test::period_count;
using server_test::Response;

namespace {

using namespace std::chrono_literals;

// Each call opens a connection of its own and reads it to the end, so a good answer shows that the
// server still takes newcomers.
Response health(int port) {
  Client client(port, 5s);
  client.send("GET /api/health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  return server_test::parse_response(client.read_all());
}

auto with_deadline(std::chrono::milliseconds deadline) {
  return [deadline](server::LedgerHTTPServer& s) { s.request_deadline = deadline; };
}

TEST(Connections, HealthAnswersWhileManyClientsIdleOrDripFeed) {
  LiveServer live;
  std::vector<std::unique_ptr<Client>> idle;
  std::vector<std::unique_ptr<Client>> drip;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<Client>(live.port()));
  for (int i = 0; i < 100; ++i) {
    drip.push_back(std::make_unique<Client>(live.port()));
    // No line end follows, so the head stays incomplete and each later "x" only lengthens the
    // value of X-Slow.
    drip.back()->send("GET /api/health HTTP/1.0\r\nX-Slow: ");
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& client : drip) client->send("x");
    Response r = health(live.port());
    ASSERT_EQ(r.status, 200) << "round " << round;
    EXPECT_EQ(common::parse_json(r.body).at("ok"), true);
  }
}

// The deadline bounds the whole arrival, not the gap between bytes: the feeder sends every 50 ms,
// well inside 400 ms, so a deadline renewed by each byte would never pass and the connection would
// stay open.
TEST(Connections, ARequestStillArrivingAtTheDeadlineIsDroppedUnanswered) {
  LiveServer live("", with_deadline(400ms));
  Client dripper(live.port());
  dripper.send("GET /api/health HTTP/1.0\r\n");
  std::atomic<bool> stop{false};
  // Ends on its own once a send fails, as it does after the server has closed; the flag covers the
  // case where it has not.
  std::thread feeder([&] {
    while (!stop && dripper.send("X")) std::this_thread::sleep_for(50ms);
  });
  bool timed_out = true;
  std::string received = dripper.read_all(&timed_out);
  stop = true;
  feeder.join();
  EXPECT_FALSE(timed_out) << "the server closed the connection";
  EXPECT_EQ(received, "");
  EXPECT_EQ(health(live.port()).status, 200);
}

TEST(Connections, ConnectionsBeyondTheBoundAreRefusedAtOnce) {
  LiveServer live("", [](server::LedgerHTTPServer& s) { s.max_connections = 8; });
  std::vector<std::unique_ptr<Client>> held;
  // Eight silent connections use up the bound without sending a byte, so the health request is the
  // ninth and is refused although its path is valid.
  for (int i = 0; i < 8; ++i) held.push_back(std::make_unique<Client>(live.port()));
  Response refused = health(live.port());
  EXPECT_EQ(refused.status_line, "HTTP/1.0 503 Service Unavailable");
  EXPECT_EQ(error_of(refused), std::string(server::SERVER_BUSY_MESSAGE));
  EXPECT_EQ(refused.header("Cache-Control"), "no-store");
  EXPECT_EQ(refused.header("Content-Length"), std::to_string(refused.body.size()));

  held.clear();
  // The server notices the closed connections on its own time; ask until it has.
  int status = 0;
  for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
    status = health(live.port()).status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

// The 19 bytes sent are declared as 29 and the client keeps its side open, so the server cannot
// tell a slow sender from a finished one until the 400 ms have passed.
TEST(Connections, AShortBodyFromASilentSenderIsRefusedAndNothingIsWritten) {
  LiveServer live("", with_deadline(400ms));
  const std::string body = R"({"name": "2031-01"})";
  Client client(live.port());
  client.send("POST /api/periods HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size() + 10) + "\r\n\r\n" + body);
  Response r = server_test::parse_response(client.read_all());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), std::string(server::BODY_TIMEOUT_MESSAGE));
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // What arrived is valid JSON by itself, so a server that went ahead with it would have created
  // the period.
  EXPECT_EQ(period_count(live, "2031-01"), 0);
}

// Closing the sending side tells the server that no more will come, so the body is taken as it
// stands: 19 of 40 declared bytes parse and give 201, while a cut or empty body is a JSON error,
// not a timeout.
TEST(Connections, AShortBodyWhoseSenderClosedItsSideIsServedAsItCame) {
  LiveServer live;
  struct Row {
    std::string body;
    std::size_t declared;
    int status;
    const char* error;
  } rows[] = {
      {R"({"name": "2031-02"})", 40, 201, nullptr},
      {R"({"name": "2031-)", 40, 400, "请求体不是合法 JSON"},
      {"", 40, 400, "请求体不是合法 JSON"},
  };
  for (const Row& row : rows) {
    Client client(live.port());
    client.send("POST /api/periods HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(row.declared) + "\r\n\r\n" + row.body);
    client.close_sending_side();
    Response r = server_test::parse_response(client.read_all());
    EXPECT_EQ(r.status, row.status) << row.body;
    if (row.error != nullptr) {
      EXPECT_EQ(error_of(r), row.error) << row.body;
    }
  }
  EXPECT_EQ(period_count(live, "2031-02"), 1);
}

TEST(Connections, ABodyArrivingInPiecesIsServedWhole) {
  LiveServer live;
  const std::string body = R"({"name": "2031-03"})";
  Client client(live.port());
  client.send("POST /api/periods HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n");
  // Head first, then 19 single bytes at least 2 ms apart: the server has to gather the body over
  // time and stop at Content-Length, since the client does not close its side.
  for (char c : body) {
    std::this_thread::sleep_for(2ms);
    client.send(std::string(1, c));
  }
  Response r = server_test::parse_response(client.read_all());
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(period_count(live, "2031-03"), 1);
}

TEST(Connections, NothingFromTheRequestReachesAnErrorPageUnescaped) {
  LiveServer live;
  const std::string rows[] = {
      "<script>alert(1)</script> /x HTTP/1.0\r\n\r\n",
      "A\"'&<b> /<i>x</i> HTTP/1.0\r\n\r\n",
  };
  for (const std::string& request : rows) {
    Client client(live.port());
    client.send(request);
    Response r = server_test::parse_response(client.read_all());
    EXPECT_EQ(r.status, 501) << request;
    EXPECT_EQ(r.body.find("<script"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("<b>"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("<i>"), std::string::npos) << r.body;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << request;
  }
  // The checks above would also pass if the method were left out of the page; this one requires it
  // there in escaped form, the quotes around it included.
  Client client(live.port());
  client.send("<script>alert(1)</script> / HTTP/1.0\r\n\r\n");
  Response r = server_test::parse_response(client.read_all());
  EXPECT_NE(r.body.find("Unsupported method (&#x27;&lt;script&gt;alert(1)&lt;/script&gt;&#x27;)"),
            std::string::npos)
      << r.body;
}

TEST(Connections, StoppingFinishesARequestAlreadyWithAWorker) {
  LiveServer live;
  std::filesystem::create_directories(live.web_dir());
  const std::string big(8u << 20, 'b');
  test_support::write_file((live.web_dir() / "big.bin").string(), big);
  Client client(live.port());
  client.send("GET /big.bin HTTP/1.0\r\n\r\n");
  // The answer is far larger than the socket buffers, so its worker is still writing when the
  // stop is asked for; the client reads only afterwards.
  std::this_thread::sleep_for(300ms);
  // The client has read nothing yet, so a shutdown that waited for the whole answer to go out
  // would hold up the very read that lets it.
  live.server().shutdown();
  Response r = server_test::parse_response(client.read_all());
  EXPECT_EQ(r.status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch prints the size, not 8 MiB of text.
  EXPECT_TRUE(r.body == big) << r.body.size() << " bytes";
}

}  // namespace
