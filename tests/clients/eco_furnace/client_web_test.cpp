// Web calls: the judged answer, the one refresh of an expired login and its one resend.

#include <gtest/gtest.h>

#include "clients/eco_furnace/eco_client_fixture.h"

namespace {

using common::Json;
using eco_furnace::EcoFurnaceClient;
using eco_test::eco_error_of;
using eco_test::EcoClientTest;
using eco_test::J;
using test_support::EcoExpiredSignal;
using test_support::PlatformAnswer;

// Requests take the full URL and errors quote it, while the fake's log is compared by path alone.
const std::string LIST_URL = "https://api.ecofurnace.com/Api/Furnace/MyHLList";
const std::string REFRESH_URL = "https://api.ecofurnace.com/Api/Login/RefreshToken";

// Joins method and path in call order, so one comparison checks the number, order and kind of all
// exchanges.
std::vector<std::string> paths_of(const std::vector<test_support::PlatformRequest>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(call.method + " " + call.path);
  return out;
}

// An expired login can show as HTTP 401 or as code 4001, and both must lead to the same three
// exchanges. Each signal gets its own platform, so the call log and the numbering of refreshed
// tokens start afresh.
TEST_F(EcoClientTest, ExpiredLoginIsRefreshedOnceAndTheRequestResent) {
  for (EcoExpiredSignal signal : {EcoExpiredSignal::Http401, EcoExpiredSignal::Code4001}) {
    test_support::FakeEcoPlatform platform;
    platform.set_web_tokens("tok-1", "ref-1");
    // The client below holds this same pair. Expiring the token before its first request makes
    // that request fail, while ref-1 can still be exchanged.
    platform.expire_token();
    platform.set_expired_signal(signal);
    platform.add_furnace("400", J(R"({"ID": "f1"})"));
    eco_furnace::EcoClientOptions options;
    options.session = platform.sender();
    options.token = "tok-1";
    options.refresh_token = "ref-1";
    EcoFurnaceClient client(options);

    // The caller sees only the answer to the resent request; the refusal and the refresh stay
    // inside this call.
    Json answer = client._request("GET", LIST_URL, std::nullopt, eco_furnace::QueryParams{{"PageIndex", "1"}});
    EXPECT_EQ(answer["ResultData"]["PageResult"][0]["ID"], "f1");
    EXPECT_EQ(client.token(), "tok-refreshed-1");
    EXPECT_EQ(client.refresh_token(), "ref-refreshed-1");

    auto calls = platform.calls();
    // The assertion must stop the test on a mismatch, because the lines below index into the
    // second and third calls.
    ASSERT_EQ(paths_of(calls), (std::vector<std::string>{"GET /Api/Furnace/MyHLList", "POST /Api/Login/RefreshToken",
                                                         "GET /Api/Furnace/MyHLList"}));
    // The refresh token is sent under both spellings of its key.
    EXPECT_EQ(calls[1].json(), J(R"({"refreshToken": "ref-1", "RefreshToken": "ref-1"})"));
    // The resent request must be built anew from the refreshed pair, in the token header and in
    // the cookie alike, yet keep the caller's query. Reusing the first request's headers would
    // send the expired token again.
    EXPECT_EQ(calls[2].header("token").value_or("<none>"), "tok-refreshed-1");
    EXPECT_EQ(calls[2].header("cookie").value_or("<none>"), "loginToken=tok-refreshed-1; refreshToken=ref-refreshed-1");
    EXPECT_EQ(calls[2].param("PageIndex"), "1");
  }
}

TEST_F(EcoClientTest, RefreshThatDoesNotHelpOrCannotHappen) {
  // Still refused after the refresh: three exchanges, no second refresh, the new pair kept.
  {
    EcoFurnaceClient client = web_client();
    fake.expire_token();
    // The refresh succeeds, but the platform goes on refusing the token it handed out, which would
    // loop without a limit of one refresh.
    fake.set_accept_refreshed_token(false);
    auto error = eco_error_of([&] { client._request("GET", LIST_URL); });
    EXPECT_EQ(error.message, "EcoSteam 刷新 token 后仍然返回 401/4001，请重新登录");
    EXPECT_EQ(error.status_code, 401);
    EXPECT_EQ(error.url, LIST_URL);
    EXPECT_EQ(fake.calls().size(), 3u);
    EXPECT_EQ(client.token(), "tok-refreshed-1");
    // Old and new access tokens both start with "tok-", so this one search shows that neither
    // appears in the message.
    EXPECT_EQ(error.message.find("tok-"), std::string::npos);
  }
  // No refresh token: nothing is refreshed.
  {
    test_support::FakeEcoPlatform platform;
    platform.set_web_tokens("tok-1", "ref-1");
    platform.set_expired_signal(EcoExpiredSignal::Code4001);
    eco_furnace::EcoClientOptions options;
    options.session = platform.sender();
    options.token = "stale";
    EcoFurnaceClient client(options);
    auto error = eco_error_of([&] { client._request("GET", LIST_URL); });
    EXPECT_EQ(error.message, "EcoSteam 登录态失效（401/4001）且没有 refresh_token，请重新登录或改用开放平台");
    // Code 4001 arrives in the body of an HTTP 200 answer, so the error keeps status 200 and the
    // code has to be read from the payload.
    EXPECT_EQ(error.status_code, 200);
    EXPECT_EQ(error.payload["ResultCode"], 4001);
    EXPECT_EQ(platform.calls().size(), 1u);
    // Called directly, the refresh fails before sending anything, so the count stays at one
    // exchange.
    auto direct = eco_error_of([&] { client.refresh_access_token(); });
    EXPECT_EQ(direct.message, "缺少 refresh_token，无法刷新 EcoSteam 登录态");
    EXPECT_EQ(platform.calls().size(), 1u);
  }
  // The refresh itself refused: its own HTTP error, the first request not resent.
  {
    test_support::FakeEcoPlatform platform;
    // The platform expects a different refresh token from the one the client holds, so both the
    // list request and the refresh are refused. A 401 on the refresh must not start another
    // refresh.
    platform.set_web_tokens("tok-1", "ref-current");
    eco_furnace::EcoClientOptions options;
    options.session = platform.sender();
    options.token = "stale";
    options.refresh_token = "ref-old";
    EcoFurnaceClient client(options);
    auto error = eco_error_of([&] { client._request("GET", LIST_URL); });
    EXPECT_EQ(error.message, "EcoSteam 接口 POST " + REFRESH_URL + " 失败：HTTP 401");
    EXPECT_EQ(error.url, REFRESH_URL);
    EXPECT_EQ(paths_of(platform.calls()),
              (std::vector<std::string>{"GET /Api/Furnace/MyHLList", "POST /Api/Login/RefreshToken"}));
    EXPECT_EQ(client.token(), "stale");
    EXPECT_EQ(error.message.find("ref-old"), std::string::npos);
  }
}

// The token is searched for in nested objects and trimmed: " n2 " under data.inner becomes "n2". A
// token that is an object does not count. A refused result code is not reported as such; the row
// with code 500 fails for its missing token.
TEST_F(EcoClientTest, RefreshAnswersAndTheirTokens) {
  struct Row {
    const char* answer;
    const char* token;    // the client's token afterwards
    const char* refresh;  // the client's refresh token afterwards
    const char* error;    // empty: the refresh succeeds
  } rows[] = {
      {R"({"ResultCode": 0, "ResultData": {"Token": "n1", "RefreshToken": "r1"}})", "n1", "r1", ""},
      {R"({"data": {"inner": {"accessToken": " n2 "}}})", "n2", "ref-1", ""},
      {R"({"ResultCode": 0, "ResultData": {"Token": {"value": "n3"}}})", "tok-1", "ref-1",
       "EcoSteam 刷新令牌响应中缺少 Token"},
      {R"({"ResultCode": 500, "ResultMsg": "busy"})", "tok-1", "ref-1", "EcoSteam 刷新令牌响应中缺少 Token"},
      {"null", "tok-1", "ref-1",
       "EcoSteam 接口 POST https://api.ecofurnace.com/Api/Login/RefreshToken 返回了非 JSON 响应"},
  };
  for (const Row& row : rows) {
    // A new client per row starts again from tok-1 and ref-1, so finding those values afterwards
    // shows that a failed refresh changed nothing.
    EcoFurnaceClient client = web_client();
    answer_json("/Api/Login/RefreshToken", row.answer);
    if (*row.error == '\0') {
      eco_furnace::EcoTokenRefreshResult result = client.refresh_access_token();
      EXPECT_EQ(result.token, row.token) << row.answer;
      // When the answer brings no refresh token, the result reports the one kept, "ref-1" in the
      // second row, and not an empty text.
      EXPECT_EQ(result.refresh_token, row.refresh) << row.answer;
      EXPECT_EQ(result.raw, J(row.answer)) << row.answer;
    } else {
      auto error = eco_error_of([&] { client.refresh_access_token(); });
      EXPECT_EQ(error.message, row.error) << row.answer;
      EXPECT_EQ(error.url, REFRESH_URL) << row.answer;
    }
    EXPECT_EQ(client.token(), row.token) << row.answer;
    EXPECT_EQ(client.refresh_token(), row.refresh) << row.answer;
  }
}

// The checks have an order: a redirect is refused before its 4001 is looked at, and an HTTP error
// before the body is judged. Success codes are compared as trimmed text, so " 200 " passes while
// "0.0" is an error although its numeric value is zero.
TEST_F(EcoClientTest, WebAnswersJudged) {
  struct Row {
    PlatformAnswer reply;
    // False switches off more than the refresh: codes 4001 and 500 in an HTTP 200 answer are then
    // returned to the caller unjudged. HTTP errors and answers that are not JSON still fail.
    bool allow_refresh;
    const char* error;  // empty: the answer is returned
    // Each row expects one exchange; a refresh or a resend would raise the count.
    int requests;       // exchanges made
  } rows[] = {
      {{302, {"Location: /login"}, R"({"ResultCode": 4001})"},
       true,
       "EcoSteam 接口 GET https://api.ecofurnace.com/Api/Furnace/MyHLList 拒绝重定向响应 (HTTP 302)",
       1},
      {{401, {}, R"({"ResultCode": 401})"},
       false,
       "EcoSteam 接口 GET https://api.ecofurnace.com/Api/Furnace/MyHLList 失败：HTTP 401",
       1},
      {test_support::PlatformAnswer::json(200, J(R"({"ResultCode": "4001"})")), false, "", 1},
      {{500, {}, "oops"}, true, "EcoSteam 接口 GET https://api.ecofurnace.com/Api/Furnace/MyHLList 失败：HTTP 500", 1},
      {{200, {}, ""}, false, "EcoSteam 接口 GET https://api.ecofurnace.com/Api/Furnace/MyHLList 返回了非 JSON 响应", 1},
      {{200, {}, " "}, true, "EcoSteam 接口 GET https://api.ecofurnace.com/Api/Furnace/MyHLList 返回了非 JSON 响应", 1},
      {{200, {}, "<html></html>"},
       true,
       "EcoSteam 接口 GET https://api.ecofurnace.com/Api/Furnace/MyHLList 返回了非 JSON 响应",
       1},
      {{200, {}, "null"},
       false,
       "EcoSteam 接口 GET https://api.ecofurnace.com/Api/Furnace/MyHLList 返回了非 JSON 响应",
       1},
      {test_support::PlatformAnswer::json(200, J(R"({"ResultCode": " 200 "})")), true, "", 1},
      {test_support::PlatformAnswer::json(200, J(R"({"StatusData": {"Code": 0}})")), true, "", 1},
      {test_support::PlatformAnswer::json(200, J(R"({"ResultCode": 500, "ResultMsg": "库存不足"})")), true,
       "EcoSteam 接口返回异常 (500): 库存不足", 1},
      {test_support::PlatformAnswer::json(200, J(R"({"ResultCode": "0.0"})")), true,
       "EcoSteam 接口返回异常 (0.0): 业务错误码 0.0", 1},
      {test_support::PlatformAnswer::json(200, J(R"({"ResultCode": 500})")), false, "", 1},
  };
  for (const Row& row : rows) {
    test_support::FakeEcoPlatform platform;
    // The override answers whatever path is asked for. It captures the row by reference, which
    // holds because the platform ends with this iteration.
    platform.set_override([&](const test_support::PlatformRequest&) { return row.reply; });
    eco_furnace::EcoClientOptions options;
    options.session = platform.sender();
    options.token = "tok-1";
    options.refresh_token = "ref-1";
    EcoFurnaceClient client(options);
    const std::string label = std::to_string(row.reply.status) + " " + row.reply.body;
    if (*row.error == '\0') {
      EXPECT_EQ(client._request("GET", LIST_URL, std::nullopt, std::nullopt, row.allow_refresh), J(row.reply.body))
          << label;
    } else {
      auto error =
          eco_error_of([&] { client._request("GET", LIST_URL, std::nullopt, std::nullopt, row.allow_refresh); });
      EXPECT_EQ(error.message, row.error) << label;
      // The error carries the HTTP status even when the body caused it, so a business code of 500
      // in a 200 answer gives 200 here.
      EXPECT_EQ(error.status_code, row.reply.status) << label;
    }
    EXPECT_EQ(platform.calls().size(), static_cast<std::size_t>(row.requests)) << label;
  }
}

// A byte-order mark is an encoding marker in front of the answer, not part of it: the answer is
// JSON on both kinds of call, as the decoded payload of an error already is.
TEST_F(EcoClientTest, AnswerAfterAByteOrderMarkIsJson) {
  const std::string body = R"({"ResultCode": 0, "ResultData": {"Rate": 7.2}})";
  // These three bytes are the byte-order mark in UTF-8.
  const PlatformAnswer reply{200, {}, "\xEF\xBB\xBF" + body};

  EcoFurnaceClient web = web_client();
  answer("/Api/Furnace/MyHLList", reply);
  EXPECT_EQ(web._request("GET", LIST_URL), J(body));

  EcoFurnaceClient openapi = openapi_client();
  // Each scripted answer covers a single path, so the web request above has to run before this
  // line sets up the open API path.
  answer("/Api/Other/GetTradeExchangeRateConfig", reply);
  EXPECT_EQ(openapi._openapi_post("/Api/Other/GetTradeExchangeRateConfig", Json::object()), J(body));
  // This sends a second request, which gets the same scripted reply. Comparing exactly works
  // because 7.2 in the text and 7.2 here give the same double.
  EXPECT_EQ(openapi.fetch_exchange_rate_openapi(), 7.2);

  // Only a leading mark is passed over.
  answer("/Api/Furnace/MyHLList", PlatformAnswer{200, {}, " \xEF\xBB\xBF" + body});
  EXPECT_EQ(eco_error_of([&] { web._request("GET", LIST_URL); }).message,
            "EcoSteam 接口 GET https://api.ecofurnace.com/Api/Furnace/MyHLList 返回了非 JSON 响应");
}

// The payload of an HTTP error is always JSON: a body that does not parse is wrapped as raw_text,
// and one that parses is passed on unchanged.
TEST_F(EcoClientTest, HttpErrorCarriesTheDecodedAnswer) {
  EcoFurnaceClient client = web_client();
  answer("/Api/Furnace/MyHLList", PlatformAnswer{500, {}, "upstream down"});
  EXPECT_EQ(eco_error_of([&] { client._request("GET", LIST_URL); }).payload, J(R"({"raw_text": "upstream down"})"));
  answer_json("/Api/Furnace/MyHLList", R"({"ResultMsg": "维护中"})", 503);
  EXPECT_EQ(eco_error_of([&] { client._request("GET", LIST_URL); }).payload, J(R"({"ResultMsg": "维护中"})"));
}

}  // namespace
