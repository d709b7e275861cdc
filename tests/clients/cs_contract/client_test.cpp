// The contract-platform client against a local fake of the platform, through the real client
// path (libcurl, TLS with a CA made at run time, the platform's real host mapped to loopback).
#include "ledger_backend/clients/cs_contract/client.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/fake_platform.h"

namespace {

using common::Json;
using common::parse_json;
using cs_contract::CsContractClient;
using cs_contract::CsContractError;
using test_support::FakePlatform;
using test_support::PlatformAnswer;
using test_support::PlatformRequest;

const std::string kHost(config::CS_CONTRACT_HOST);
// Expected URLs are built from the client's own default, so the tests follow a change of that
// constant.
const std::string kBase(cs_contract::DEFAULT_BASE_URL);

// GoogleTest builds a new fixture for each test, so scripted answers and recorded requests do not
// carry over from one test to the next.
class CsContractClientTest : public ::testing::Test {
 protected:
  // The null base URL selects the default one. An empty token means that no Authorization header
  // is sent, and an empty refresh token means that a 401 cannot be recovered.
  CsContractClient client(std::string token = "", std::string refresh = "") {
    cs_contract::CsContractOptions options;
    options.transport = fake_.sender();
    options.token = std::move(token);
    options.refresh_token = std::move(refresh);
    options.timeout = 10;
    return CsContractClient(nullptr, options);
  }

  // The error a call raises; fails the test when it raises none or another type.
  static CsContractError error_of(const std::function<void()>& call) {
    // Exceptions of another type are not caught here; they leave the helper and GoogleTest reports
    // them as a failure of the test.
    try {
      call();
    } catch (const CsContractError& e) {
      return e;
    }
    // ADD_FAILURE records the failure and carries on, which a function with a return value needs;
    // the fatal FAIL works only in void functions. The error returned next is a filler, so further
    // mismatches in the caller follow from this one.
    ADD_FAILURE() << "no CsContractError";
    return CsContractError("none");
  }

  FakePlatform fake_{{kHost}};
};

// Null and blank input fall back to the default, and trailing slashes are cut while a path such as
// /v2 stays. Another scheme, host or port, or a query string, makes the constructor throw
// common::ValueError.
TEST_F(CsContractClientTest, BaseUrlIsPinned) {
  const struct {
    Json given;
    std::string stored;  // "" when refused
    std::string error;
  } rows[] = {
      {nullptr, kBase, ""},
      {"  ", kBase, ""},
      {kBase + "/", kBase, ""},
      {kBase + "/v2//", kBase + "/v2", ""},
      {"http://" + kHost, "", "接口地址必须使用 https:// 官方域名"},
      {"https://evil.example.com", "", "接口地址必须是官方域名"},
      {"https://" + kHost + ":8443", "", "接口地址仅允许 HTTPS 默认端口 (443)"},
      {kBase + "?x=1", "", "接口地址不能包含账号、查询串或片段"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.given.dump());
    // One body serves both kinds of row. If a bad URL were accepted, base_url() would differ from
    // the empty stored text, and if a good one were refused, the message would differ from the
    // empty error text.
    try {
      CsContractClient c(row.given);
      EXPECT_EQ(c.base_url(), row.stored);
      EXPECT_EQ(c.timeout(), cs_contract::DEFAULT_TIMEOUT);
      EXPECT_EQ(c.user_info(), std::nullopt);
    } catch (const common::ValueError& e) {
      EXPECT_EQ(e.what(), row.error);
    }
  }
}

TEST_F(CsContractClientTest, UrlsStayOnThePinnedOrigin) {
  CsContractClient c = client();
  // No slash, one slash and two slashes in front of the path must give the same URL.
  for (const char* path : {"/api/auth/me", "api/auth/me", "//api/auth/me"}) {
    EXPECT_EQ(c._url(path), kBase + "/api/auth/me") << path;
  }
  // A case-variant scheme is no absolute URL here: it becomes a path on the pinned origin.
  EXPECT_EQ(c._url("HTTPS://evil.example.com/x"), kBase + "/HTTPS://evil.example.com/x");
  // An absolute URL is refused before anything is sent, so the token cannot leave for another
  // host. The error has no status because there was no reply.
  for (const char* absolute : {"https://evil.example.com/steal", "http://evil.example.com/steal"}) {
    SCOPED_TRACE(absolute);
    CsContractError e = error_of([&] { c._request("GET", absolute); });
    EXPECT_EQ(e.status(), std::nullopt);
    EXPECT_TRUE(fake_.requests().empty());
  }
}

TEST_F(CsContractClientTest, EveryCallCarriesTheExactHeaders) {
  fake_.on("GET", "/api/auth/me", [](const PlatformRequest&) {
    return PlatformAnswer::json(200, {{"data", {{"id", 1}}}});
  });
  client().get_me();
  client("tok").get_me();
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The comparison covers names, values, order and number of headers, so a header added by the
  // HTTP library would fail it as well as a missing one.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", kHost},
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"X-Client-Kind", "desktop"},
      {"X-Client-Timezone", "Asia/Shanghai"},
      {"User-Agent", "quenlo/1.0 (desktop companion)"},
  };
  EXPECT_EQ(requests[0].headers, expected);  // a GET without body still names its content type
  // The token adds one header at the end and changes none of the others.
  expected.emplace_back("Authorization", "Bearer tok");
  EXPECT_EQ(requests[1].headers, expected);
  EXPECT_EQ(requests[1].body, "");
}

TEST_F(CsContractClientTest, LoginSendsItsBodyAndKeepsTheTokens) {
  // The reply holds a token at two levels and a refresh token at the inner level only, which
  // exercises both the precedence and the descent of the search.
  fake_.script(
      "POST", "/api/auth/login",
      {PlatformAnswer::json(200, parse_json(R"({"token":"top","data":{"accessToken":"inner","refreshToken":"r1"}})"))});
  CsContractClient c = client("old", "keep");
  cs_contract::TokenGrant grant = c.login("用户@example.com", "p\"w");
  EXPECT_EQ(grant.token, "top");  // an object's own keys before its nested values
  // The top level has no refresh token, so the search goes on into data.
  EXPECT_EQ(grant.refresh_token, "r1");
  // The grant also keeps the reply as it came, nesting included.
  EXPECT_EQ(grant.raw["data"]["refreshToken"], "r1");
  EXPECT_EQ(c.token(), "top");
  EXPECT_EQ(c.refresh_token(), "r1");
  auto login = fake_.requests_to("POST", "/api/auth/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].body, R"({"usernameOrEmail": "\u7528\u6237@example.com", "password": "p\"w"})");
  EXPECT_EQ(login[0].header("Authorization"), "Bearer old");  // a held token goes along
}

// A login counts as successful only when a usable token is found. Numbers are turned into text,
// blank text is no token, and the search has a depth limit: a token under data, a list entry and
// auth is found, one under six nested objects is not.
TEST_F(CsContractClientTest, LoginReplies) {
  const struct {
    const char* name;
    PlatformAnswer answer;
    std::string token;    // expected after the call; "" when the call fails
    std::string refresh;  // expected after the call
    std::string error;
  } rows[] = {
      {"numeric token", PlatformAnswer::json(200, parse_json(R"({"accessToken":12345})")), "12345", "held", ""},
      {"empty refresh keeps the held one", PlatformAnswer::json(200, parse_json(R"({"token":"t","refreshToken":""})")),
       "t", "held", ""},
      {"token deep in a list", PlatformAnswer::json(200, parse_json(R"({"data":[{"auth":{"access_token":"d"}}]})")),
       "d", "held", ""},
      {"blank token", PlatformAnswer::json(200, parse_json(R"({"token":"   ","refreshToken":"r"})")), "", "held",
       "登录成功但响应中缺少 token"},
      {"html body", PlatformAnswer::html(200, "<html>ok</html>"), "", "held", "登录成功但响应中缺少 token"},
      {"token too deep", PlatformAnswer::json(200, parse_json(R"({"a":{"a":{"a":{"a":{"a":{"a":{"token":"x"}}}}}}})")),
       "", "held", "登录成功但响应中缺少 token"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake_.script("POST", "/api/auth/login", {row.answer});
    // A new client per row starts with no token and a held refresh token, so a token seen
    // afterwards must come from this row's reply.
    CsContractClient c = client("", "held");
    if (row.error.empty()) {
      c.login("u", "p");
    } else {
      CsContractError e = error_of([&] { c.login("u", "p"); });
      EXPECT_EQ(e.what(), row.error);
      // The HTTP exchange itself succeeded with 200, so the error carries no status; its cause is
      // the content of the reply.
      EXPECT_EQ(e.status(), std::nullopt);
      EXPECT_EQ(e.request_url(), kBase + "/api/auth/login");
      // A payload is present even for the HTML reply, so the caller can see what came back.
      EXPECT_TRUE(e.payload_json().has_value());
    }
    // A failed login leaves both held values alone. In the blank token row the reply offers the
    // refresh token "r", yet "held" stays.
    EXPECT_EQ(c.token(), row.token);
    EXPECT_EQ(c.refresh_token(), row.refresh);
  }
}

TEST_F(CsContractClientTest, A401RefreshesOnceAndResendsOnce) {
  // The answer depends on the token, so the resend can succeed only if it carries the refreshed
  // one.
  fake_.on("GET", "/api/auth/me", [](const PlatformRequest& r) {
    if (r.header("Authorization") == "Bearer new") return PlatformAnswer::json(200, {{"data", {{"name", "me"}}}});
    return PlatformAnswer::json(401, {{"message", "expired"}});
  });
  fake_.script("POST", "/api/auth/refresh-token", {PlatformAnswer::json(200, {{"accessToken", "new"}})});
  CsContractClient c = client("old", "r0");
  Json reply = c.get_me();
  EXPECT_EQ(reply["data"]["name"], "me");
  // The account object is taken from data, without the envelope around it.
  EXPECT_EQ(c.user_info(), parse_json(R"({"name":"me"})"));
  EXPECT_EQ(c.token(), "new");
  EXPECT_EQ(c.refresh_token(), "r0");  // the reply carried none
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, "/api/auth/refresh-token");
  EXPECT_EQ(requests[1].body, R"({"refreshToken": "r0"})");
  // The refresh call still carries the expired access token, because the new one is stored only
  // after the reply.
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer old");
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer new");
}

// Each row plays one get_me() call to its failure. The error describes the call that ended the
// attempt, which is the refresh call when the refresh fails and the account call otherwise.
TEST_F(CsContractClientTest, HttpFailures) {
  const std::string me = kBase + "/api/auth/me";
  const struct {
    const char* name;
    // Answers are scripted in the order in which the calls should use them: the first for the
    // original request, the second for the resend after a refresh.
    std::vector<PlatformAnswer> me_answers;
    std::vector<PlatformAnswer> refresh_answers;
    std::string refresh_token;
    std::string message;
    // Empty for the refresh reply without a token: that call got a 200 and failed on its content.
    std::optional<int> status;
    std::string url;
    // The decoded body of the failing reply. HTML is wrapped as raw_text, while a redirect, an
    // empty body and a JSON null leave no payload.
    std::optional<Json> payload;
    // Counts both endpoints together. A 401, a refresh and a second 401 make 3, which also proves
    // that there is no second refresh.
    std::size_t requests;
  } rows[] = {
      {"302 is refused, never followed",
       {PlatformAnswer::redirect(302, kBase + "/elsewhere")},
       {},
       "r",
       "Orvane接口 GET " + me + " 拒绝重定向响应 (HTTP 302)",
       302,
       me,
       std::nullopt,
       1},
      {"401 twice: one refresh, one resend, then the failure",
       {PlatformAnswer::json(401, {{"m", 1}}), PlatformAnswer::json(401, {{"m", 2}})},
       {PlatformAnswer::json(200, {{"token", "t2"}})},
       "r",
       "Orvane接口 GET " + me + " 失败：HTTP 401",
       401,
       me,
       parse_json(R"({"m":2})"),
       3},
      {"401 then 302 on the resend",
       {PlatformAnswer::json(401, {}), PlatformAnswer::redirect(301, "/x")},
       {PlatformAnswer::json(200, {{"token", "t2"}})},
       "r",
       "Orvane接口 GET " + me + " 拒绝重定向响应 (HTTP 301)",
       301,
       me,
       std::nullopt,
       3},
      {"401 without a refresh token",
       {PlatformAnswer::json(401, {{"m", "no"}})},
       {},
       "",
       "HTTP 401 未授权，且本地没有 refresh_token，无法自动刷新访问令牌",
       401,
       me,
       parse_json(R"({"m":"no"})"),
       1},
      {"refresh answered 400",
       {PlatformAnswer::json(401, {})},
       {PlatformAnswer::json(400, {{"e", "bad"}})},
       "r",
       "Orvane接口 POST " + kBase + "/api/auth/refresh-token 失败：HTTP 400",
       400,
       kBase + "/api/auth/refresh-token",
       parse_json(R"({"e":"bad"})"),
       2},
      {"refresh reply without token",
       {PlatformAnswer::json(401, {})},
       {PlatformAnswer::json(200, {{"ok", true}})},
       "r",
       "刷新令牌响应中缺少 token",
       std::nullopt,
       kBase + "/api/auth/refresh-token",
       parse_json(R"({"ok":true})"),
       2},
      {"500 with JSON",
       {PlatformAnswer::json(500, {{"error", "x"}})},
       {},
       "r",
       "Orvane接口 GET " + me + " 失败：HTTP 500",
       500,
       me,
       parse_json(R"({"error":"x"})"),
       1},
      {"500 with HTML",
       {PlatformAnswer::html(500, "<h1>oops</h1>")},
       {},
       "r",
       "Orvane接口 GET " + me + " 失败：HTTP 500",
       500,
       me,
       parse_json(R"({"raw_text":"<h1>oops</h1>"})"),
       1},
      {"500 with an empty body",
       {PlatformAnswer::empty(500)},
       {},
       "r",
       "Orvane接口 GET " + me + " 失败：HTTP 500",
       500,
       me,
       std::nullopt,
       1},
      {"500 with null",
       {PlatformAnswer::json_text(500, "null")},
       {},
       "r",
       "Orvane接口 GET " + me + " 失败：HTTP 500",
       500,
       me,
       std::nullopt,
       1},
      {"200 with null",
       {PlatformAnswer::json_text(200, "null")},
       {},
       "r",
       "Orvane接口 GET " + me + " 返回了非 JSON 响应",
       200,
       me,
       std::nullopt,
       1},
      {"200 with an empty body",
       {PlatformAnswer::empty(200)},
       {},
       "r",
       "Orvane接口 GET " + me + " 返回了非 JSON 响应",
       200,
       me,
       std::nullopt,
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fake per row keeps the request count below to this row alone.
    FakePlatform fake({kHost});
    fake.script("GET", "/api/auth/me", row.me_answers);
    fake.script("POST", "/api/auth/refresh-token", row.refresh_answers);
    cs_contract::CsContractOptions options;
    options.transport = fake.sender();
    options.token = "t1";
    options.refresh_token = row.refresh_token;
    CsContractClient c(nullptr, options);
    CsContractError e = error_of([&] { c.get_me(); });
    EXPECT_EQ(e.what(), row.message);
    EXPECT_EQ(e.status(), row.status);
    EXPECT_EQ(e.request_url(), row.url);
    EXPECT_EQ(e.payload_json(), row.payload);
    EXPECT_EQ(fake.requests().size(), row.requests);
    // A failed call must not leave account data behind.
    EXPECT_EQ(c.user_info(), std::nullopt);
  }
}

// A 401 on login means refused credentials, so the client reports it directly although it holds a
// refresh token. The single request shows that neither a refresh nor a resend took place.
TEST_F(CsContractClientTest, LoginIsNeverRefreshed) {
  fake_.script("POST", "/api/auth/login", {PlatformAnswer::json(401, {{"m", "bad password"}})});
  CsContractClient c = client("t", "r");
  CsContractError e = error_of([&] { c.login("u", "p"); });
  EXPECT_EQ(std::string(e.what()), "Orvane接口 POST " + kBase + "/api/auth/login 失败：HTTP 401");
  EXPECT_EQ(e.status(), 401);
  EXPECT_EQ(fake_.requests().size(), 1u);
  // The old access token survives the refused login.
  EXPECT_EQ(c.token(), "t");
}

TEST_F(CsContractClientTest, RefreshWithoutARefreshTokenSendsNothing) {
  CsContractClient c = client("t");
  CsContractError e = error_of([&] { c.refresh_access_token(); });
  EXPECT_EQ(std::string(e.what()), "缺少 refresh_token，无法刷新访问令牌");
  EXPECT_EQ(e.status(), std::nullopt);
  // No request was made, so there is no URL to name. This differs from a 401 without a refresh
  // token, where the error names the call that got the 401.
  EXPECT_EQ(e.request_url(), std::nullopt);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(CsContractClientTest, SuccessfulRepliesAreReturnedWhole) {
  fake_.script("GET", "/api/auth/me",
               {PlatformAnswer::html(200, "<html>hi</html>"), PlatformAnswer::json(200, {{"data", {1, 2}}}),
                PlatformAnswer::json(200, {{"data", {{"id", 7}}}}), PlatformAnswer::json(200, {{"other", 1}})});
  // One client makes the four calls in the scripted order, because the checks depend on the
  // account object it keeps between calls.
  CsContractClient c = client("t");
  EXPECT_EQ(c.get_me(), parse_json(R"({"raw_text":"<html>hi</html>"})"));
  // The wrapped HTML has no data key, so there is nothing to store.
  EXPECT_EQ(c.user_info(), std::nullopt);
  EXPECT_EQ(c.get_me(), parse_json(R"({"data":[1,2]})"));  // a list is no account object
  EXPECT_EQ(c.user_info(), std::nullopt);
  c.get_me();
  EXPECT_EQ(c.user_info(), parse_json(R"({"id":7})"));
  c.get_me();
  EXPECT_EQ(c.user_info(), parse_json(R"({"id":7})"));  // kept when a later reply has none
}

TEST_F(CsContractClientTest, ClientFailuresPassUnconverted) {
  // Starts from the fake's own route, so that only the connection target differs from a working
  // client.
  net::TestRoute closed_port = fake_.route();
  // In libcurl's connect-to form the first host and port are matched and the second pair is
  // dialled. Port 1 on loopback is expected to have no listener, so the connection fails before
  // any HTTP exchange.
  closed_port.connect_to = {kHost + ":443:127.0.0.1:1"};
  cs_contract::CsContractOptions options;
  options.transport = std::make_shared<net::HttpClient>(closed_port);
  options.timeout = 5;
  CsContractClient c(nullptr, options);
  // Transport errors keep their own type, so a caller that handles only CsContractError will not
  // catch them.
  EXPECT_THROW(c.get_me(), net::HttpClientError);
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
