// The recipe-metadata endpoints over HTTP: the metadata status and the bounded price refresh.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>

#include "ledger_backend/recipe_engine/mirrors.h"
#include "ledger_backend/recipe_engine/price_refresh.h"
#include "server/records/test_server.h"
#include "support/temp_dir.h"
#include "support/tls_test_server.h"

namespace {

using records_test::Response;
using records_test::TestServer;

const std::string kTimeout = "刷新皮肤价格表超时（已保留现有数据，未写入事务）";

// Writes the request by hand so that a test can send any header line, or a broken body, exactly as
// given. An empty body is sent without Content-Type and Content-Length.
Response refresh(const TestServer& server, const std::string& body,
                 const std::vector<std::string>& headers = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string text = "POST /api/recipe-meta/refresh HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  for (const auto& h : headers) text += h + "\r\n";
  if (!body.empty()) text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n" + body;
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string raw;
  char buffer[65536];
  // With HTTP/1.0 and no keep-alive the server closes the connection after its answer, so reading
  // until recv returns 0 collects the whole reply whatever its length.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  Response r;
  std::size_t end = raw.find("\r\n\r\n");
  // Fills the head, body and status but not the parsed headers map, so callers must not look
  // headers up on this response.
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  // The code is the three digits after the first space: "HTTP/1.0 502 ..." gives 502.
  r.status = std::stoi(r.head.substr(r.head.find(' ') + 1, 3));
  return r;
}

// Uses the system clock because the deadline header carries wall time in milliseconds since the
// epoch. A negative argument gives a deadline that has already passed: -1 is one second ago.
std::string wall_ms(double seconds_from_now) {
  using namespace std::chrono;
  double now = duration<double>(system_clock::now().time_since_epoch()).count();
  return std::to_string(static_cast<long long>((now + seconds_from_now) * 1000));
}

TEST(RecipeMetaApi, StatusReportsTheTwelveKeys) {
  TestServer server;
  Response r = server.get("/api/recipe-meta/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().size(), 12u);
  EXPECT_EQ(r.json()["last_refresh_status"], "seed");
}

// A passed deadline answers 502 even with a malformed body, so it is checked before the body is
// parsed. timeout_ms is looked at ahead of timeout, and true fails the range check rather than the
// number check. An unreadable budget is ignored, but an unreadable deadline is refused.
TEST(RecipeMetaApi, RefreshRefusesBadInputBeforeAnyDownload) {
  TestServer server;
  const std::string url0(recipe_engine::DEFAULT_PRICE_URLS[0]);
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> headers;
    int status;
    std::string message;
  } cases[] = {
      {"deadline abc", "", {"X-Veska-Deadline-Ms: abc"}, 400, "X-Veska-Deadline-Ms 必须是数字"},
      {"deadline nan", "", {"X-Veska-Deadline-Ms: nan"}, 400, "X-Veska-Deadline-Ms 无效"},
      {"deadline past, bad body never read", "{bad", {"X-Veska-Deadline-Ms: " + wall_ms(-1)}, 502, kTimeout},
      {"foreign URL", R"J({"price_url":"https://example.com/x.json"})J", {}, 400, "仅允许使用内置官方镜像数据源"},
      {"blank price_url", R"J({"price_url":"  "})J", {}, 400, "仅允许使用内置官方镜像数据源"},
      {"null inside price_urls", R"J({"price_urls":[null]})J", {}, 400, "仅允许使用内置官方镜像数据源"},
      {"timeout_ms 49", R"J({"timeout_ms":49})J", {}, 400, "timeout_ms 必须在 50 到 25000 毫秒之间"},
      {"timeout_ms true", R"J({"timeout_ms":true})J", {}, 400, "timeout_ms 必须在 50 到 25000 毫秒之间"},
      {"timeout_ms list", R"J({"timeout_ms":[1],"timeout":5})J", {}, 400, "timeout_ms 必须是数字"},
      {"timeout 0.049", R"J({"timeout":0.049})J", {}, 400, "timeout 必须在 0.05 到 25 秒之间"},
      {"timeout text", R"J({"timeout":"x"})J", {}, 400, "timeout 必须是数字"},
      {"budget 12000 caps at 7 s", R"J({"timeout_ms":7001})J", {"X-Veska-Budget-Ms: 12000"}, 400,
       "timeout_ms 必须在 50 到 7000 毫秒之间"},
      {"budget 12000 names 7 s", R"J({"timeout":8})J", {"X-Veska-Budget-Ms: 12000"}, 400,
       "timeout 必须在 0.05 到 7 秒之间"},
      {"budget 5500 floors at 1 s", R"J({"timeout":2})J", {"X-Veska-Budget-Ms: 5500"}, 400,
       "timeout 必须在 0.05 到 1 秒之间"},
      {"budget abc ignored", R"J({"timeout":26})J", {"X-Veska-Budget-Ms: abc"}, 400,
       "timeout 必须在 0.05 到 25 秒之间"},
  };
  // The budget lowers the upper limit named in the message: 12000 allows 7 s, so 7001 ms fails by
  // one, while 5500 still allows 1 s. Without a usable budget the limit is 25 s.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = refresh(server, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(RecipeMetaApi, RefreshNeedsAnInitialisedDatabase) {
  TestServer server;
  // The file is removed after the server has started, so the endpoint has to notice this at
  // request time.
  std::filesystem::remove(server.db_path());
  Response r = refresh(server, "");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.error(), "账本数据库尚未初始化，请先完成服务初始化");
  // A refused refresh must not leave a new, empty database behind, which later requests could take
  // for an initialised one.
  EXPECT_FALSE(std::filesystem::exists(server.db_path()));
}

TEST(RecipeMetaApi, RefreshWritesFromTheBuiltInMirror) {
  test_support::TempDir dir;
  std::vector<std::string> hosts;
  // The certificate covers the full list of allowed hosts, so TLS name checks pass whichever of
  // them the refresh contacts.
  for (auto h : recipe_engine::ALLOWED_RECIPE_META_HOSTS) hosts.emplace_back(h);
  test_support::TestPki pki(hosts, "Api Test CA");
  pki.write_ca_pem(dir.file("ca.pem"));
  test_support::TlsTestServer mirror(pki, [](const test_support::Request&) {
    return test_support::http_reply(200, R"J({"prices":{"AK (Field-Tested)":{"price":3.5}}})J");
  });
  // The mirror is declared before the server, so it is destroyed after it and stays reachable for
  // as long as the server runs. The CA file must already be on disk when the route names it.
  TestServer server(mirror.route(dir.file("ca.pem")));
  const std::string url1(recipe_engine::DEFAULT_PRICE_URLS[1]);
  // The URL is padded with spaces to show that it is trimmed before being compared with the
  // built-in list; source_url below comes back without them.
  Response r = refresh(server, R"J({"price_url":"  )J" + url1 + R"J(  ","timeout_ms":5000})J",
                       {"X-Veska-Deadline-Ms: " + wall_ms(60), "X-Veska-Budget-Ms: 30000"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["source_url"], url1);
  EXPECT_EQ(r.json()["updated_prices"], 1);
  EXPECT_EQ(r.json()["last_refresh_status"], "ok");
  // Exactly one request means that no other mirror was tried. It also guards the index on the next
  // line, where the Host header still carries the public name although the connection went to the
  // local mirror.
  ASSERT_EQ(mirror.requests().size(), 1u);
  EXPECT_EQ(mirror.requests()[0].headers.at("host"), "fastly.jsdelivr.net");
}

}  // namespace
