// The blocking request over the real client path: libcurl, TLS against a CA made by the test, a
// loopback server reached under a real host name through the test route.
#include "ledger_backend/net/request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "support/temp_dir.h"
#include "support/tls_test_server.h"

namespace {

using test_support::http_reply;
using test_support::Reply;
using test_support::Request;
using test_support::TlsTestServer;

// The .test domain is reserved and has no public DNS entry, so this name reaches the loopback
// server just through the route that serve() stores.
const std::string kHost = "api.service.test";
const std::string kBase = "https://" + kHost;

// A test calls serve() first, which stores the route to its server in route_, then send(), which
// uses it. The certificates are made once for the suite; route_ is new for each test.
class NetRequest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir();
    pki_ = new test_support::TestPki({kHost}, "Net Test CA");
    pki_->write_ca_pem(dir_->file("ca.pem"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  // Overwrites route_, so after a second call in one test requests go to the newer server. The
  // caller owns the server and keeps it while sending.
  std::unique_ptr<TlsTestServer> serve(TlsTestServer::Handler handler) {
    auto server = std::make_unique<TlsTestServer>(*pki_, std::move(handler));
    route_ = server->route(dir_->file("ca.pem"));
    return server;
  }

  // Builds a client for each call, so a change to route_ between calls, such as another ca_bundle,
  // takes effect.
  net::HttpReply send(net::HttpRequest request) { return net::HttpClient(route_).send(request); }

  net::TestRoute route_;
  static inline test_support::TempDir* dir_ = nullptr;
  static inline test_support::TestPki* pki_ = nullptr;
};

TEST_F(NetRequest, SendsExactlyTheGivenHeadersAndBodyAndReturnsTheWholeAnswer) {
  auto server = serve([](const Request&) {
    // The two X-Reply fields differ in letter case and have another field between them; the lookup
    // must still join them in order as "a, b".
    return http_reply(201, R"({"ok":true})", {"X-Reply: a", "Content-Type: application/json", "x-reply: b"});
  });
  net::HttpRequest request;
  request.method = "POST";
  request.url = net::append_query(kBase + "/api/items", {{"page", "1"}, {"q", "a b/é"}});
  // By default libcurl leaves out a header given with nothing after its colon, so X-Empty arrives
  // just if the client uses libcurl's special form for empty values.
  request.headers = {{"Content-Type", "application/json"},
                     {"X-Client-Kind", "desktop"},
                     {"Authorization", "Bearer t0k"},
                     {"X-Empty", ""}};
  request.body = R"({"name":"x"})";
  net::HttpReply reply = send(request);

  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_EQ(reply.headers.get("X-REPLY"), "a, b");
  EXPECT_EQ(reply.headers.get("content-type"), "application/json");
  EXPECT_EQ(reply.headers.get("X-Missing"), std::nullopt);

  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // In the query the space becomes "+", "/" becomes %2F and "é" becomes its two UTF-8 bytes, C3
  // and A9.
  EXPECT_EQ(requests[0].path, "/api/items?page=1&q=a+b%2F%C3%A9");
  EXPECT_EQ(requests[0].body, R"({"name":"x"})");
  // The whole list is compared in order, so an extra, missing or moved header fails. The body
  // {"name":"x"} is 12 bytes long, hence the last entry.
  const std::vector<std::pair<std::string, std::string>> expected = {{"Host", kHost},
                                                                     {"Content-Type", "application/json"},
                                                                     {"X-Client-Kind", "desktop"},
                                                                     {"Authorization", "Bearer t0k"},
                                                                     {"X-Empty", ""},
                                                                     {"Content-Length", "12"}};
  EXPECT_EQ(requests[0].header_list, expected);
}

TEST_F(NetRequest, MethodsWithAndWithoutBody) {
  // Without a body, POST and DELETE announce a length of 0 while GET sends no Content-Length. With
  // one, the body's size is sent, so GET with "{}" gives 2.
  const struct {
    std::string method;
    std::optional<std::string> body;
    std::string content_length;  // "" when none is sent
  } cases[] = {
      {"GET", std::nullopt, ""},     {"GET", "{}", "2"}, {"POST", std::nullopt, "0"}, {"PUT", "[1]", "3"},
      {"DELETE", std::nullopt, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.body ? " with body" : ""));
    auto server = serve([](const Request&) { return http_reply(200, "{}"); });
    net::HttpRequest request;
    request.method = c.method;
    request.url = kBase + "/x";
    request.body = c.body;
    EXPECT_EQ(send(request).status, 200);
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].body, c.body.value_or(""));
    auto length = requests[0].headers.find("content-length");
    EXPECT_EQ(length == requests[0].headers.end() ? "" : length->second, c.content_length);
    // Nothing of libcurl's own: no default Accept, form content type or user agent.
    EXPECT_FALSE(requests[0].headers.contains("accept"));
    EXPECT_FALSE(requests[0].headers.contains("content-type"));
    EXPECT_FALSE(requests[0].headers.contains("user-agent"));
  }
}

TEST_F(NetRequest, RedirectsAreAnswersNotFollowed) {
  for (int status : {301, 302, 307}) {
    SCOPED_TRACE(status);
    // Location points back to this server's own host, so a client that followed it would show up
    // as a second request below.
    auto server =
        serve([status](const Request&) { return http_reply(status, "moved", {"Location: " + kBase + "/elsewhere"}); });
    net::HttpRequest request;
    request.url = kBase + "/start";
    net::HttpReply reply = send(request);
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.headers.get("location"), kBase + "/elsewhere");
    EXPECT_EQ(reply.body, "moved");
    EXPECT_EQ(server->requests().size(), 1u);
  }
}

TEST_F(NetRequest, ClientFailuresAreTheirOwnErrorTypes) {
  enum Kind { kNone = -1, kTooLarge, kTimeout, kCancelled, kClient };
  // `adjust` changes the request after the default URL is set. requests_seen is 0 where the client
  // must refuse before the server records anything, otherwise 1.
  const struct {
    const char* name;
    std::function<Reply()> reply;
    std::function<void(net::HttpRequest&)> adjust;
    Kind kind;
    std::size_t requests_seen;
  } cases[] = {
      {"declared length over the cap", [] { return http_reply(200, std::string(101, 'x')); },
       [](net::HttpRequest& r) { r.max_response_bytes = 100; }, kTooLarge, 1},
      {"chunked body over the cap",
       [] {
         // No total length is declared, so the excess shows just by counting the body as it
         // arrives: 5000 bytes against a cap of 4096.
         return Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                          test_support::chunked(std::string(5000, 'x'), 100),
                      false};
       },
       [](net::HttpRequest& r) { r.max_response_bytes = 4096; }, kTooLarge, 1},
      {"body exactly at the cap is fine", [] { return http_reply(200, std::string(100, 'x')); },
       [](net::HttpRequest& r) { r.max_response_bytes = 100; }, kNone, 1},
      {"stalled answer",
       [] {
         // Announces 50 bytes but holds one and then stalls, so the client waits until its
         // time-out of 0.3 ends the exchange.
         Reply r = http_reply(200, "{", {"Content-Length: 50"}, false);
         r.stall_after = true;
         return r;
       },
       [](net::HttpRequest& r) { r.timeout = 0.3; }, kTimeout, 1},
      {"plain http is refused", [] { return http_reply(200, "{}"); },
       [](net::HttpRequest& r) { r.url = "http://" + kHost + "/x"; }, kClient, 0},
      {"header injection is refused", [] { return http_reply(200, "{}"); },
       [](net::HttpRequest& r) {
         // The line break inside the value would end X-A on the wire and start a second header,
         // X-Injected.
         r.headers = {{"X-A", "1\r\nX-Injected: 1"}};
       },
       kClient, 0},
      {"zero time-out is refused", [] { return http_reply(200, "{}"); }, [](net::HttpRequest& r) { r.timeout = 0; },
       kClient, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve([&](const Request&) { return c.reply(); });
    net::HttpRequest request;
    request.url = kBase + "/x";
    c.adjust(request);
    int kind = -1;
    try {
      send(request);
    } catch (const net::HttpResponseTooLargeError&) {
      kind = kTooLarge;
    } catch (const net::HttpTimeoutError&) {
      kind = kTimeout;
    } catch (const net::HttpCancelledError&) {
      kind = kCancelled;
    } catch (const net::HttpClientError&) {
      // This handler stands last, so kClient means that none of the three types above matched.
      kind = kClient;
    }
    EXPECT_EQ(kind, static_cast<int>(c.kind));
    EXPECT_EQ(server->requests().size(), c.requests_seen);
  }
}

TEST_F(NetRequest, CancelEndsAStalledExchange) {
  auto server = serve([](const Request&) {
    Reply r = http_reply(200, "", {"Content-Length: 10"}, false);
    r.stall_after = true;
    return r;
  });
  net::CancelEvent cancel;
  net::HttpRequest request;
  request.url = kBase + "/x";
  request.timeout = 60;
  request.cancel = &cancel;
  // Waits until the server has recorded the request, so the cancel strikes an exchange under way
  // and not one that has yet to begin.
  std::thread canceller([&] {
    while (server->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.set();
  });
  EXPECT_THROW(send(request), net::HttpCancelledError);
  // The thread uses server and cancel by reference, so it has to finish before they go out of
  // scope.
  canceller.join();
}

TEST_F(NetRequest, TrustsOnlyTheRoutesCaAndIgnoresTheEnvironment) {
  auto server = serve([](const Request&) { return http_reply(200, "{}"); });
  net::HttpRequest request;
  request.url = kBase + "/x";

  const char* names[] = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "SSL_CERT_FILE", "CURL_CA_BUNDLE"};
  // Names starting with S or C get a CA path that does not exist, the others a proxy address on
  // the loopback; heeding one of them could break the request.
  for (const char* n : names) setenv(n, n[0] == 'S' || n[0] == 'C' ? "/nonexistent/ca.pem" : "http://127.0.0.1:9", 1);
  int status = 0;
  EXPECT_NO_THROW(status = send(request).status);
  // The environment belongs to the whole process, so the names are cleared before later tests run.
  for (const char* n : names) unsetenv(n);
  EXPECT_EQ(status, 200);

  test_support::TempDir other;
  // Same host name but another CA. The server still presents a certificate from pki_, so the
  // refusal below is about the issuer, not the name.
  test_support::TestPki stranger({kHost}, "Another CA");
  stranger.write_ca_pem(other.file("other.pem"));
  route_.ca_bundle = other.file("other.pem");
  EXPECT_THROW(send(request), net::HttpClientError);
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(NetRequest, WithoutARouteTheLoopbackServerIsNeverReached) {
  auto server = serve([](const Request&) { return http_reply(200, "{}"); });
  net::HttpRequest request;
  request.url = kBase + "/x";
  request.timeout = 5;
  // Calls the free function without a route, so the host name must not lead to the server started
  // above.
  EXPECT_THROW(net::send_request(request), net::HttpClientError);
  EXPECT_TRUE(server->requests().empty());
}

TEST(NetQuery, EncodesLikeAnHtmlForm) {
  // Repeated keys stay separate and in order, "-._~" passes unescaped, and each 悠 becomes its
  // three UTF-8 bytes, E6 82 A0.
  const struct {
    net::QueryParams params;
    std::string encoded;
  } rows[] = {
      {{}, ""},
      {{{"page", "1"}, {"size", "100"}}, "page=1&size=100"},
      {{{"a b", "c&d=e"}}, "a+b=c%26d%3De"},
      {{{"k", "-._~"}, {"k", "/?#"}}, "k=-._~&k=%2F%3F%23"},
      {{{"name", "悠悠"}}, "name=%E6%82%A0%E6%82%A0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.encoded);
    EXPECT_EQ(net::encode_query(row.params), row.encoded);
  }
  EXPECT_EQ(net::append_query("https://h/p", {}), "https://h/p");
  EXPECT_EQ(net::append_query("https://h/p", {{"a", "1"}}), "https://h/p?a=1");
  EXPECT_EQ(net::append_query("https://h/p?x=0", {{"a", "1"}}), "https://h/p?x=0&a=1");
}

TEST(NetHeaders, OrderedWithCaseInsensitiveLookup) {
  net::HttpHeaders h = {{"Accept", "a"}, {"X-Two", "1"}, {"x-two", "2"}};
  EXPECT_EQ(h.get("accept"), "a");
  EXPECT_EQ(h.get("X-TWO"), "1, 2");
  EXPECT_TRUE(h.contains("x-Two"));
  EXPECT_FALSE(h.contains("X-Three"));
  // Replaces both X-Two fields with one that keeps the place and spelling of the first. A name not
  // yet present is put at the end, as "New" shows below.
  h.set("X-TWO", "3");
  h.add("Z", "z");
  const std::vector<net::HttpHeaders::Field> expected = {{"Accept", "a"}, {"X-Two", "3"}, {"Z", "z"}};
  EXPECT_EQ(h.fields(), expected);
  h.set("New", "n");
  EXPECT_EQ(h.fields().back(), (net::HttpHeaders::Field{"New", "n"}));
}

}  // namespace
