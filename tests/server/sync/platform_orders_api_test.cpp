// The platform workbench's order views over HTTP: the unified list of the stored orders, and the
// live ECO order queries and trade-offer actions against the fake open platform, with the status
// each kind of failure gets.
#include <gtest/gtest.h>

#include <string>

#include "server/sync/workbench_fixture.h"

namespace {

using common::Json;
using records_test::Response;
using workbench_test::WorkbenchTest;

// The fixture stores two purchases and one sale for the list tests, while the live ECO tests work
// against the fake platform instead. Those call connect_eco_openapi() first, register replies with
// eco.on_openapi(), send a request to the server, and then look in eco.calls() at what reached the
// platform. A test that skips the connecting step gets the missing-PartnerId error, which one test
// uses to show that parameters are checked earlier. The unreachable case stands outside the
// fixture because a server takes its route when it is constructed.
class PlatformOrdersApi : public WorkbenchTest {
 protected:
  void SetUp() override {
    // The three times alternate between the tables: p-1 on March 1, s-1 on March 2, p-2 on March
    // 3. Newest first is therefore p-2, s-1, p-1, which listing one table after the other could
    // not produce.
    sql("INSERT INTO raw_purchase_orders (order_id, platform, item_name, price, ordered_at, status) VALUES "
        "('p-1', 'BUFF', 'AK-47 | 红线', 10, '2026-03-01 10:00:00', '交易成功'), "
        "('p-2', 'YOUYOU', 'M4A1 消音型 | 印花集', 20, '2026-03-03 10:00:00', '交易成功')");
    sql("INSERT INTO raw_sell_orders (order_id, platform, item_name, gross_price, sold_at, status) VALUES "
        "('s-1', 'BUFF', 'AWP | 二西莫夫', 30, '2026-03-02 10:00:00', '交易成功')");
  }
};

TEST_F(PlatformOrdersApi, OnePageOfBothTablesNewestFirst) {
  Response r = server.get("/api/platform-orders");
  ASSERT_EQ(r.status, 200) << r.body;
  Json page = r.json();
  EXPECT_EQ(page["total"], 3);
  // The limit used when the query gives none.
  EXPECT_EQ(page["limit"], 200);
  EXPECT_EQ(page["offset"], 0);
  EXPECT_EQ(page["has_more"], false);
  EXPECT_EQ(page["platforms"].size(), 2u);
  // One purchase and one sale: the count per platform runs across both tables.
  EXPECT_EQ(page["platforms"]["BUFF"], 2);
  EXPECT_EQ(page["platforms"]["YOUYOU"], 1);
  ASSERT_EQ(page["items"].size(), 3u);
  EXPECT_EQ(page["items"][0]["order_id"], "p-2");
  EXPECT_EQ(page["items"][1]["order_id"], "s-1");
  EXPECT_EQ(page["items"][1]["role"], "seller");

  // Empty values are no filter; the operation trims and folds the case of the others.
  r = server.get("/api/platform-orders?platform=buff&role=%20Buyer%20&status=&search=&limit=1&offset=");
  ASSERT_EQ(r.status, 200) << r.body;
  page = r.json();
  // BUFF has two orders and the buyer role leaves only p-1. The total counts what passes the
  // filters, and the empty offset is read as 0.
  EXPECT_EQ(page["total"], 1);
  EXPECT_EQ(page["items"][0]["order_id"], "p-1");

  r = server.get("/api/platform-orders?limit=1&offset=1&platform=");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["items"][0]["order_id"], "s-1");
  // Skipping one row and taking one leaves the third, so there is more to fetch.
  EXPECT_EQ(r.json()["has_more"], true);
  r = server.get("/api/platform-orders?offset=9&limit=1000");
  ASSERT_EQ(r.status, 200) << r.body;
  // An offset past the end is an empty page and no error.
  EXPECT_EQ(r.json()["items"], Json::array());
  EXPECT_EQ(r.json()["has_more"], false);
}

TEST_F(PlatformOrdersApi, ListParametersAreRefused) {
  // When both numbers are bad, as in the first row, the limit is reported. 1000 is accepted in the
  // test above and 1001 refused here, which fixes the upper bound; 1.5 is refused, not cut to 1.
  const struct {
    const char* query;
    const char* error;
  } rows[] = {
      {"limit=abc&offset=x", "参数 limit 必须是整数"},
      {"offset=1.5", "参数 offset 必须是整数"},
      {"offset=-1", "offset 不能为负数"},
      {"limit=0", "limit 必须在 1 到 1000 之间"},
      {"limit=1001", "limit 必须在 1 到 1000 之间"},
      {"role=admin", "role 只能是 buyer 或 seller"},
  };
  for (const auto& row : rows) {
    Response r = server.get(std::string("/api/platform-orders?") + row.query);
    EXPECT_EQ(r.status, 400) << row.query;
    EXPECT_EQ(r.error(), row.error) << row.query;
  }
}

TEST_F(PlatformOrdersApi, EcoQueriesCheckTheirParametersBeforeTheCredentials) {
  // No credentials are set up in this test, so a row that ends in the PartnerId error has passed
  // its parameter checks. The role is checked before the days: admin with days=0 gets the role
  // error. A role of blanks is refused, while a missing one means seller.
  const struct {
    const char* target;
    const char* error;
  } rows[] = {
      {"/api/eco/orders?role=%20", "role 只能是 seller 或 buyer"},
      {"/api/eco/orders?role=admin&days=0", "role 只能是 seller 或 buyer"},
      {"/api/eco/orders?days=x", "参数 days 必须是整数"},
      {"/api/eco/orders?days=0", "days 必须在 1 到 365 之间"},
      {"/api/eco/orders?days=366", "days 必须在 1 到 365 之间"},
      {"/api/eco/orders/by-offer", "缺少 trade_offer_id 参数"},
      {"/api/eco/orders/by-offer?trade_offer_id=%20%20", "缺少 trade_offer_id 参数"},
      {"/api/eco/orders?role=%20Buyer%20&days=365", "尚未配置 ECO 开放平台身份ID（PartnerId），请先在设置中填写"},
      {"/api/eco/orders/by-offer?trade_offer_id=77", "尚未配置 ECO 开放平台身份ID（PartnerId），请先在设置中填写"},
  };
  for (const auto& row : rows) {
    Response r = server.get(row.target);
    EXPECT_EQ(r.status, 400) << row.target;
    EXPECT_EQ(r.error(), row.error) << row.target;
  }
  // A numeric 0 counts as a missing order_num, although other numbers are accepted and sent on as
  // text. The one-click action needs no body, so an empty one gets as far as the credentials
  // check.
  const struct {
    const char* target;
    const char* body;
    const char* error;
  } actions[] = {
      {"/api/eco/orders/send-offer", "{}", "缺少 order_num"},
      {"/api/eco/orders/send-offer", R"({"order_num": "  "})", "缺少 order_num"},
      {"/api/eco/orders/send-offer", R"({"order_num": 0})", "缺少 order_num"},
      {"/api/eco/orders/send-offer", "", "请求体不能为空，需为 JSON 对象"},
      {"/api/eco/orders/accept-offer", R"({"order_num": "E-1"})", "缺少 order_id"},
      {"/api/eco/orders/accept-offer", "[]", "请求体必须是 JSON 对象"},
      {"/api/eco/orders/send-offer", R"({"order_num": "E-1"})", "尚未配置 ECO 开放平台身份ID（PartnerId），请先在设置中填写"},
      {"/api/eco/orders/one-click", "", "尚未配置 ECO 开放平台身份ID（PartnerId），请先在设置中填写"},
  };
  for (const auto& row : actions) {
    // The fixture's post() sends an empty string as a request without a body, which is what the
    // empty-body rows rely on.
    Response r = post(row.target, row.body);
    EXPECT_EQ(r.status, 400) << row.target << " " << row.body;
    EXPECT_EQ(r.error(), row.error) << row.target << " " << row.body;
  }
  // None of the refusals above, the PartnerId ones included, cost a call to the platform.
  EXPECT_TRUE(eco.calls().empty());
}

TEST_F(PlatformOrdersApi, EcoQueriesAskTheOpenPlatform) {
  connect_eco_openapi();
  eco.add_seller_order(Json{{"OrderNum", "E-100"}, {"GoodsName", "AK-47 | 红线"}, {"CreateTime", "2099-01-01 00:00:00"}});
  Response r = server.get("/api/eco/orders");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["role"], "seller");
  // With no query at all the role is seller and the span seven days.
  EXPECT_EQ(r.json()["days"], 7);
  EXPECT_EQ(eco.calls("/Api/open/order/SellerOrderList").size(), 1u);

  r = server.get("/api/eco/orders?role=%20BUYER&days=30");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["role"], "buyer");
  EXPECT_EQ(r.json()["days"], 30);
  EXPECT_EQ(r.json()["materials"], Json::array());
  // The role chooses the platform endpoint: the seller query went to SellerOrderList, this one to
  // BuyerOrderList, each with a single call.
  EXPECT_EQ(eco.calls("/Api/open/order/BuyerOrderList").size(), 1u);

  // The reply matches only the exact text "7788", so the padded id in the request finds orders
  // only if it is trimmed first. E-2 comes twice to show that repeats are dropped.
  eco.on_openapi("/Api/open/order/SellerGetOrderByTradeOfferId", [](const Json& body) {
    return body.value("TradeOfferId", "") == "7788"
               ? Json::parse(R"([{"OrderNum": "E-2"}, {"OrderNum": "E-1"}, {"OrderNum": "E-2"}])")
               : Json::array();
  });
  r = server.get("/api/eco/orders/by-offer?trade_offer_id=%207788%20");
  ASSERT_EQ(r.status, 200) << r.body;
  // Each order number stays where it first appeared: E-2, E-1, E-2 becomes E-2, E-1.
  EXPECT_EQ(r.json().dump(), R"({"trade_offer_id":"7788","orders":["E-2","E-1"]})");
  r = server.get("/api/eco/orders/by-offer?trade_offer_id=1");
  ASSERT_EQ(r.status, 200) << r.body;
  // An offer that matches no orders is a normal answer with an empty list.
  EXPECT_EQ(r.json()["orders"], Json::array());

  // A refusal of the platform is no answer the panel can act on: the dispatcher's 500.
  eco.set_ip_blocked(true);
  for (const char* target : {"/api/eco/orders", "/api/eco/orders/by-offer?trade_offer_id=7788"}) {
    r = server.get(target);
    EXPECT_EQ(r.status, 500) << target;
    // rfind with position 0 tests for a prefix; the error code that follows it is left open.
    EXPECT_EQ(r.error().rfind("服务器内部错误（错误码 ", 0), 0u) << r.error();
  }
}

TEST_F(PlatformOrdersApi, EcoActionsAnswerThePlatformsRefusalWith502) {
  connect_eco_openapi();
  // The reply builds the offer id from the order number it receives, so the answer shows what was
  // sent. Reading OrderNum with a string default also requires it to be text.
  eco.on_openapi("/Api/open/order/SellerSendOffer", [](const Json& body) {
    return Json{{"TradeOfferId", "TO-" + body.value("OrderNum", std::string())}, {"NeedConfirm", true}};
  });
  // A bare false is a reply that arrived but reports failure; the accept-offer step below turns it
  // into a 502.
  eco.on_openapi("/Api/open/order/UserAcceptOffer", [](const Json&) { return Json(false); });
  eco.on_openapi("/Api/open/order/OneClickResolveOffer", [](const Json&) { return Json{{"Success", true}}; });

  Response r = post("/api/eco/orders/send-offer", R"({"order_num": 12345})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json sent = r.json();
  EXPECT_EQ(sent["ok"], true);
  EXPECT_EQ(sent["trade_offer_id"], "TO-12345");
  EXPECT_EQ(sent["needs_confirmation"], true);
  // The request carried the number 12345, and the platform must receive it as text.
  EXPECT_EQ(eco.calls("/Api/open/order/SellerSendOffer")[0].json()["OrderNum"], "12345");

  r = post("/api/eco/orders/accept-offer", R"({"order_id": " A-9 "})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.error().rfind("ECO 操作返回失败（ResultData=false）", 0), 0u) << r.error();
  // The spaces around A-9 are gone before the call is made.
  EXPECT_EQ(eco.calls("/Api/open/order/UserAcceptOffer")[0].json()["OrderId"], "A-9");

  // The body of this action is never parsed, so text that is not JSON does no harm.
  r = post("/api/eco/orders/one-click", "not even json");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["ok"], true);

  eco.set_ip_blocked(true);
  r = post("/api/eco/orders/one-click");
  // The same block gives the order queries a 500; an action answers 502 and its error text must
  // contain 4004.
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.error().find("4004"), std::string::npos) << r.error();
  // Nothing of an action is kept locally.
  EXPECT_EQ(count("sync_logs"), 0);
}

TEST(PlatformOrdersApiUnreachable, APlatformThatCannotBeReachedIsTheDispatchers500Everywhere) {
  // The open platform's name leads to a closed loopback port.
  test_support::FakeEcoPlatform eco;
  net::TestRoute dead = eco.route();
  // Only the address is replaced. The entry has the form host:port:target host:target port, so the
  // official name on 443 leads to port 1 on the loopback, while the certificate bundle of the
  // fake's route stays.
  dead.connect_to = {std::string(test_support::FAKE_ECO_OPENAPI_HOST) + ":443:127.0.0.1:1"};
  records_test::TestServer server(dead);
  // The key pair and the partner id must both be in place first; otherwise the requests would stop
  // at the 400 for missing credentials and never try to connect.
  ASSERT_EQ(server.request("POST", "/api/settings/eco-rsa-generate").status, 200);
  ASSERT_EQ(server.put("/api/settings", R"({"eco": {"partner_id": "P-1"}})").status, 200);

  // Queries and actions are tested together because a failed connection is a 500 for both, whereas
  // a refusal from the platform makes an action answer 502.
  const Response answers[] = {
      server.get("/api/eco/orders"),
      server.get("/api/eco/orders/by-offer?trade_offer_id=1"),
      server.post("/api/eco/orders/send-offer", R"({"order_num": "E-1"})"),
      server.post("/api/eco/orders/accept-offer", R"({"order_id": "E-1"})"),
      server.request("POST", "/api/eco/orders/one-click"),
  };
  for (const Response& r : answers) {
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.error().rfind("服务器内部错误（错误码 ", 0), 0u) << r.error();
  }
}

}  // namespace
