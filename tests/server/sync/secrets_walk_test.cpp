// Credentials never leave the engine: on a ledger whose every platform secret is set, each route
// of the API is called (the workbench's with bodies that get them working) and no answer, whatever
// its status, carries a token, a password or a piece of the private key.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ledger_backend/server/route_table.h"
#include "server/sync/workbench_fixture.h"

namespace {

using common::Json;
using records_test::Response;
using settings_test::CS_PASSWORD;
using settings_test::CS_USER;
using workbench_test::WorkbenchTest;

// Pieces of a private key that no answer may hold either: 40 characters at every 64th of its
// base64 body, so that each lies within one line whether the key is written as PEM or in one line.
std::vector<std::string> key_pieces(const std::string& key) {
  std::string body;
  std::istringstream lines(key);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("-----") == std::string::npos) body += line;
  }
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at + 40 <= body.size(); at += 64) pieces.push_back(body.substr(at, 40));
  return pieces;
}

class SecretsWalk : public WorkbenchTest {};

TEST_F(SecretsWalk, NoAnswerOfAnyRouteCarriesASecret) {
  connect_eco_openapi();
  cs_account.set_tokens("cs-access-walk-0001x", "cs-refresh-walk-0002y");
  eco.set_web_tokens("eco-web-token-walk-3z", "eco-web-refresh-walk-4w");
  ASSERT_EQ(put_settings({{"cs_contract",
                           {{"username", CS_USER},
                            {"password", CS_PASSWORD},
                            {"token", "cs-access-walk-0001x"},
                            {"refresh_token", "cs-refresh-walk-0002y"}}},
                          {"eco", {{"token", "eco-web-token-walk-3z"}, {"refresh_token", "eco-web-refresh-walk-4w"}}}})
                .status,
            200);
  eco.add_furnace("400", Json{{"ID", "hl-1"}, {"Title", "炉 1"}});
  eco.on_openapi("/Api/open/order/SellerSendOffer", [](const Json&) { return Json{{"TradeOfferId", "TO-1"}}; });
  eco.on_openapi("/Api/open/order/UserAcceptOffer", [](const Json&) { return Json{{"TradeOfferId", "TO-2"}}; });
  eco.on_openapi("/Api/open/order/OneClickResolveOffer", [](const Json&) { return Json{{"Success", true}}; });
  eco.on_openapi("/Api/open/order/SellerGetOrderByTradeOfferId", [](const Json&) { return Json::array({"E-1"}); });
  sql("INSERT INTO furnace_records (id, period_name, recipe_name, cost_b, output_name_d, output_value_e, sale_status) "
      "VALUES (1, '2026-03', '配方一', 10, 'AK-47 | 红线', 12, 'pending_sale'), "
      "(2, '2026-03', '配方二', 20, '', 0, 'in_progress')");
  sql("INSERT INTO raw_sell_orders (order_id, platform, item_name, gross_price, status) "
      "VALUES ('s-1', 'BUFF', 'AK-47 | 红线', 12, '交易成功')");
  const std::string first_private_key = stored()["eco"]["rsa_private_key"].get<std::string>();

  // What the workbench routes are given to get past their checks; every other route gets {} or
  // no query.
  const std::map<std::string, std::string> bodies = {
      {"POST /api/sync/run", R"({"targets": "all", "mode": "full"})"},
      {"POST /api/sync/bind-sell", R"({"furnace_id": 1, "sell_order_id": "s-1"})"},
      {"POST /api/sync/bind-purchase", R"({"furnace_id": 2, "purchase_order_ids": ["p-404"]})"},
      {"POST /api/sync/bind-reinvest", R"({"source_id": 1, "target_id": 2})"},
      {"POST /api/reconcile/bind-reinvest", R"({"source_id": 1, "target_id": 2})"},
      {"POST /api/sync/unbind-reinvest", R"({"source_furnace_id": 1})"},
      {"POST /api/reconcile/unbind-reinvest", R"({"source_furnace_id": 1})"},
      {"POST /api/sync/direct-orders", R"({"sell_orders": [{"platform": "BUFF", "id": "s-2", "name": "AK", "price": 5, "status": "交易成功"}]})"},
      {"POST /api/eco/orders/send-offer", R"({"order_num": "E-1"})"},
      {"POST /api/eco/orders/accept-offer", R"({"order_id": "E-2"})"},
      {"GET /api/eco/orders/by-offer", "?trade_offer_id=TO-1"},
      {"GET /api/settings/eco-qr/poll", "?qrCodeId=qr-1"},
  };
  std::vector<server::Route> routes = server::api_routes().routes();
  // Last: a new key pair would make the platform refuse the signed calls of the routes after it,
  // and the deleted record would leave the reconcile actions nothing to bind.
  std::stable_partition(routes.begin(), routes.end(), [](const server::Route& route) {
    return route.path != "/api/settings/eco-rsa-generate" && route.verb != "DELETE";
  });
  std::vector<std::pair<std::string, Response>> answers;
  for (const server::Route& route : routes) {
    const std::string path = route.record_route ? "/api/records/1" : route.path;
    const std::string name = route.verb + " " + route.path;
    auto given = bodies.find(name);
    Response r;
    if (route.verb == "GET" || route.verb == "DELETE") {
      r = server.request(route.verb, path + (given != bodies.end() ? given->second : ""));
    } else {
      r = server.request(route.verb, path, given != bodies.end() ? given->second : "{}", true);
    }
    answers.emplace_back(name, std::move(r));
  }
  // The workbench's own routes worked, so their answers were full ones.
  for (const auto& [name, r] : answers) {
    if (name == "POST /api/sync/run" || name == "GET /api/sync/status" || name == "GET /api/platform-orders" ||
        name == "POST /api/eco/orders/send-offer" || name == "GET /api/eco/orders" ||
        name == "GET /api/sync/candidates" || name == "POST /api/sync/bind-sell") {
      EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    }
  }

  Json cs = stored()["cs_contract"];
  Json eco_section = stored()["eco"];
  std::vector<std::string> secrets = {CS_PASSWORD,
                                      "cs-access-walk-0001x",
                                      "cs-refresh-walk-0002y",
                                      "eco-web-token-walk-3z",
                                      "eco-web-refresh-walk-4w",
                                      cs["token"].get<std::string>(),
                                      cs["refresh_token"].get<std::string>(),
                                      eco_section["token"].get<std::string>(),
                                      eco_section["refresh_token"].get<std::string>()};
  for (const std::string& pem : {first_private_key, eco_section["rsa_private_key"].get<std::string>()}) {
    for (const std::string& piece : key_pieces(pem)) secrets.push_back(piece);
  }
  ASSERT_GT(secrets.size(), 20u);
  for (const auto& [name, r] : answers) {
    for (const std::string& secret : secrets) {
      ASSERT_FALSE(secret.empty());
      EXPECT_EQ(r.body.find(secret), std::string::npos) << secret << " in the answer of " << name << ": " << r.body;
    }
  }
}

}  // namespace
