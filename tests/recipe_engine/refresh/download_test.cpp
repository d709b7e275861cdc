// The real download path end to end: libcurl, TLS against a CA made by the test, the streamed
// body, the caps and the deadline. The built-in mirror hosts are mapped to a loopback server.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/gzip.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/recipe_engine/download_worker.h"
#include "ledger_backend/net/clock.h"
#include "ledger_backend/recipe_engine/mirrors.h"
#include "ledger_backend/recipe_engine/price_refresh.h"
#include "support/temp_dir.h"
#include "support/tls_test_server.h"

namespace {

// Every test of this program that downloads leaves a worker thread that may still be releasing its
// TLS connection when the test ends; the program waits for them before its leak check at exit.
class BackgroundThreadsFinish : public ::testing::Environment {
 public:
  void TearDown() override { EXPECT_TRUE(recipe_engine::_wait_for_background_threads(60.0)); }
};
[[maybe_unused]] ::testing::Environment* const background_threads_finish =
    ::testing::AddGlobalTestEnvironment(new BackgroundThreadsFinish);

using test_support::http_reply;
using test_support::Reply;
using test_support::Request;
using test_support::TlsTestServer;

const std::string kTimeout = "刷新皮肤价格表超时（已保留现有数据，未写入事务）";
const std::string kDataset = R"J({"metadata":{"currency":"USD"},"prices":{"AK-47 | Redline (Field-Tested)":1999,
  "AWP | Asiimov (Battle-Scarred)":{"price":5120}}})J";

using test_support::gzip;

std::string host_of(std::string_view url) {
  auto start = url.find("//") + 2;
  return std::string(url.substr(start, url.find('/', start) - start));
}

std::vector<std::string> mirror_hosts() {
  std::vector<std::string> hosts;
  for (auto h : recipe_engine::ALLOWED_RECIPE_META_HOSTS) hosts.emplace_back(h);
  return hosts;
}

class PriceDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir();
    pki_ = new test_support::TestPki(mirror_hosts(), "Refresh Test CA");
    pki_->write_ca_pem(dir_->file("ca.pem"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  // Serves every mirror host from one loopback server, reached through route_.
  std::unique_ptr<TlsTestServer> serve(TlsTestServer::Handler handler) {
    auto server = std::make_unique<TlsTestServer>(*pki_, std::move(handler));
    route_ = server->route(dir_->file("ca.pem"));
    return server;
  }

  std::string fetch_error(const std::string& url, double seconds = 10.0) {
    try {
      recipe_engine::_default_fetch_json(url, seconds, std::nullopt, route_);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  net::TestRoute route_;
  static inline test_support::TempDir* dir_ = nullptr;
  static inline test_support::TestPki* pki_ = nullptr;
};

const std::string kFirst(recipe_engine::DEFAULT_PRICE_URLS[0]);

TEST_F(PriceDownload, StreamsAGzipChunkedBodyWithTheBuiltInClientSettings) {
  auto server = serve([](const Request&) {
    std::string body = gzip(kDataset);
    Reply r;
    r.bytes = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
              test_support::chunked(body, 7);
    return r;
  });
  EXPECT_EQ(recipe_engine::_default_fetch_json(kFirst, 10.0, std::nullopt, route_), common::parse_json(kDataset));
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, kFirst.substr(kFirst.find('/', 8)));
  EXPECT_EQ(requests[0].headers["host"], host_of(kFirst));
  EXPECT_EQ(requests[0].headers["user-agent"], "Veska/1.2");
  EXPECT_EQ(requests[0].headers["accept-encoding"], "gzip, deflate");
}

TEST_F(PriceDownload, IgnoresProxyAndCaVariablesOfTheEnvironment) {
  auto server = serve([](const Request&) { return http_reply(200, kDataset); });
  const char* names[] = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "CURL_CA_BUNDLE"};
  for (const char* n : names) setenv(n, n[0] == 'S' || n[0] == 'C' ? "/nonexistent/ca.pem" : "http://127.0.0.1:9", 1);
  std::string error = fetch_error(kFirst);
  for (const char* n : names) unsetenv(n);
  EXPECT_EQ(error, "");
}

TEST_F(PriceDownload, RefusesEveryStatusButOkWithoutReadingOrFollowing) {
  for (int status : {404, 302, 500}) {
    SCOPED_TRACE(status);
    auto server = serve([status](const Request&) {
      return http_reply(status, std::string(1000, 'x'), {"Location: https://fastly.jsdelivr.net/elsewhere.json"});
    });
    EXPECT_EQ(fetch_error(kFirst), "元数据接口返回非 200 状态码：" + std::to_string(status));
    EXPECT_EQ(server->requests().size(), 1u);
  }
}

TEST_F(PriceDownload, BodyCapsAndEncodingsEndToEnd) {
  const struct {
    const char* name;
    std::function<Reply()> reply;
    std::string message;
  } cases[] = {
      {"declared length over 32 MiB", [] { return http_reply(200, "", {"Content-Length: 33554433"}, false); },
       "元数据响应体超过 32 MiB 限制"},
      {"unsupported encoding", [] { return http_reply(200, kDataset, {"Content-Encoding: br"}); },
       "不支持的响应编码：br"},
      {"gzip label on plain text",
       [] { return http_reply(200, kDataset, {"Content-Encoding: gzip"}); }, "*"},
      {"32 MiB and one byte without a length",
       [] { return http_reply(200, "{}" + std::string(recipe_engine::MAX_COMPRESSED_PRICE_BYTES - 1, ' '), {}, false); },
       "元数据压缩响应体超过 32 MiB 限制"},
      {"not JSON", [] { return http_reply(200, "<html>"); }, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve([&](const Request&) { return c.reply(); });
    // 32 MiB through TLS takes a while on an instrumented build of a busy machine: the time limit
    // here only bounds a hang.
    std::string error = fetch_error(kFirst, 300.0);
    if (c.message == "*") {
      EXPECT_NE(error, "");
      EXPECT_NE(error, kTimeout);
    } else {
      EXPECT_EQ(error, c.message);
    }
  }
}

TEST_F(PriceDownload, UntrustedCertificateFails) {
  test_support::TempDir other;
  test_support::TestPki stranger(mirror_hosts(), "Another CA");
  stranger.write_ca_pem(other.file("other.pem"));
  auto server = serve([](const Request&) { return http_reply(200, kDataset); });
  route_.ca_bundle = other.file("other.pem");
  std::string error = fetch_error(kFirst);
  EXPECT_NE(error, "");
  EXPECT_NE(error, kTimeout);
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(PriceDownload, StalledBodyTimesOutAndIsClosedInTheBackground) {
  auto server = serve([](const Request&) {
    Reply r = http_reply(200, "{\"prices\":", {"Content-Length: 5000"}, false);
    r.stall_after = true;
    return r;
  });
  try {
    recipe_engine::_default_fetch_json(kFirst, 60.0, net::monotonic_now() + 0.5, route_);
    ADD_FAILURE() << "no time-out";
  } catch (const recipe_engine::RefreshTimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), kTimeout);
  }
  // The abandoned connection is closed by the detached clean-up, not by the server.
  for (int i = 0; i < 1000 && server->closed_by_client() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server->closed_by_client(), 1);
}

TEST_F(PriceDownload, DeadlineAlreadyPassedStartsNothing) {
  auto server = serve([](const Request&) { return http_reply(200, kDataset); });
  EXPECT_EQ(fetch_error(kFirst, 0.0), kTimeout);
  try {
    recipe_engine::_default_fetch_json(kFirst, 10.0, net::monotonic_now() - 1, route_);
    ADD_FAILURE();
  } catch (const recipe_engine::RefreshTimeoutError&) {
  }
  EXPECT_TRUE(server->requests().empty());
  recipe_engine::_force_close_response(nullptr, nullptr);
}

class PriceRefreshEndToEnd : public PriceDownload {
 protected:
  void SetUp() override {
    db_dir_ = std::make_unique<test_support::TempDir>();
    db_path_ = db_dir_->file("ledger.db");
    db::init_db(db_path_).close();
  }
  std::unique_ptr<test_support::TempDir> db_dir_;
  std::string db_path_;
};

TEST_F(PriceRefreshEndToEnd, FallsThroughFailingMirrorsToTheRawHost) {
  auto server = serve([](const Request& req) {
    const std::string& host = req.headers.at("host");
    if (host == host_of(recipe_engine::DEFAULT_PRICE_URLS[0])) return http_reply(503, "busy");
    if (host == host_of(recipe_engine::DEFAULT_PRICE_URLS[1])) return http_reply(200, R"J({"prices":{}})J");
    return http_reply(200, gzip(kDataset), {"Content-Encoding: gzip"});
  });
  auto conn = db::get_connection(db_path_);
  common::Json result = recipe_engine::refresh_recipe_meta(conn, std::nullopt, 10.0, std::nullopt, nullptr, route_);
  EXPECT_EQ(result["source_url"], std::string(recipe_engine::DEFAULT_PRICE_URLS[2]));
  EXPECT_EQ(result["updated_prices"], 2);
  auto row = conn.query_one("SELECT price_usd, source FROM skin_price WHERE en_name = ? AND wear = ?",
                            {"AWP | Asiimov", "Battle-Scarred"});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)["price_usd"], 51.2);
  EXPECT_EQ((*row)["source"], "steam");
  EXPECT_EQ(server->requests().size(), 3u);
}

TEST_F(PriceRefreshEndToEnd, AllMirrorsFailedListsEachInOrder) {
  auto server = serve([](const Request&) { return http_reply(404, "gone"); });
  auto conn = db::get_connection(db_path_);
  try {
    recipe_engine::refresh_recipe_meta(conn, std::nullopt, 10.0, std::nullopt, nullptr, route_);
    ADD_FAILURE();
  } catch (const recipe_engine::PriceRefreshError& e) {
    std::string expected = "刷新皮肤价格表失败（已保留现有数据）：";
    for (std::size_t i = 0; i < 3; ++i) {
      expected += (i ? "; " : "") + std::string(recipe_engine::DEFAULT_PRICE_URLS[i]) + ": 元数据接口返回非 200 状态码：404";
    }
    EXPECT_EQ(std::string(e.what()), expected);
  }
  EXPECT_FALSE(conn.query_one("SELECT value FROM app_settings WHERE key = 'recipe_meta_last_refresh_status'"));
}

TEST_F(PriceRefreshEndToEnd, StalledMirrorsRunOutTheBudget) {
  auto server = serve([](const Request&) {
    Reply r = http_reply(200, "", {"Content-Length: 100"}, false);
    r.stall_after = true;
    return r;
  });
  auto conn = db::get_connection(db_path_);
  auto before = conn.query_one("SELECT COUNT(*) AS c FROM skin_price");
  try {
    recipe_engine::refresh_recipe_meta(conn, std::nullopt, 0.6, std::nullopt, nullptr, route_);
    ADD_FAILURE();
  } catch (const recipe_engine::PriceRefreshError& e) {
    EXPECT_EQ(std::string(e.what()), kTimeout);
  }
  EXPECT_EQ(conn.query_one("SELECT COUNT(*) AS c FROM skin_price")->values(), before->values());
}

}  // namespace
