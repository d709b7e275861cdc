// QR login: the start ticket, the scan-state polls and the token pair a completed scan leaves on
// the client.

#include <gtest/gtest.h>

#include <regex>

#include "clients/eco_furnace/eco_client_fixture.h"

namespace {

using common::Json;
using eco_furnace::EcoFurnaceClient;
using eco_test::eco_error_of;
using eco_test::EcoClientTest;
using eco_test::J;

// Both paths are used in two ways: to pick this endpoint's requests out of the fake's call log,
// and to name the endpoint whose answer is scripted.
constexpr const char* START_PATH = "/Api/Login/GetLoginQrCodeInfo";
constexpr const char* POLL_PATH = "/Api/Login/QueryScanState";

// One fake holds the scan while two clients take turns: a client without tokens starts it, and a
// second one with old tokens polls before and after the scan completes. The old pair makes it
// visible which poll replaces what the client holds.
TEST_F(EcoClientTest, LoginByQrCodeFromStartToToken) {
  EcoFurnaceClient fresh{routed()};
  eco_furnace::EcoQrLoginTicket ticket = fresh.qr_start();
  // The pattern is a lowercase version 4 UUID: the third group must begin with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(ticket.client_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << ticket.client_id;
  EXPECT_EQ(ticket.qr_code_id, "qr-1");
  EXPECT_EQ(ticket.qr_content, "https://www.ecofurnace.com/qrlogin?code=qr-1");
  EXPECT_EQ(ticket.expires_in, 120);
  EXPECT_EQ(ticket.raw["ResultData"]["QRCodeId"], "qr-1");
  // A second start must make its own client id. This call is also the second of the two start
  // requests counted below, so removing it breaks that count.
  EXPECT_NE(fresh.qr_start().client_id, ticket.client_id);
  auto starts = fake.calls(START_PATH);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].param("ClientId"), ticket.client_id);
  EXPECT_EQ(starts[0].header("deviceid").value_or("<none>"), fresh.device_id());
  // Comparing with nullopt tells a header that was not sent from one sent empty: a client without
  // a token leaves the header out.
  EXPECT_EQ(starts[0].header("token"), std::nullopt);
  EXPECT_TRUE(fresh.token().empty());

  // The poll runs on another client, as the engine does, carrying the ticket's ids.
  eco_furnace::EcoClientOptions stored = routed();
  stored.token = "old-token";
  stored.refresh_token = "old-refresh";
  EcoFurnaceClient poller(stored);
  eco_furnace::EcoQrScanResult waiting = poller.qr_poll(ticket.qr_code_id, ticket.client_id);
  // A poll before the scan is an ordinary result with state 0, not an error, and it must leave the
  // stored token alone.
  EXPECT_FALSE(waiting.success);
  EXPECT_EQ(waiting.state, 0);
  EXPECT_EQ(poller.token(), "old-token");

  // The state is sent as 2.0 and the user id as a number, so the checks below also cover
  // conversion to the integer 2 and the text "90210".
  fake.complete_qr_scan("qr-1", J(R"({"State": 2.0, "Token": {"Token": "new-token", "RefreshToken": "new-refresh",
                                       "UserId": 90210}, "NickName": "炉子王"})"));
  eco_furnace::EcoQrScanResult done = poller.qr_poll(ticket.qr_code_id, ticket.client_id);
  EXPECT_TRUE(done.success);
  EXPECT_EQ(done.state, 2);
  // The comparison above would also pass for 2.0, because JSON numbers compare by value; only this
  // check proves that the state became an integer.
  EXPECT_TRUE(done.state.is_number_integer());
  EXPECT_EQ(done.token, "new-token");
  EXPECT_EQ(done.refresh_token, "new-refresh");
  EXPECT_EQ(done.eco_uid, "90210");
  EXPECT_EQ(done.nickname, "炉子王");
  EXPECT_EQ(poller.token(), "new-token");
  EXPECT_EQ(poller.refresh_token(), "new-refresh");
  EXPECT_EQ(poller.eco_uid(), "90210");
  EXPECT_EQ(poller.nickname(), "炉子王");

  auto polls = fake.calls(POLL_PATH);
  ASSERT_EQ(polls.size(), 2u);
  // The parameters are compared as an ordered list, so QRCodeId must come before ClientId and
  // nothing else may be sent.
  EXPECT_EQ(polls[0].params,
            (std::vector<std::pair<std::string, std::string>>{{"QRCodeId", "qr-1"}, {"ClientId", ticket.client_id}}));
  EXPECT_EQ(polls[0].header("token").value_or("<none>"), "old-token");
}

// Each row gives a new client a known previous pair and one scan answer, then checks the returned
// result and the client separately. They can differ: a result may report a refresh token that the
// client does not take over.
TEST_F(EcoClientTest, ScanAnswersAndWhatTheyLeaveOnTheClient) {
  struct Row {
    const char* data;
    // Held as JSON because the state keeps its type: the text "3" and the number 1.5 come back as
    // they are, while a missing state or an object becomes an empty string.
    Json state;
    const char* token;
    const char* refresh;
    const char* uid;
    const char* nickname;
  } rows[] = {
      // The token as the text of an object is no token.
      {R"({"State": "3", "Token": "{\"Token\": \"x\"}"})", "3", "", "", "", ""},
      // A token object whose token is itself an object.
      {R"({"Token": {"Token": {"v": "x"}, "RefreshToken": "r"}})", "", "", "r", "", ""},
      // Only a token: the rest of the client's identity stays.
      {R"({"state": 1.5, "AccessToken": " t2 "})", "", "t2", "", "", ""},
      // Flat fields, the uid under UserID only without a token object.
      {R"({"ScanState": {"x": 1}, "token": "t3", "refreshToken": "r3", "UserID": 7, "nickname": "n3"})", "", "t3", "r3",
       "7", "n3"},
      // Inside a token object the uid and nickname fall back to the data beside it.
      {R"({"Token": {"accessToken": "t4"}, "EcoUid": "u4", "UserName": "n4"})", "", "t4", "", "u4", "n4"},
  };
  for (const Row& row : rows) {
    eco_furnace::EcoClientOptions options = routed();
    options.token = "prev-token";
    options.refresh_token = "prev-refresh";
    EcoFurnaceClient client(options);
    answer(POLL_PATH, test_support::PlatformAnswer::json(200, Json{{"ResultCode", 0}, {"ResultData", J(row.data)}}));
    auto result = client.qr_poll("qr-9");
    EXPECT_EQ(result.state, row.state) << row.data;
    EXPECT_EQ(result.token, row.token) << row.data;
    EXPECT_EQ(result.refresh_token, row.refresh) << row.data;
    EXPECT_EQ(result.eco_uid, row.uid) << row.data;
    EXPECT_EQ(result.nickname, row.nickname) << row.data;
    EXPECT_EQ(result.success, *row.token != '\0') << row.data;
    const bool took = *row.token != '\0';
    // The token decides whether anything is taken over; without one the client keeps its previous
    // login.
    EXPECT_EQ(client.token(), took ? row.token : "prev-token") << row.data;
    // Two conditions must hold. The second row brings "r" but no usable token, and the third
    // brings "t2" but no refresh token, so both keep "prev-refresh".
    EXPECT_EQ(client.refresh_token(), took && *row.refresh ? row.refresh : "prev-refresh") << row.data;
    EXPECT_EQ(client.eco_uid(), took ? row.uid : "") << row.data;
    // The fake's log grows across the rows, so the newest entry is the one to check. Polling
    // without a client id must omit ClientId rather than send it empty.
    EXPECT_EQ(fake.calls(POLL_PATH).back().params,
              (std::vector<std::pair<std::string, std::string>>{{"QRCodeId", "qr-9"}}));
  }
}

// A field may come under several names, and an empty text or a zero is passed over for the next
// name: QrCodeId "" gives way to "q2", and QRContent 0 to the action "a". Numbers and numeric text
// are both accepted as a lifetime, with 120.9 cut to 120, while true and "soon" give none.
TEST_F(EcoClientTest, StartAnswersReadLeniently) {
  struct Row {
    const char* body;
    const char* qr_code_id;
    const char* content;
    const char* image;
    std::optional<std::int64_t> expires_in;
  } rows[] = {
      {R"({"ResultData": {"QrCodeId": "", "qr_code_id": "q2", "Action": "scan://q2", "ExpireSeconds": "120"}})", "q2",
       "scan://q2", "", 120},
      {R"({"data": {"QRCodeId": 5, "QRContent": 0, "action": "a", "ImageUrl": "https://img/q.png",
                     "ExpiresIn": 120.9}})",
       "5", "a", "https://img/q.png", 120},
      {R"({"ResultData": {"QRContent": "c", "ExpiresIn": true}})", "", "c", "", std::nullopt},
      {R"({"ResultData": {"ExpireTime": "soon"}})", "", "", "", std::nullopt},
      // A refused result code does not fail the start: the ticket comes back empty.
      {R"({"ResultCode": 1001, "ResultMsg": "系统繁忙"})", "", "", "", std::nullopt},
  };
  EcoFurnaceClient client{routed()};
  for (const Row& row : rows) {
    answer(START_PATH, test_support::PlatformAnswer{200, {}, row.body});
    auto ticket = client.qr_start();
    EXPECT_EQ(ticket.qr_code_id, row.qr_code_id) << row.body;
    EXPECT_EQ(ticket.qr_content, row.content) << row.body;
    EXPECT_EQ(ticket.qr_image_url, row.image) << row.body;
    EXPECT_EQ(ticket.expires_in, row.expires_in) << row.body;
    // The raw field holds the whole answer including its wrapper, so a refused start still shows
    // its result code there.
    EXPECT_EQ(ticket.raw, J(row.body)) << row.body;
  }
}

TEST_F(EcoClientTest, QrCallsFailOnlyWhereTheRequestRoutineDoes) {
  eco_furnace::EcoClientOptions options = routed();
  // The client holds a refresh token on purpose: a refresh would be possible, so the empty refresh
  // log below shows that a 401 on a QR call does not start one.
  options.token = "t";
  options.refresh_token = "r";
  EcoFurnaceClient client(options);
  answer(START_PATH, test_support::PlatformAnswer{401, {}, R"({"ResultCode": 401})"});
  auto unauthorized = eco_error_of([&] { client.qr_start(); });
  EXPECT_EQ(unauthorized.message,
            "EcoSteam 接口 GET https://www.ecofurnace.com/Api/Login/GetLoginQrCodeInfo 失败：HTTP 401");
  EXPECT_TRUE(fake.calls("/Api/Login/RefreshToken").empty());

  answer(POLL_PATH, test_support::PlatformAnswer{200, {}, "<html>"});
  EXPECT_EQ(eco_error_of([&] { client.qr_poll("q"); }).message,
            "EcoSteam 接口 GET https://www.ecofurnace.com/Api/Login/QueryScanState 返回了非 JSON 响应");
  // The body is valid JSON, so this failure can come only from the redirect status.
  answer(POLL_PATH, test_support::PlatformAnswer{301, {"Location: /"}, "{}"});
  EXPECT_EQ(eco_error_of([&] { client.qr_poll("q"); }).message,
            "EcoSteam 接口 GET https://www.ecofurnace.com/Api/Login/QueryScanState 拒绝重定向响应 (HTTP 301)");
  EXPECT_EQ(client.token(), "t");
}

}  // namespace
