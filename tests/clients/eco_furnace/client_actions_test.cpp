// Account queries and the fail-closed order actions.

#include <gtest/gtest.h>

#include "clients/eco_furnace/eco_client_fixture.h"

namespace {

using common::Json;
using eco_furnace::EcoFurnaceClient;
using eco_test::eco_error_of;
using eco_test::EcoClientTest;
using eco_test::J;
using eco_test::RATE_PATH;
constexpr const char* SEND_PATH = "/Api/open/order/SellerSendOffer";

// Raw answer bodies, so that numbers the writer cannot produce (Infinity) reach the client too.
test_support::PlatformAnswer raw(const std::string& body) {
  return test_support::PlatformAnswer{200, {"Content-Type: application/json"}, body};
}

// The bounds 1 and 20 are exclusive and apply before rounding to four places: 19.99999 is accepted
// and then reported as 20.0, while an exact 20.0 is refused. An empty ExchangeRate lets Rate take
// over, but "abc" counts as the chosen value and yields no rate.
TEST_F(EcoClientTest, ExchangeRateWithinItsBounds) {
  EcoFurnaceClient client = openapi_client();
  struct Row {
    const char* body;
    std::optional<double> rate;
  } rows[] = {
      {R"({"ResultCode": 0, "ResultData": {"ExchangeRate": 7.2}})", 7.2},
      {R"({"ResultData": {"Rate": " 7.2 "}})", 7.2},
      {R"({"StatusData": {"ResultCode": 0, "ResultData": {"exchangeRate": 7.123456}}})", 7.1235},
      {R"({"ResultData": {"Rate": 19.99999}})", 20.0},
      {R"({"ResultData": {"Rate": 1.00001}})", 1.0},
      {R"({"ResultData": {"ExchangeRate": "", "Rate": 7.1}})", 7.1},
      {R"({"ResultData": {"ExchangeRate": "abc", "Rate": 7.1}})", std::nullopt},
      {R"({"ResultData": {"Rate": 1.0}})", std::nullopt},
      {R"({"ResultData": {"Rate": 20.0}})", std::nullopt},
      {R"({"ResultData": {"Rate": 0}})", std::nullopt},
      {R"({"ResultData": {"Rate": -7}})", std::nullopt},
      {R"({"ResultData": {"Rate": true}})", std::nullopt},
      {R"({"ResultData": {"Rate": Infinity}})", std::nullopt},
      {R"({"ResultData": 7.2})", std::nullopt},
  };
  for (const Row& row : rows) {
    // The answer is replaced before every call, so each row meets its own body on the same client.
    answer(RATE_PATH, raw(row.body));
    EXPECT_EQ(client.fetch_exchange_rate_openapi(), row.rate) << row.body;
  }
  EXPECT_EQ(fake.calls(RATE_PATH).back().json().size(), 3u);  // PartnerId, Timestamp, Sign only

  EcoFurnaceClient web = web_client();
  // Counted after the openapi client's calls; an unchanged number afterwards shows that the web
  // client gave up before sending anything.
  const std::size_t before = fake.calls().size();
  EXPECT_EQ(web.fetch_exchange_rate_openapi(), std::nullopt);
  EXPECT_EQ(fake.calls().size(), before);
  // The same missing PartnerId that makes the rate query return nullopt is an error for the money
  // query.
  EXPECT_EQ(eco_error_of([&] { web.fetch_merchant_money(); }).message, "尚未填写 ECO 开放平台身份ID（PartnerId）");
}

// The result object is passed on with its member names untouched, under either envelope shape. A
// result that is not an object, such as 3, is turned into an empty object.
TEST_F(EcoClientTest, MerchantMoneyIsTheResultObject) {
  EcoFurnaceClient client = openapi_client();
  fake.on_openapi("/Api/Merchant/GetTotalMoney",
                  [](const Json&) { return J(R"({"TotalMoney": 12.5, "币种": "CNY"})"); });
  EXPECT_EQ(client.fetch_merchant_money(), J(R"({"TotalMoney": 12.5, "币种": "CNY"})"));
  fake.set_envelope(test_support::EcoEnvelope::StatusData);
  EXPECT_EQ(client.fetch_merchant_money(), J(R"({"TotalMoney": 12.5, "币种": "CNY"})"));
  fake.on_openapi("/Api/Merchant/GetTotalMoney", [](const Json&) { return Json(3); });
  EXPECT_EQ(client.fetch_merchant_money(), Json::object());
}

// ResultCode 0 alone does not settle it: ResultData false or an ErrorMessage inside the data still
// means failure. Without a code, plain text or an empty object proves nothing, but a TradeOfferId
// confirms the action. The message of a confirmed action comes from the answer (ResultMsg or the
// data's Message), otherwise it is the default "报价已发送".
TEST_F(EcoClientTest, OrderActionsNeedProofThatTheyRan) {
  EcoFurnaceClient client = openapi_client();
  struct Row {
    const char* body;
    const char* error;  // empty: the action is confirmed
    const char* message = "";
    const char* trade_offer_id = "";
    bool needs_confirmation = false;
  } rows[] = {
      {R"({"ResultCode": 0, "ResultData": false, "ResultMsg": "订单状态不允许"})",
       "ECO 操作返回失败（ResultData=false）：订单状态不允许"},
      {R"({"ResultCode": 0, "StatusData": {"ResultData": false}})", "ECO 操作返回失败（ResultData=false）"},
      {R"({"ResultCode": 0, "ResultData": {"ErrorMessage": "库存已锁定"}})", "库存已锁定"},
      {R"({"ResultData": "发送成功"})", "ECO 接口未明确返回成功结果"},
      {R"({"ResultData": {}})", "ECO 接口未明确返回成功结果"},
      {R"({"ResultCode": 0, "ResultData": "发送成功", "ResultMsg": "已受理"})", "", "已受理", "", false},
      {R"({"ResultCode": 0, "ResultData": "发送成功"})", "", "报价已发送", "", false},
      {R"({"ResultCode": 200})", "", "报价已发送", "", false},
      {R"({"ResultData": {"TradeOfferId": 5551, "NeedsConfirmation": true, "Message": "请在手机上确认"}})", "",
       "请在手机上确认", "5551", true},
  };
  for (const Row& row : rows) {
    answer(SEND_PATH, raw(row.body));
    // An expected error text selects the failure branch; rows with an empty one go on to check the
    // returned result.
    if (*row.error != '\0') {
      auto error = eco_error_of([&] { client.seller_send_offer_openapi(12345); });
      EXPECT_EQ(error.message, row.error) << row.body;
      // The HTTP exchange itself succeeded with 200, so the error carries status 0. The url and
      // the complete answer body are kept in it for diagnosis.
      EXPECT_EQ(error.status_code, 0) << row.body;
      EXPECT_EQ(error.url, "https://openapi.ecofurnace.com/Api/open/order/SellerSendOffer") << row.body;
      EXPECT_EQ(error.payload, J(row.body)) << row.body;
      continue;
    }
    eco_furnace::EcoActionResult result = client.seller_send_offer_openapi(12345);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.message, row.message) << row.body;
    EXPECT_EQ(result.trade_offer_id, row.trade_offer_id) << row.body;
    EXPECT_EQ(result.needs_confirmation, row.needs_confirmation) << row.body;
  }
  // The order number was passed as the number 12345 but goes out as text.
  EXPECT_EQ(fake.calls(SEND_PATH).back().json()["OrderNum"], "12345");
}

TEST_F(EcoClientTest, AcceptResolveAndLookup) {
  EcoFurnaceClient client = openapi_client();
  fake.on_openapi("/Api/open/order/UserAcceptOffer", [](const Json& body) {
    // Echoing the received OrderId lets the test see what was really sent: " A-1 " must arrive
    // trimmed.
    return Json{{"IsSuccess", true}, {"OrderId", body["OrderId"]}};
  });
  eco_furnace::EcoActionResult accepted = client.user_accept_offer_openapi(" A-1 ");
  EXPECT_EQ(accepted.message, "成功");  // the envelope's message
  EXPECT_EQ(accepted.result["OrderId"], "A-1");

  fake.on_openapi("/Api/open/order/OneClickResolveOffer", [](const Json& body) {
    // Answers with the member count of the request, so an extra field sent by the client would
    // show up in the result.
    return Json{{"Handled", body.size()}};
  });
  fake.set_envelope(test_support::EcoEnvelope::StatusData);
  auto resolved = client.one_click_resolve_offer_openapi();
  EXPECT_EQ(resolved.result, J(R"({"Handled": 3})"));  // nothing but PartnerId, Timestamp and Sign sent

  answer(
      "/Api/open/order/SellerGetOrderByTradeOfferId",
      raw(R"({"ResultData": {"OrderNums": ["N1", " N2 ", "N1"], "Orders": [{"OrderNum": "N3"}, {"OrderNum": 4}]}})"));
  // OrderNums come first, trimmed and without repeats, then the OrderNum of each entry in Orders.
  // " N2 " becomes "N2", the second "N1" is dropped, and the numeric 4 is left out because it is
  // not text.
  EXPECT_EQ(client.seller_get_order_by_offer_openapi("T-77"), (std::vector<std::string>{"N1", "N2", "N3"}));
  EXPECT_EQ(fake.calls("/Api/open/order/SellerGetOrderByTradeOfferId").back().json()["TradeOfferId"], "T-77");
  answer("/Api/open/order/SellerGetOrderByTradeOfferId", raw(R"({"ResultCode": 0, "ResultData": null})"));
  // A null result with a success code means no orders and is not an error. The offer id may also
  // be given as a number.
  EXPECT_TRUE(client.seller_get_order_by_offer_openapi(9).empty());
}

// Both clients must report the empty argument with the same message, so this check has to come
// before anything that depends on how the client is set up.
TEST_F(EcoClientTest, EmptyArgumentsFailBeforeAnythingIsSent) {
  EcoFurnaceClient open = openapi_client();
  EcoFurnaceClient web{routed()};
  for (EcoFurnaceClient* client : {&open, &web}) {
    // U+3000 counts as a blank. Objects and lists are refused like empty text instead of being
    // written out as an id.
    for (const Json& empty : {Json(" \u3000"), Json(nullptr), J(R"({"a": 1})"), J("[1]")}) {
      // Returns the error text so that the checks below can compare it; a call that does not throw
      // yields "no error" and fails the comparison. An exception that is not a ValueError is not
      // caught here and fails the test as well.
      auto message = [](auto&& call) {
        try {
          call();
        } catch (const common::ValueError& error) {
          return std::string(error.what());
        }
        return std::string("no error");
      };
      EXPECT_EQ(message([&] { client->seller_send_offer_openapi(empty); }), "order_num 不能为空");
      EXPECT_EQ(message([&] { client->user_accept_offer_openapi(empty); }), "order_id 不能为空");
      EXPECT_EQ(message([&] { client->seller_get_order_by_offer_openapi(empty); }), "trade_offer_id 不能为空");
    }
  }
  // Checked once after all 24 calls (two clients, four arguments, three methods), as a single
  // request from any of them would be recorded.
  EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
