// The client frame: pinned roots, the choice of path, the web header set, the exchange and its
// transport seam.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "clients/eco_furnace/eco_client_fixture.h"
#include "ledger_backend/clients/eco_furnace/net_transport.h"

namespace {

using common::Json;
using eco_furnace::EcoClientOptions;
using eco_furnace::EcoFurnaceClient;
using eco_test::EcoClientTest;
using eco_test::J;

std::string construction_error(const EcoClientOptions& options) {
  try {
    EcoFurnaceClient client(options);
  } catch (const common::ValueError& error) {
    return error.what();
  }
  return "";
}

TEST(EcoClientFrame, RootsArePinnedToTheirOfficialHosts) {
  EcoFurnaceClient defaults{EcoClientOptions{}};
  EXPECT_EQ(defaults.openapi_base_url(), "https://openapi.ecofurnace.com");
  EXPECT_EQ(defaults.www_base_url(), "https://www.ecofurnace.com");
  EXPECT_EQ(defaults.api_base_url(), "https://api.ecofurnace.com");

  EcoClientOptions trailing;
  trailing.openapi_base_url = "https://openapi.ecofurnace.com//";
  trailing.api_base_url = " https://API.ecofurnace.com/v2/ ";
  EcoFurnaceClient pinned(trailing);
  EXPECT_EQ(pinned.openapi_base_url(), "https://openapi.ecofurnace.com");
  EXPECT_EQ(pinned.api_base_url(), "https://API.ecofurnace.com/v2");

  struct Row {
    const char* field;
    const char* url;
    const char* message;
  } rows[] = {
      {"openapi", "http://openapi.ecofurnace.com", "接口地址必须使用 https:// 官方域名"},
      {"openapi", "https://openapi.ecofurnace.com:8443", "接口地址仅允许 HTTPS 默认端口 (443)"},
      {"openapi", "https://api.ecofurnace.com", "接口地址必须是官方域名"},
      {"openapi", "https://openapi.ecofurnace.com/?x=1", "接口地址不能包含账号、查询串或片段"},
      {"www", "https://openapi.ecofurnace.com", "接口地址必须是官方域名"},
      {"api", "https://www.ecofurnace.com", "接口地址必须是官方域名"},
      {"api", "https://user:pw@api.ecofurnace.com", "接口地址不能包含账号、查询串或片段"},
  };
  for (const Row& row : rows) {
    EcoClientOptions options;
    std::string field = row.field;
    (field == "openapi" ? options.openapi_base_url
     : field == "www"   ? options.www_base_url
                        : options.api_base_url) = row.url;
    EXPECT_EQ(construction_error(options), row.message) << row.field << " " << row.url;
  }
}

TEST(EcoClientFrame, IdentityFieldsAndChoiceOfPath) {
  EcoClientOptions blank;
  blank.partner_id = " \t ";
  EXPECT_FALSE(EcoFurnaceClient(blank).use_openapi());

  EcoClientOptions partner_only;
  partner_only.partner_id = " p-1 ";
  EcoFurnaceClient client(partner_only);
  EXPECT_TRUE(client.use_openapi());
  EXPECT_EQ(client.partner_id(), "p-1");
  EXPECT_FALSE(client.has_private_key());

  EcoFurnaceClient first{EcoClientOptions{}};
  EcoFurnaceClient second{EcoClientOptions{}};
  EXPECT_TRUE(std::regex_match(first.device_id(), std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
      << first.device_id();
  EXPECT_NE(first.device_id(), second.device_id());

  EcoClientOptions given;
  given.device_id = " dev 1 ";
  given.token = " t ";
  EcoFurnaceClient kept(given);
  EXPECT_EQ(kept.device_id(), " dev 1 ");
  EXPECT_EQ(kept.token(), " t ");
}

TEST(EcoClientFrame, WebHeaderSet) {
  auto names_and_values = [](const eco_furnace::HttpHeaders& headers) {
    std::string out;
    for (const auto& [name, value] : headers) out += name + "=" + value + "\n";
    return out;
  };
  const std::string common =
      "Accept=application/json, text/plain, */*\n"
      "Accept-Language=zh-CN,zh;q=0.9,en;q=0.8\n"
      "Referer=https://www.ecofurnace.com/\n"
      "User-Agent=" +
      std::string(eco_furnace::BROWSER_USER_AGENT) + "\n";

  struct Row {
    const char* token;
    const char* refresh;
    std::string tail;
  } rows[] = {
      {"T1", "R1", "deviceid=d\ntoken=T1\nCookie=loginToken=T1; refreshToken=R1\n"},
      {"", "R1", "deviceid=d\nCookie=refreshToken=R1\n"},
      {"T1", "", "deviceid=d\ntoken=T1\nCookie=loginToken=T1\n"},
      {"", "", "deviceid=d\n"},
  };
  for (const Row& row : rows) {
    EcoClientOptions options;
    options.device_id = "d";
    options.token = row.token;
    options.refresh_token = row.refresh;
    // A configured web-site root does not move the referer.
    options.www_base_url = "https://www.ecofurnace.com/zh";
    EXPECT_EQ(names_and_values(EcoFurnaceClient(options)._headers()), common + row.tail)
        << row.token << "/" << row.refresh;
  }
}

TEST_F(EcoClientTest, ExchangeSendsTheGivenHeadersOrTheWebSet) {
  answer("/Api/Echo", test_support::PlatformAnswer::json_text(200, R"({"ok": 1})"));
  EcoClientOptions options = routed();
  options.token = "T1";
  options.device_id = "dev-1";
  EcoFurnaceClient client(options);

  eco_furnace::EcoHttpResponse web = client._do_request("GET", "https://api.ecofurnace.com/Api/Echo", std::nullopt,
                                                        eco_furnace::QueryParams{{"a b", "值&x"}});
  EXPECT_EQ(web.status_code, 200);
  EXPECT_EQ(web.text, R"({"ok": 1})");
  client._do_request("POST", "https://api.ecofurnace.com/Api/Echo", J(R"({"k": "值"})"), std::nullopt,
                     eco_furnace::HttpHeaders{});

  auto calls = fake.calls("/Api/Echo");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].header("deviceid").value_or("<none>"), "dev-1");
  EXPECT_EQ(calls[0].header("token").value_or("<none>"), "T1");
  EXPECT_EQ(calls[0].header("cookie").value_or("<none>"), "loginToken=T1");
  EXPECT_EQ(calls[0].param("a b"), "值&x");
  EXPECT_TRUE(calls[0].body.empty());
  // An empty header list adds nothing of the client's own: only the body's content type.
  EXPECT_EQ(calls[1].header("deviceid"), std::nullopt);
  EXPECT_EQ(calls[1].header("user-agent"), std::nullopt);
  EXPECT_EQ(calls[1].header("content-type").value_or("<none>"), "application/json");
  EXPECT_EQ(calls[1].json(), J(R"({"k": "值"})"));
}

TEST_F(EcoClientTest, AnInjectedTransportWinsOverTheSession) {
  // Counts the exchanges and hands them to the real sender routed to the fake.
  struct CountingTransport : eco_furnace::EcoTransport {
    explicit CountingTransport(std::shared_ptr<net::HttpSender> sender) : inner(std::move(sender)) {}
    eco_furnace::EcoHttpResponse request(const eco_furnace::EcoHttpRequest& request) override {
      ++count;
      timeout = request.timeout;
      return inner.request(request);
    }
    eco_furnace::NetTransport inner;
    int count = 0;
    double timeout = 0;
  };
  struct RefusingSender : net::HttpSender {
    net::HttpReply send(const net::HttpRequest&) override { throw net::HttpClientError("session used"); }
  };
  auto transport = std::make_shared<CountingTransport>(fake.sender());
  EcoClientOptions options;
  options.transport = transport;
  options.session = std::make_shared<RefusingSender>();
  options.timeout = 7.5;
  EcoFurnaceClient client(options);
  answer("/Api/Echo", test_support::PlatformAnswer::json_text(200, "{}"));

  EXPECT_EQ(client._do_request("GET", "https://www.ecofurnace.com/Api/Echo").status_code, 200);
  EXPECT_EQ(transport->count, 1);
  EXPECT_EQ(transport->timeout, 7.5);
}

TEST_F(EcoClientTest, ConnectionFailuresPassThroughAsTheHttpClientsErrors) {
  // No route: the official host is not reachable from the test, or refuses the test CA; either
  // way the failure is net's, not the client's.
  EcoClientOptions options;
  net::TestRoute dead;
  dead.connect_to = {"www.ecofurnace.com:443:127.0.0.1:1"};
  dead.ca_bundle = fake.route().ca_bundle;
  options.session = std::make_shared<net::HttpClient>(dead);
  EcoFurnaceClient client(options);
  EXPECT_THROW(client._do_request("GET", "https://www.ecofurnace.com/Api/Echo"), net::HttpClientError);
  EXPECT_THROW(client.qr_start(), net::HttpClientError);
}

TEST(EcoClientFrame, StatusReadsZeroWhenUnknown) {
  EXPECT_EQ(EcoFurnaceClient::_status({404, ""}), 404);
  EXPECT_EQ(EcoFurnaceClient::_status({0, ""}), 0);
  EXPECT_EQ(EcoFurnaceClient::_status({-3, ""}), 0);
}

}  // namespace
