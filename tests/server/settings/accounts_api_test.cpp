// The settings page's account endpoints over HTTP, with the fake platforms behind the server over
// real TLS: both connection tests, the ECO key generation and the QR login, what each stores in
// secrets.json, and that no answer ever carries a secret.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ledger_backend/clients/cs_contract/errors.h"
#include "ledger_backend/clients/eco_furnace/errors.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/net/errors.h"
#include "ledger_backend/server/error_mapping.h"
#include "ledger_backend/server/handlers/settings/settings_handlers.h"
#include "server/settings/settings_fixture.h"

namespace {

using common::Json;
using records_test::Response;
using settings_test::CS_PASSWORD;
using settings_test::CS_USER;
using settings_test::SettingsServerTest;

Json furnace(const std::string& id) { return Json{{"ID", id}, {"Title", "炉 " + id}}; }

// Returns the keys in the order the object holds them, so a comparison with a list checks both the
// exact set and the order.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

class AccountsApi : public SettingsServerTest {
 protected:
  // ASSERT_EQ needs a function returning void, and on failure it leaves only this helper: the
  // calling test is marked as failed but goes on running.
  void store(const Json& body) { ASSERT_EQ(put_settings(body).status, 200); }
};

TEST_F(AccountsApi, ContractLoginWithStoredCredentialsKeepsTheIssuedTokens) {
  // The username goes in with spaces around it, and the login request further down must carry it
  // without them.
  store({{"cs_contract", {{"username", std::string(" ") + CS_USER + " "}, {"password", CS_PASSWORD}}}});
  Response r = post("/api/settings/test-cs-contract");
  ASSERT_EQ(r.status, 200) << r.body;
  // token_refreshed is true here because nothing but credentials was stored and the test had to
  // log in to get its tokens. The second run below works with the stored token and reports false.
  EXPECT_EQ(r.json(), Json::parse(R"({"ok": true, "user": {"id": 4021, "username": "trader.li"},
                                      "token_refreshed": true, "message": "Orvane 登录与 /api/auth/me 校验成功"})"));
  ASSERT_EQ(cs_platform.requests_to("POST", "/api/auth/login").size(), 1u);
  EXPECT_EQ(cs_platform.requests_to("POST", "/api/auth/login")[0].json()["usernameOrEmail"], CS_USER);
  Json cs = stored()["cs_contract"];
  EXPECT_EQ(cs["token"], cs_account.token());
  EXPECT_EQ(cs["refresh_token"], cs_account.refresh_token());
  EXPECT_EQ(cs["user_info"], (Json{{"id", 4021}, {"username", CS_USER}}));

  // The stored token works: no login, nothing written.
  const std::string before = stored_text();
  r = post("/api/settings/test-cs-contract");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["token_refreshed"], false);
  EXPECT_EQ(cs_account.logins(), 1);
  // Comparing the whole file text would also show a change in a field that no other check names.
  EXPECT_EQ(stored_text(), before);
}

TEST_F(AccountsApi, ContractWrongPasswordIsRefusedAndTheOverridesStay) {
  store({{"cs_contract", {{"username", CS_USER}, {"password", CS_PASSWORD}, {"token", "stale-token-0001"}}}});
  // The password in the body replaces the stored one and is saved even though the login then
  // fails. It keeps its spaces, unlike a username, because they may belong to the password.
  Response r = post("/api/settings/test-cs-contract", R"({"password": " wrong "})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "Orvane接口 POST https://api.cscontract.com/api/auth/login 失败：HTTP 401");
  Json cs = stored()["cs_contract"];
  EXPECT_EQ(cs["password"], " wrong ");
  EXPECT_EQ(cs["token"], "");  // a new password makes the test log in afresh

  // A blank username and an empty password do not count as overrides, so this run repeats the
  // login with the wrong password saved before and fails again.
  r = post("/api/settings/test-cs-contract", R"({"username": "   ", "password": ""})");  // neither counts
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(stored()["cs_contract"]["username"], CS_USER);
  // Two login requests have reached the platform by now, both refused, so this counter only counts
  // logins that succeed.
  EXPECT_EQ(cs_account.logins(), 0);

  // In a settings save, unlike in the body of a test, empty strings do clear the stored values.
  store({{"cs_contract", {{"username", ""}, {"password", ""}}}});
  r = post("/api/settings/test-cs-contract");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "请先在设置页填写 Orvane 账号与密码");
  // Still the two refused logins: without credentials the test fails before it contacts the
  // platform.
  EXPECT_EQ(cs_platform.requests().size(), 2u);
}

TEST_F(AccountsApi, ContractTokenRefusedThenRefreshed) {
  // The fake platform and the settings start with the same pair of tokens. Expiring the access
  // token then leaves the refresh token as the only way in, since no username or password is
  // stored.
  cs_account.set_tokens("cs-access-old-77aa01", "cs-refresh-old-88bb02");
  store({{"cs_contract", {{"token", "cs-access-old-77aa01"}, {"refresh_token", "cs-refresh-old-88bb02"}}}});
  cs_account.expire_token();
  Response r = post("/api/settings/test-cs-contract");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["token_refreshed"], true);
  EXPECT_EQ(cs_account.refreshes(), 1);
  EXPECT_EQ(cs_account.logins(), 0);
  EXPECT_EQ(stored()["cs_contract"]["token"], cs_account.token());
  EXPECT_EQ(stored()["cs_contract"]["refresh_token"], cs_account.refresh_token());

  // Refused again with a refresh token the platform no longer takes: one login with the stored
  // credentials, then the account check again.
  store({{"cs_contract", {{"username", CS_USER}, {"password", CS_PASSWORD}, {"refresh_token", "gone-123456789"}}}});
  cs_account.expire_token();
  r = post("/api/settings/test-cs-contract");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(cs_account.logins(), 1);
  // Two account checks for each of the two runs: one refused with the old token, and one repeated
  // after the refresh or the login.
  EXPECT_EQ(cs_platform.requests_to("GET", "/api/auth/me").size(), 4u);
  EXPECT_EQ(stored()["cs_contract"]["token"], cs_account.token());
}

TEST_F(AccountsApi, GeneratedKeyIsAcceptedForASignedCall) {
  Response r = post("/api/settings/eco-rsa-generate", R"({"ignored": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json generated = r.json();
  // The answer carries the public key and only a flag for the private one, which stays in the
  // secrets file.
  EXPECT_EQ(keys_of(generated), (std::vector<std::string>{"ok", "public_key", "has_rsa_private_key"}));
  const std::string public_key = generated["public_key"].get<std::string>();
  Json eco_section = stored()["eco"];
  EXPECT_EQ(eco_section["rsa_public_key"], public_key);
  EXPECT_GT(eco_section["rsa_private_key"].get<std::string>().size(), 1000u);
  EXPECT_EQ(r.body.find(eco_section["rsa_private_key"].get<std::string>()), std::string::npos);

  // The user registers the public key with the platform, then tests with the partner id.
  eco.register_partner("P-5510", public_key);
  eco.on_openapi("/Api/Merchant/GetTotalMoney", [](const Json&) { return Json{{"UserName", " 炉主 "}, {"Money", 12.5}}; });
  // The two furnaces are filed under different keys, and the expected total of 2 shows that the
  // test counts both.
  eco.add_furnace("100", furnace("f-1"));
  eco.add_furnace("400", furnace("f-2"));
  // The partner id is sent with spaces, and both the signed call and the stored value must use it
  // trimmed. Once it is set together with a private key, the test reports openapi mode. The stored
  // nickname comes from the platform's UserName, trimmed as well.
  r = post("/api/settings/test-eco", R"({"partner_id": " P-5510 "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), Json::parse(R"({"ok": true, "mode": "openapi", "user_name": "炉主", "money": 12.5,
                                      "total_record": 2, "returned": 2, "token_refreshed": false,
                                      "message": "ECO 开放平台连接成功（炉主）"})"));
  EXPECT_EQ(eco.calls("/Api/Merchant/GetTotalMoney").size(), 1u);
  EXPECT_EQ(eco.calls("/Api/Furnace/MyFurnaceList")[0].json()["PageSize"], 20);
  eco_section = stored()["eco"];
  EXPECT_EQ(eco_section["partner_id"], "P-5510");
  EXPECT_EQ(eco_section["nickname"], "炉主");

  // A key the platform does not hold fails the signed call with the platform's message.
  ASSERT_EQ(post("/api/settings/eco-rsa-generate").status, 200);
  // No body this time: the partner id saved by the previous test is used, now together with the
  // new private key.
  r = post("/api/settings/test-eco");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.error().find("验签失败"), std::string::npos) << r.error();
}

TEST_F(AccountsApi, EcoTokenRefreshedDuringTheTestIsStored) {
  eco.set_web_tokens("eco-web-token-aa11", "eco-web-refresh-bb22");
  // The token sent below is the right one but already expired, so the first call is refused and
  // the test has to use the refresh token. The pair stored afterwards must be the one the platform
  // issued, not the one in the request.
  eco.expire_token();
  eco.add_furnace("100", furnace("f-1"));
  Response r = post("/api/settings/test-eco", R"({"token": " eco-web-token-aa11 ", "refresh_token": "eco-web-refresh-bb22"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), Json::parse(R"({"ok": true, "mode": "token", "total_record": 1, "returned": 1,
                                      "token_refreshed": true, "message": "EcoSteam MyHLList 连通性校验成功"})"));
  EXPECT_EQ(stored()["eco"]["token"], eco.current_token());
  EXPECT_EQ(stored()["eco"]["refresh_token"], eco.current_refresh_token());

  // Unlike a blank username in the other connection test, a blank token does replace the stored
  // one. With no partner id either, no way to connect is left and the test asks for one.
  r = post("/api/settings/test-eco", R"({"token": "   "})");  // set, and empty once trimmed
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "请先填写 ECO 开放平台身份ID 与私钥，或扫码登录");
}

TEST_F(AccountsApi, QrLoginFromStartToStoredToken) {
  Response start = post("/api/settings/eco-qr/start", "{}");
  ASSERT_EQ(start.status, 200) << start.body;
  Json ticket = start.json();
  EXPECT_EQ(keys_of(ticket), (std::vector<std::string>{"ok", "client_id", "qr_code", "qr_code_id", "qr_text",
                                                       "qr_content", "qr_image_url", "expires_in"}));
  EXPECT_EQ(ticket["qr_code_id"], "qr-1");
  EXPECT_EQ(ticket["qr_code"], "https://www.ecofurnace.com/qrlogin?code=qr-1");
  EXPECT_EQ(ticket["qr_text"], ticket["qr_code"]);
  EXPECT_EQ(ticket["expires_in"], 120);
  // The client id made at the start has to come back with each poll, because the platform is asked
  // about the code under that id.
  const std::string client_id = ticket["client_id"].get<std::string>();

  // An empty qrCodeId counts as missing. This poll is refused before it reaches the platform,
  // which is why only two platform calls are counted at the end.
  Response missing = server.get("/api/settings/eco-qr/poll?qrCodeId=&clientId=" + client_id);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.error(), "缺少 qrCodeId 参数");

  store({{"eco", {{"nickname", "旧昵称"}}}});
  // Taken after the start and the nickname edit, so any difference later could only come from the
  // poll.
  const std::string before = stored_text();
  // Both spellings of the parameters are accepted, and an empty qrCodeId gives way to a filled
  // qr_code_id. While the scan is pending, the nickname in the answer is the stored one.
  Response waiting = server.get("/api/settings/eco-qr/poll?qrCodeId=&qr_code_id=qr-1&client_id=" + client_id);
  ASSERT_EQ(waiting.status, 200) << waiting.body;
  EXPECT_EQ(waiting.json(), Json::parse(R"({"success": false, "state": 0, "expired": false, "eco_uid": "",
                                            "nickname": "旧昵称"})"));
  EXPECT_EQ(stored_text(), before);

  // UserId arrives as a number, while the answer and the secrets file hold it as text: 90210
  // becomes "90210". The nickname from the scan replaces the stored one.
  eco.complete_qr_scan("qr-1", Json::parse(R"({"State": 2.0, "Token": {"Token": "qr-web-token-5566aa",
                                               "RefreshToken": "qr-web-refresh-7788bb", "UserId": 90210},
                                               "NickName": "炉子王"})"));
  Response done = server.get("/api/settings/eco-qr/poll?qrCodeId=qr-1&clientId=" + client_id);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json(), Json::parse(R"({"success": true, "state": 2, "expired": false, "eco_uid": "90210",
                                         "nickname": "炉子王"})"));
  // Only the poll that finds a token writes to the file; the waiting poll before it left the text
  // unchanged.
  Json eco_section = stored()["eco"];
  EXPECT_EQ(eco_section["token"], "qr-web-token-5566aa");
  EXPECT_EQ(eco_section["refresh_token"], "qr-web-refresh-7788bb");
  EXPECT_EQ(eco_section["eco_uid"], "90210");
  EXPECT_EQ(eco_section["nickname"], "炉子王");
  // Each poll carried the login's client id and the stored device id.
  auto polls = eco.calls("/Api/Login/QueryScanState");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[1].param("ClientId"), client_id);
  EXPECT_EQ(polls[1].header("deviceid"), eco_section["device_id"].get<std::string>());
}

TEST_F(AccountsApi, ExpiredQrCodeStoresNothing) {
  Response start = post("/api/settings/eco-qr/start");
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string client_id = start.json()["client_id"].get<std::string>();
  // A token is stored first so that a poll which overwrote or cleared it would show up in the text
  // comparison.
  store({{"eco", {{"token", "eco-token-kept-0042"}}}});
  const std::string before = stored_text();

  // The platform reports the code as expired inside a refused answer: the scan state tells it.
  eco.set_override([](const test_support::PlatformRequest& call) -> std::optional<test_support::PlatformAnswer> {
    // Returning nullopt hands the call on to the fake's normal handling, so only the scan state
    // query is replaced.
    if (call.path != "/Api/Login/QueryScanState") return std::nullopt;
    return test_support::PlatformAnswer::json(200, Json::parse(R"({"ResultCode": 1005, "ResultMsg": "二维码已过期",
                                                                  "ResultData": {"State": -1}})"));
  });
  Response r = server.get("/api/settings/eco-qr/poll?qrCodeId=qr-1&clientId=" + client_id);
  ASSERT_EQ(r.status, 200) << r.body;
  // The poll itself succeeds and passes on the platform's state of -1, while expired stays false.
  // A caller therefore has to look at state to notice the end of this code.
  EXPECT_EQ(r.json(), Json::parse(R"({"success": false, "state": -1, "expired": false, "eco_uid": "",
                                      "nickname": ""})"));
  EXPECT_EQ(stored_text(), before);

  // Or it refuses the poll outright.
  eco.set_override([](const test_support::PlatformRequest& call) -> std::optional<test_support::PlatformAnswer> {
    if (call.path != "/Api/Login/QueryScanState") return std::nullopt;
    return test_support::PlatformAnswer::json(410, Json{{"ResultMsg", "二维码已过期"}});
  });
  r = server.get("/api/settings/eco-qr/poll?qrCodeId=qr-1&clientId=" + client_id);
  // A refusal at HTTP level becomes an error of the poll endpoint, with its own status 400 and not
  // the platform's 410, which appears only in the message.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "EcoSteam 接口 GET https://www.ecofurnace.com/Api/Login/QueryScanState 失败：HTTP 410");
  EXPECT_EQ(stored_text(), before);

  // This replaces the previous override and has no path check, so every call to the platform now
  // gets an empty 502.
  eco.set_override([](const test_support::PlatformRequest&) -> std::optional<test_support::PlatformAnswer> {
    return test_support::PlatformAnswer::empty(502);
  });
  r = post("/api/settings/eco-qr/start");
  // This is the status the start endpoint gives to any platform failure. It is not the platform's
  // 502 passed on, although the two numbers agree here.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.error(), "EcoSteam 接口 GET https://www.ecofurnace.com/Api/Login/GetLoginQrCodeInfo 失败：HTTP 502");
}

TEST_F(AccountsApi, NoAnswerCarriesASecret) {
  // These are the secrets known before the first request. Those issued or generated during the
  // test are added once all the answers are in.
  std::vector<std::string> secrets = {CS_PASSWORD, "cs-access-set-0001x", "cs-refresh-set-0002y",
                                      "eco-web-token-set-3z", "eco-web-refresh-set-4w"};
  // The fakes are given the same tokens that are saved in the settings, so that both connection
  // tests really go through a refresh after the tokens expire.
  cs_account.set_tokens("cs-access-set-0001x", "cs-refresh-set-0002y");
  eco.set_web_tokens("eco-web-token-set-3z", "eco-web-refresh-set-4w");
  eco.add_furnace("100", furnace("f-1"));
  std::vector<Response> answers;
  // Answers to saves are collected too, because echoing the saved settings would be an easy way to
  // leak them.
  answers.push_back(put_settings({{"cs_contract",
                                   {{"username", CS_USER},
                                    {"password", CS_PASSWORD},
                                    {"token", "cs-access-set-0001x"},
                                    {"refresh_token", "cs-refresh-set-0002y"}}},
                                  {"eco", {{"token", "eco-web-token-set-3z"}, {"refresh_token", "eco-web-refresh-set-4w"}}}}));
  answers.push_back(post("/api/settings/eco-rsa-generate"));
  cs_account.expire_token();  // the test refreshes and logs in: new tokens to look for as well
  eco.expire_token();
  answers.push_back(post("/api/settings/test-cs-contract"));
  answers.push_back(post("/api/settings/test-eco"));
  answers.push_back(post("/api/settings/test-cs-contract", R"({"password": "wrong-pass-9911"})"));
  answers.push_back(post("/api/settings/eco-qr/start"));
  // The scan result has no State field; the token alone is enough for the poll to store the login,
  // as checked below.
  eco.complete_qr_scan("qr-1", Json::parse(R"({"Token": {"Token": "qr-token-secret-55", "RefreshToken": "qr-refresh-secret-66"}})"));
  answers.push_back(server.get("/api/settings/eco-qr/poll?qrCodeId=qr-1"));
  answers.push_back(server.get("/api/settings"));
  answers.push_back(put_settings(Json::object()));

  const std::string private_key = stored()["eco"]["rsa_private_key"].get<std::string>();
  // The current tokens are read only now, as the refreshes and logins have changed them. The 48
  // characters from the middle of the private key catch an answer that holds only part of the key
  // or wraps it differently, which a search for the whole text would miss.
  secrets.insert(secrets.end(), {cs_account.token(), cs_account.refresh_token(), eco.current_token(),
                                 eco.current_refresh_token(), "wrong-pass-9911", "qr-token-secret-55",
                                 "qr-refresh-secret-66", private_key, private_key.substr(private_key.size() / 2, 48)});
  // Proves that the QR login went through. Otherwise the search for its token in the answers would
  // pass without testing anything.
  EXPECT_EQ(stored()["eco"]["token"], "qr-token-secret-55");
  for (const Response& answer : answers) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(answer.body.find(secret), std::string::npos) << secret << " in " << answer.body;
    }
  }
}

TEST_F(AccountsApi, AnEditSavedWhileATestRunsIsKept) {
  store({{"cs_contract", {{"username", CS_USER}, {"password", CS_PASSWORD}}}});
  // The mutex guards both flags, which are shared between this thread and the one that answers the
  // login.
  std::mutex mu;
  std::condition_variable cv;
  bool login_reached = false;
  bool release = false;
  // Holds back the platform's login answer until release is set, which keeps the connection test
  // waiting in the middle of its work. The flag login_reached tells the main thread that this
  // point has been reached.
  cs_account.before_login_answer([&] {
    std::unique_lock lock(mu);
    login_reached = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });

  // The request needs its own thread because it cannot return before this one sets release.
  auto test = std::async(std::launch::async, [&] { return post("/api/settings/test-cs-contract"); });
  {
    std::unique_lock lock(mu);
    // The predicate covers the case where the login arrives before this wait begins; a bare wait
    // would then miss the notification and never wake.
    cv.wait(lock, [&] { return login_reached; });
  }
  // Saved while the test's request holds its own, older copy of the credentials.
  Response edit = put_settings({{"cs_contract", {{"base_url", ""}}}, {"eco", {{"partner_id", "P-9"}, {"nickname", "新"}}}});
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  Response tested = test.get();
  // The status of the edit is checked only now. A failed assertion before the release would leave
  // the test with the login still held back, and the destructor of a future from std::async waits
  // for its task, so the test would hang.
  ASSERT_EQ(edit.status, 200) << edit.body;
  ASSERT_EQ(tested.status, 200) << tested.body;

  // Both writers must show in the file. The connection test may add only what it obtained to the
  // current content; writing back its older copy of the whole document would lose the partner id
  // and nickname saved in between.
  Json doc = stored();
  EXPECT_EQ(doc["eco"]["partner_id"], "P-9");
  EXPECT_EQ(doc["eco"]["nickname"], "新");
  EXPECT_EQ(doc["cs_contract"]["token"], cs_account.token());
  EXPECT_EQ(doc["cs_contract"]["username"], CS_USER);
}

}  // namespace

namespace {

// The answer the dispatcher gives to what an account endpoint's operation raised, and what it
// wrote to standard error on the way.
struct Answered {
  int status;
  std::string message;
  std::string logged;
};

// Runs an operation that does nothing but raise the given exception. The account wrapper either
// translates it or lets it through, and map_error turns whatever came out into the final answer. A
// test can thus cover both stages without a server or a platform.
Answered answer_of(int endpoint_status, const std::exception_ptr& raised) {
  testing::internal::CaptureStderr();
  std::exception_ptr reaching_dispatcher;
  try {
    // The return type has to be written out, because the body only throws and would otherwise be
    // deduced as void.
    server::_run_account_operation(endpoint_status, [&]() -> Json { std::rethrow_exception(raised); });
  } catch (...) {
    reaching_dispatcher = std::current_exception();
  }
  server::ErrorAnswer answer = server::map_error(reaching_dispatcher);
  // The capture ends here, after map_error has run, so a log line written by either stage is
  // included.
  return {answer.status, answer.message, testing::internal::GetCapturedStderr()};
}

// The caller sees only a code of twelve hex digits, and the log line must start with the same
// code, so that a report can be matched to its cause: a message with 0123456789ab needs a log
// beginning with [ledger-error 0123456789ab]. The group ref[1] is read only after the match has
// succeeded.
bool is_generic_500(const Answered& answered) {
  std::smatch ref;
  return answered.status == 500 &&
         std::regex_match(answered.message, ref, std::regex("服务器内部错误（错误码 ([0-9a-f]{12})）")) &&
         answered.logged.starts_with("[ledger-error " + ref[1].str() + "] ");
}

TEST(AccountErrors, EachEndpointAnswersOnlyTheFailuresOfItsOwnTable) {
  // The statuses of the two tests and the QR poll, of the key generation, of the QR start.
  for (int endpoint_status : {400, 500, 502}) {
    SCOPED_TRACE(endpoint_status);
    // These four kinds of failure keep their text and take the status of the endpoint. The HTTP
    // code inside the exception does not count: a 401 or 502 from a platform still becomes 400 at
    // an endpoint that answers 400.
    const std::pair<std::exception_ptr, std::string> own[] = {
        {std::make_exception_ptr(common::ValueError("请先填写 ECO 开放平台身份ID 与私钥，或扫码登录")),
         "请先填写 ECO 开放平台身份ID 与私钥，或扫码登录"},
        {std::make_exception_ptr(cs_contract::CsContractError("Orvane接口 失败：HTTP 401", 401)),
         "Orvane接口 失败：HTTP 401"},
        {std::make_exception_ptr(eco_furnace::EcoFurnaceError("EcoSteam 接口 失败：HTTP 502", 502)),
         "EcoSteam 接口 失败：HTTP 502"},
        {std::make_exception_ptr(net::HttpTimeoutError("请求超时")), "请求超时"},
    };
    for (const auto& [raised, text] : own) {
      Answered answered = answer_of(endpoint_status, raised);
      EXPECT_EQ(answered.status, endpoint_status) << text;
      EXPECT_EQ(answered.message, text);
      // Failures that are explained to the user are not logged as server errors.
      EXPECT_EQ(answered.logged, "");
    }

    // Everything else is the dispatcher's: a database failure inside the operation never shows
    // its SQLite text, a constraint violation keeps its 409.
    const std::exception_ptr others[] = {
        std::make_exception_ptr(db::DatabaseError("no such table: app_settings", 1)),
        std::make_exception_ptr(db::DatabaseError("database is locked", 5)),
        std::make_exception_ptr(std::runtime_error("OpenSSL: EVP_PKEY_generate failed")),
        std::make_exception_ptr(std::system_error(EACCES, std::generic_category(), "open /data/secrets.json.tmp")),
    };
    // Every one of these becomes the logged generic 500, even at the endpoints whose own status is
    // 400 or 502. The two searches make sure that neither a table name nor the path of the secrets
    // file gets into the message.
    for (const auto& raised : others) {
      Answered answered = answer_of(endpoint_status, raised);
      EXPECT_TRUE(is_generic_500(answered)) << answered.status << " " << answered.message;
      EXPECT_EQ(answered.message.find("table"), std::string::npos);
      EXPECT_EQ(answered.message.find("secrets"), std::string::npos);
    }
    // The constraint failure is the exception among database errors: it gives 409 whatever status
    // the endpoint uses for its own failures.
    Answered conflict =
        answer_of(endpoint_status, std::make_exception_ptr(db::DatabaseError("UNIQUE constraint failed: a.b", 2067)));
    EXPECT_EQ(conflict.status, 409);
  }
}

TEST_F(AccountsApi, AFailedCredentialSaveGetsTheGenericAnswer) {
  // This has to be saved before the temporary name is blocked, because it goes through that name
  // as well.
  store({{"eco", {{"partner_id", "P-kept"}}}});
  const std::string before = stored_text();
  // Every save goes through the file's one temporary name; a directory there makes it fail.
  std::filesystem::create_directory(server.secrets_path() + ".tmp");

  // One capture spans both requests, so the log is checked once for the two together.
  testing::internal::CaptureStderr();
  const Response generated = post("/api/settings/eco-rsa-generate");
  // The new partner id has to be saved as an override, and that save is what fails here. The
  // answer must be the generic 500 and not the 400 this endpoint gives for its own failures.
  const Response tested = post("/api/settings/test-eco", R"({"partner_id": "P-new"})");
  const std::string logged = testing::internal::GetCapturedStderr();
  for (const Response& r : {generated, tested}) {
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_TRUE(std::regex_match(r.error(), std::regex("服务器内部错误（错误码 [0-9a-f]{12}）"))) << r.body;
    EXPECT_EQ(r.body.find("secrets"), std::string::npos);
  }
  EXPECT_NE(logged.find("[ledger-error "), std::string::npos);
  // A failed save leaves the old file whole: the kept partner id is still there, and neither the
  // new id nor a generated key has been added.
  EXPECT_EQ(stored_text(), before);
}

}  // namespace
