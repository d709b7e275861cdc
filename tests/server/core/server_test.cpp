// The live server: wire format, guards, token, routing and the base's own answers.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/server/http_server.h"
#include "ledger_backend/server/responses.h"
#include "live_server.h"

using server_test::error_of;
using server_test::exchange;
using server_test::LiveServer;
using server_test::request_text;
using server_test::Response;

namespace {

// A route that answers 200 to a bare GET, used as "the guards let it pass".
constexpr const char* PASSING_GET = "/api/sync/status";
// Rows that expect this status leave their error text empty, because a successful answer has no
// error to compare.
constexpr int PASSED = 200;

// Port 0 leaves the choice to the system, so the number is known only after binding. Both the
// fixture and the server's own address must then report the chosen port, not the 0 that was asked
// for.
TEST(LedgerServer, BindsPortZeroAndReportsTheChosenPort) {
  LiveServer live;
  EXPECT_GT(live.port(), 0);
  EXPECT_EQ(live.server().server_address.second, live.port());
  EXPECT_EQ(live.server().server_name, "127.0.0.1");
  // No request has been sent yet, so the ledger file must come from building the server, not from
  // the first worker that needs it.
  EXPECT_TRUE(std::filesystem::exists(live.dir().path() / "data" / "ledger.db"));
  EXPECT_TRUE(live.server().quiet);
}

// The name localhost is reported as the IPv4 loopback address, and an IPv6 literal is refused with
// an exception from the constructor.
TEST(LedgerServer, LocalhostBindsTheLoopbackAddressAndIpv6Fails) {
  auto server = std::make_shared<server::LedgerHTTPServer>("localhost", 0);
  EXPECT_EQ(server->server_name, "127.0.0.1");
  EXPECT_THROW(server::LedgerHTTPServer("::1", 0), std::system_error);
  // 70000 does not fit in 16 bits. Cut down without a check it would become 70000 - 65536 = 4464
  // and bind a port nobody asked for, so the constructor has to throw instead.
  EXPECT_THROW(server::LedgerHTTPServer("127.0.0.1", 70000), std::system_error);
}

// While `first` listens, a second bind to its port must throw; after server_close() the same port
// must be free at once, so a restart need not wait.
TEST(LedgerServer, APortHeldByALiveListenerCannotBeBound) {
  auto first = std::make_shared<server::LedgerHTTPServer>("127.0.0.1", 0);
  EXPECT_THROW(server::LedgerHTTPServer("127.0.0.1", first->server_port), std::system_error);
  // Copied before closing, so that the second bind does not depend on what server_close() leaves
  // in the field.
  int port = first->server_port;
  first->server_close();
  EXPECT_NO_THROW(server::LedgerHTTPServer("127.0.0.1", port));
}

// The directory exists but cannot be opened as a database file, so create_server() must throw
// instead of returning a server without a ledger. The exception type is left open on purpose: the
// check accepts whatever is thrown.
TEST(LedgerServer, ADatabasePathThatIsADirectoryFailsTheBuild) {
  test_support::TempDir dir;
  server::ServerOptions options = server::module_defaults();
  options.host = "127.0.0.1";
  options.port = 0;
  options.db_path = dir.path().string();
  EXPECT_ANY_THROW(server::create_server(options));
}

// Headers are compared by position, so reordering them, or inserting one among the first five,
// fails here even when the values are right.
TEST(LedgerServer, JsonAnswersCarryTheExactHead) {
  LiveServer live;
  Response r = live.get("/api/periods");
  EXPECT_EQ(r.status_line, "HTTP/1.0 404 Not Found");
  // An ASSERT, since the lines below index up to headers[4] and would read past the end of a
  // shorter list.
  ASSERT_GE(r.headers.size(), 5u);
  EXPECT_EQ(r.headers[0].first, "Server");
  EXPECT_TRUE(r.headers[0].second.starts_with("Quenlo/1.0 "));
  EXPECT_EQ(r.headers[1].first, "Date");
  EXPECT_TRUE(std::regex_match(r.headers[1].second,
                               std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")));
  EXPECT_EQ(r.headers[2], std::make_pair(std::string("Content-Type"), std::string("application/json; charset=utf-8")));
  EXPECT_EQ(r.headers[3].first, "Content-Length");
  // The length counts bytes, not characters. The five Chinese characters take three bytes each in
  // UTF-8, so this body of 36 characters must announce 46.
  EXPECT_EQ(r.headers[3].second, std::to_string(r.body.size()));
  EXPECT_EQ(r.headers[4], std::make_pair(std::string("Cache-Control"), std::string("no-store")));
  EXPECT_EQ(r.body, R"({"error": "接口不存在: GET /api/periods"})");
}

TEST(LedgerServer, KeepAliveRequestsStillGetOneHttp10AnswerAndAClose) {
  LiveServer live;
  // Two complete requests go out together. If the server honoured keep-alive, it would find the
  // second one waiting and answer it too.
  Response r = exchange(live.port(), request_text("GET", PASSING_GET, {"Connection: keep-alive"}) +
                                         request_text("GET", PASSING_GET));
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  // The search starts at offset 1 to step over the first status line, so a hit would mean a second
  // answer.
  EXPECT_EQ(r.raw.find("HTTP/1.0", 1), std::string::npos) << "only one answer per connection";
}

// A 404 that names the verb and path means no API route matched. The 400 rows show the opposite:
// their messages concern a missing parameter, a bad limit or an empty body, so the route was found
// although the target carried a query, a `;` part, a fragment or a full URL. Outside /api the
// message is the short one, as for PUT /index.html.
TEST(LedgerServer, RoutesMatchVerbAndExactPath) {
  LiveServer live;
  // In the refused paths, case and a trailing slash count, and %31 is echoed undecoded. An id of
  // twenty nines exceeds even the unsigned 64-bit maximum, about 1.8e19, and must end as an
  // unknown route, not as a wrapped number.
  struct Row {
    const char* method;
    const char* target;
    int status;
    const char* error;
  } rows[] = {
      {"GET", "/api/periods", 404, "接口不存在: GET /api/periods"},
      {"GET", "/api/records/5", 404, "接口不存在: GET /api/records/5"},
      {"PUT", "/api/records/5", 404, "接口不存在: PUT /api/records/5"},
      {"PATCH", "/api/records/", 404, "接口不存在: PATCH /api/records/"},
      {"PATCH", "/api/records/abc", 404, "接口不存在: PATCH /api/records/abc"},
      {"PATCH", "/api/records/-1", 404, "接口不存在: PATCH /api/records/-1"},
      {"DELETE", "/api/records/5/", 404, "接口不存在: DELETE /api/records/5/"},
      {"PATCH", "/api/records/99999999999999999999", 404, "接口不存在: PATCH /api/records/99999999999999999999"},
      {"GET", "/api/sync/status/", 404, "接口不存在: GET /api/sync/status/"},
      {"GET", "/api/Sync/status", 404, "接口不存在: GET /api/Sync/status"},
      {"POST", "/api/sync/status", 404, "接口不存在: POST /api/sync/status"},
      {"GET", "/api/raw/orders", 404, "接口不存在: GET /api/raw/orders"},
      {"GET", "/api/records/%31", 404, "接口不存在: GET /api/records/%31"},
      {"PUT", "/index.html", 404, "接口不存在"},
      {"GET", "/api/eco/orders/by-offer?x=1", 400, "缺少 trade_offer_id 参数"},
      {"GET", "/api/eco/orders/by-offer;v=1", 400, "缺少 trade_offer_id 参数"},
      {"GET", "/api/eco/orders/by-offer#frag", 400, "缺少 trade_offer_id 参数"},
      {"GET", "http://127.0.0.1/api/eco/orders/by-offer", 400, "缺少 trade_offer_id 参数"},
      {"POST", "/api/reconcile/unbind-reinvest", 400, "请求体不能为空，需为 JSON 对象"},
      {"POST", "/api/sync/bind-reinvest", 400, "请求体不能为空，需为 JSON 对象"},
      {"GET", "/api/raw/sells?limit=0", 400, "limit 必须在 1 到 1000 之间"},
      {"PUT", "/api/settings", 400, "请求体不能为空，需为 JSON 对象"},
      {"GET", "/api/eco/orders/by-offer?trade_offer_id=", 400, "缺少 trade_offer_id 参数"},
  };
  for (const Row& row : rows) {
    Response r = exchange(live.port(), request_text(row.method, row.target));
    EXPECT_EQ(r.status, row.status) << row.method << " " << row.target;
    EXPECT_EQ(error_of(r), row.error) << row.method << " " << row.target;
  }
}

// The target is the same for every row, and only GET has a route there. For other verbs the 404
// for an unknown route therefore means that the guards let the request through, while a 400 or 415
// shows that a guard answered before routing. The row with both a bad Host and a bad Origin pins
// Host as the earlier check.
TEST(LedgerServer, BoundaryGuardsRunInOrder) {
  LiveServer live;
  const std::string port = std::to_string(live.port());
  // A valid port that is sure to differ from the live one: normally the next number, but 1 when
  // the live port is 65535, as 65536 is no port.
  const std::string other_port = std::to_string(live.port() == 65535 ? 1 : live.port() + 1);
  // Content-Length is parsed for POST and PUT but ignored for GET and DELETE, where `abc` does no
  // harm. The media type matters only with a positive length: 2 with text/plain gives 415, while
  // 0, -1 or no length goes on to routing.
  struct Row {
    std::string method;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string error;
  } rows[] = {
      {"GET", {}, "", PASSED, ""},
      {"GET", {"Host: 127.0.0.1:8787"}, "", PASSED, ""},
      {"GET", {"Host: LOCALHOST"}, "", PASSED, ""},
      {"GET", {"Host: [::1]:9"}, "", PASSED, ""},
      {"GET", {"Host: localhost:1"}, "", PASSED, ""},
      {"GET", {"Host:"}, "", 403, "非法 Host"},
      {"GET", {"Host: ::1"}, "", 403, "非法 Host"},
      {"GET", {"Host: 127.1"}, "", 403, "非法 Host"},
      {"GET", {"Host: 0.0.0.0"}, "", 403, "非法 Host"},
      {"GET", {"Host: localhost."}, "", 403, "非法 Host"},
      {"GET", {"Host: evil.example", "Host: localhost"}, "", 403, "非法 Host"},
      {"GET", {"Origin: http://localhost:" + port + "/"}, "", PASSED, ""},
      {"GET", {"Origin: http://127.0.0.1:" + port}, "", PASSED, ""},
      {"GET", {"Origin: null"}, "", 403, "非法 Origin"},
      {"GET", {"Origin:"}, "", 403, "非法 Origin"},
      {"GET", {"Origin: HTTP://LOCALHOST:" + port}, "", 403, "非法 Origin"},
      {"GET", {"Origin: https://localhost:" + port}, "", 403, "非法 Origin"},
      {"GET", {"Origin: http://[::1]:" + port}, "", 403, "非法 Origin"},
      {"GET", {"Origin: http://127.0.0.1:" + other_port}, "", 403, "非法 Origin"},
      {"GET", {"Host: evil", "Origin: null"}, "", 403, "非法 Host"},
      {"GET", {"Content-Length: abc"}, "", PASSED, ""},
      {"DELETE", {"Content-Length: abc"}, "", 404, "接口不存在: DELETE /api/sync/status"},
      {"POST", {"Content-Length: abc"}, "", 400, "Content-Length 无效"},
      {"PUT", {"Content-Length: 1.5"}, "", 400, "Content-Length 无效"},
      {"POST", {"Content-Length: 2", "Content-Type: text/plain"}, "{}", 415, "不支持的请求内容类型"},
      {"POST", {"Content-Length: 2", "Content-Type: TEXT/PLAIN; charset=utf-8"}, "{}", 415, "不支持的请求内容类型"},
      {"POST", {"Content-Length: 2", "Content-Type: multipart/form-data; boundary=x"}, "{}", 415, "不支持的请求内容类型"},
      {"POST", {"Content-Length: 2", "Content-Type: application/x-www-form-urlencoded"}, "{}", 415, "不支持的请求内容类型"},
      {"POST", {"Content-Length: 2", "Content-Type: text/plainx"}, "{}", 415, "不支持的请求内容类型"},
      {"PATCH", {"Content-Length: 2", "Content-Type: text/plain"}, "{}", 415, "不支持的请求内容类型"},
      {"POST", {"Content-Type: text/plain"}, "", 404, "接口不存在: POST /api/sync/status"},
      {"POST", {"Content-Length: 0", "Content-Type: text/plain"}, "", 404, "接口不存在: POST /api/sync/status"},
      {"POST", {"Content-Length: -1", "Content-Type: text/plain"}, "", 404, "接口不存在: POST /api/sync/status"},
      {"POST", {"Content-Length: 2"}, "{}", 404, "接口不存在: POST /api/sync/status"},
  };
  for (const Row& row : rows) {
    Response r = exchange(live.port(), request_text(row.method, PASSING_GET, row.headers, row.body));
    std::string label = row.method + " " + (row.headers.empty() ? "" : row.headers.front());
    EXPECT_EQ(r.status, row.status) << label;
    // Skipped for passing rows, whose body is the route's own answer.
    if (!row.error.empty()) {
      EXPECT_EQ(error_of(r), row.error) << label;
    }
  }
}

// The comparison is exact: a token one character short, one too long or in another case is
// refused, so neither a prefix nor an extension will do. The header's name ignores case, and when
// it is repeated the first value counts. The Host check comes before the token, hence 403 in the
// last row.
TEST(LedgerServer, CapabilityTokenGuardsTheApiOnly) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  LiveServer live(token);
  struct Row {
    std::vector<std::string> headers;
    int status;
  } rows[] = {
      {{}, 401},
      {{"X-Veska-Token:"}, 401},
      {{"X-Veska-Token: " + token.substr(0, 31)}, 401},
      {{"X-Veska-Token: " + token + "0"}, 401},
      {{"X-Veska-Token: 0123456789ABCDEF0123456789abcdef"}, 401},
      {{"x-veska-token: " + token}, PASSED},
      {{"X-Veska-Token: " + token, "X-Veska-Token: wrong"}, PASSED},
      {{"Host: evil", "X-Veska-Token: wrong"}, 403},
  };
  for (const Row& row : rows) {
    Response r = live.get(PASSING_GET, row.headers);
    EXPECT_EQ(r.status, row.status) << (row.headers.empty() ? "(none)" : row.headers.front());
    if (row.status == 401) {
      EXPECT_EQ(error_of(r), "未授权的本地账本请求");
    }
  }
  // A cross-site form post without a token is refused for its media type first.
  Response form = exchange(live.port(), request_text("POST", "/api/sync/run",
                                                      {"Content-Length: 2", "Content-Type: text/plain"}, "{}"));
  EXPECT_EQ(form.status, 415);
  // The panel needs no token.
  EXPECT_EQ(live.get("/").status, 404);
  // The message matters as much as the status: it is the panel's own answer for a missing web
  // directory, which proves the request got past the token check.
  EXPECT_EQ(error_of(live.get("/")), "前端静态目录尚未合并");
}

// These requests fail while they are being parsed or because of their verb. Verbs are
// case-sensitive, so `get` is as unknown as HEAD or OPTIONS, and 501 comes before the Origin guard
// could answer 403 to `null`.
TEST(LedgerServer, TheBaseAnswersWhatNeverReachesDispatch) {
  LiveServer live;
  struct Row {
    std::string request;
    int status;
  } rows[] = {
      {request_text("HEAD", PASSING_GET), 501},
      {request_text("OPTIONS", PASSING_GET, {"Origin: null"}), 501},
      {request_text("get", PASSING_GET), 501},
      {"GARBAGE\r\n\r\n", 400},
      {"GET /api/sync/status HTTP/2.0\r\n\r\n", 505},
      {"GET /api/sync/status FTP/1.0\r\n\r\n", 400},
      {"GET /api/sync/status HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"GET /api/sync/status HTTP/1.1\r\nX-A: 1\r\n folded\r\n\r\n", 400},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 400},
      {request_text("GET", PASSING_GET, {"X-Big: " + std::string(70000, 'b')}), 431},
  };
  std::vector<std::string> many;
  // 101 short headers are refused for their number, whereas the X-Big row sends a single header of
  // 70000 characters and is refused for its size.
  for (int i = 0; i < 101; ++i) many.push_back("X-" + std::to_string(i) + ": v");
  Response too_many = live.get(PASSING_GET, many);
  EXPECT_EQ(too_many.status, 431);
  for (const Row& row : rows) {
    Response r = exchange(live.port(), row.request);
    EXPECT_EQ(r.status, row.status) << row.request.substr(0, 40);
    EXPECT_TRUE(r.status_line.starts_with("HTTP/1.0 ")) << row.request.substr(0, 40);
    // The type must differ from that of the API's JSON errors, showing that another layer
    // answered. A missing header also passes, through the empty default.
    EXPECT_NE(r.header("Content-Type").value_or(""), "application/json; charset=utf-8");
  }
  Response head = exchange(live.port(), request_text("HEAD", "/"));
  EXPECT_EQ(head.status, 501);
  // An answer to HEAD must not carry a body, even when it is an error.
  EXPECT_TRUE(head.body.empty());
  // A target the dispatcher cannot split gets no answer at all.
  EXPECT_EQ(server_test::exchange_raw(live.port(), request_text("GET", "http://[::1/api/x")), "");
}

TEST(LedgerServer, AnEarlyRefusalReachesAClientStillSendingItsBody) {
  LiveServer live;
  // One MiB, so the client may well be still writing when the refusal is ready. Closing a socket
  // with unread input can make TCP reset the connection and discard the answer before the client
  // reads it.
  const std::string body(1 << 20, 'x');
  Response r = exchange(live.port(),
                        request_text("POST", "/api/sync/run",
                                     {"Content-Type: text/plain", "Content-Length: " + std::to_string(body.size())},
                                     body));
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(error_of(r), "不支持的请求内容类型");
}

TEST(LedgerServer, AnOversizedBodyIsRefusedAndTheRefusalStillArrives) {
  LiveServer live;
  // One byte past the limit. The JSON content type gets it through the media type guard, so that
  // the size decides the answer.
  const std::string body(server::MAX_BODY_BYTES + 1, ' ');
  Response r = exchange(live.port(),
                        request_text("POST", "/api/periods",
                                     {"Content-Type: application/json", "Content-Length: " + std::to_string(body.size())},
                                     body));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(error_of(r), "请求体过大");
}

TEST(LedgerServer, ConcurrentConnectionsAreServedIndependently) {
  LiveServer live;
  // A connection that never completes its request must not hold up the others.
  int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(live.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // These 13 bytes stop in the middle of the request line, so whoever reads this connection keeps
  // waiting for the rest.
  ASSERT_GT(::send(stalled, "GET /api/sync", 13, 0), 0);

  // Atomic because eight client threads add to it. They only count, and the check follows after
  // the joins: 8 clients times 10 requests makes 80.
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      for (int k = 0; k < 10; ++k) {
        if (live.get(PASSING_GET).status == PASSED) ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  ::close(stalled);
  EXPECT_EQ(ok.load(), 80);
}

}  // namespace
