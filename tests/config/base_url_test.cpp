#include "ledger_backend/config/base_url.h"

#include <string>

#include <gtest/gtest.h>

#include "ledger_backend/common/errors.h"

using common::Json;

namespace {

const char* const MSG_SCHEME = "接口地址必须使用 https:// 官方域名";
const char* const MSG_HOST = "接口地址必须是官方域名";
const char* const MSG_EXTRAS = "接口地址不能包含账号、查询串或片段";
const char* const MSG_PORT_INVALID = "接口地址端口无效";
const char* const MSG_PORT_NOT_443 = "接口地址仅允许 HTTPS 默认端口 (443)";
const char* const MSG_MALFORMED = "接口地址格式无效";

const std::string ORIGIN(config::CS_CONTRACT_BASE_URL);

TEST(AllowLists, HoldExactlyTheOfficialHosts) {
  EXPECT_EQ(config::CS_CONTRACT_ALLOWED_HOSTS(), config::HostSet{std::string(config::CS_CONTRACT_HOST)});
  EXPECT_EQ(config::ECO_OPENAPI_ALLOWED_HOSTS(), config::HostSet{std::string(config::ECO_OPENAPI_HOST)});
  EXPECT_EQ(ORIGIN, "https://" + std::string(config::CS_CONTRACT_HOST));
  EXPECT_EQ(std::string(config::ECO_OPENAPI_BASE_URL), "https://" + std::string(config::ECO_OPENAPI_HOST));
  // Each official origin passes its own check unchanged.
  EXPECT_EQ(config::validate_upstream_base_url(ORIGIN, config::CS_CONTRACT_ALLOWED_HOSTS()), ORIGIN);
  EXPECT_EQ(config::validate_upstream_base_url(std::string(config::ECO_OPENAPI_BASE_URL),
                                               config::ECO_OPENAPI_ALLOWED_HOSTS()),
            std::string(config::ECO_OPENAPI_BASE_URL));
}

TEST(ValidateBaseUrl, EmptyValuesGiveTheDefaultUnchecked) {
  for (const Json& value : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json(" \t\u3000 ")}) {
    EXPECT_EQ(config::validate_upstream_base_url(value, config::CS_CONTRACT_ALLOWED_HOSTS(), " http://x/ "),
              " http://x/ ")
        << value.dump();
  }
  EXPECT_EQ(config::validate_upstream_base_url(nullptr, config::CS_CONTRACT_ALLOWED_HOSTS()), "");
}

TEST(ValidateBaseUrl, AcceptsOfficialForms) {
  const std::string host(config::CS_CONTRACT_HOST);
  struct Row {
    std::string input, expected;
  } rows[] = {
      {ORIGIN + "///", ORIGIN},
      {"  " + ORIGIN + "/\n", ORIGIN},
      {"HTTPS://API.CSCONTRACT.COM/", "HTTPS://API.CSCONTRACT.COM"},
      {ORIGIN + ":443/", ORIGIN + ":443"},
      {ORIGIN + ":00443", ORIGIN + ":00443"},
      {ORIGIN + ":", ORIGIN + ":"},
      {"https://@" + host, "https://@" + host},
      {"https://:@" + host, "https://:@" + host},
      {ORIGIN + "/api/v2/", ORIGIN + "/api/v2"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(config::validate_upstream_base_url(row.input, config::CS_CONTRACT_ALLOWED_HOSTS()), row.expected)
        << row.input;
  }
}

TEST(ValidateBaseUrl, RefusesInTestOrder) {
  const std::string host(config::CS_CONTRACT_HOST);
  struct Row {
    Json input;
    const char* message;
  } rows[] = {
      {"http://" + host, MSG_SCHEME},
      {host, MSG_SCHEME},
      {host + ":443", MSG_SCHEME},
      {"https:" + host, MSG_SCHEME},
      {"https://", MSG_SCHEME},
      {"https:///path", MSG_SCHEME},
      {true, MSG_SCHEME},
      {12, MSG_SCHEME},
      {"https://evil.example", MSG_HOST},
      {"https://sub." + host, MSG_HOST},
      {"https://" + host + ".", MSG_HOST},
      {"https://user:pw@evil.example", MSG_HOST},  // host decides first
      {"https://" + host + "@evil.example", MSG_HOST},
      {"https://user@" + host, MSG_EXTRAS},
      {"https://:pw@" + host, MSG_EXTRAS},
      {"https://evil.example\\@" + host, MSG_EXTRAS},
      {ORIGIN + "?a=1", MSG_EXTRAS},
      {ORIGIN + "/#frag", MSG_EXTRAS},
      {ORIGIN + "?", MSG_EXTRAS},
      {ORIGIN + "#", MSG_EXTRAS},
      {"https://user@" + host + ":8443", MSG_EXTRAS},
      {ORIGIN + ":https", MSG_PORT_INVALID},
      {ORIGIN + ":65536", MSG_PORT_INVALID},
      {ORIGIN + ":-1", MSG_PORT_INVALID},
      {ORIGIN + ":4\u0664\u0663", MSG_PORT_INVALID},  // non-ASCII digits
      {ORIGIN + ":8443", MSG_PORT_NOT_443},
      {ORIGIN + ":0", MSG_PORT_NOT_443},
      {ORIGIN + ":80/", MSG_PORT_NOT_443},
      {"https://" + host + "\t/x", MSG_SCHEME},
      {"https://" + host + "/a b", MSG_SCHEME},
      {"https://" + host + "\r\nX: y", MSG_SCHEME},
      {"https://" + host + "/\u3000x", MSG_SCHEME},
      {"https://" + host + "\x7f", MSG_SCHEME},
      {"https://[::1", MSG_MALFORMED},
      {"https://::1]", MSG_MALFORMED},
      {"https://[not-an-address]", MSG_MALFORMED},
      {"https://[::1]:443", MSG_HOST},
  };
  for (const auto& row : rows) {
    try {
      std::string got = config::validate_upstream_base_url(row.input, config::CS_CONTRACT_ALLOWED_HOSTS());
      ADD_FAILURE() << row.input.dump() << " accepted as " << got;
    } catch (const common::ValueError& e) {
      EXPECT_STREQ(e.what(), row.message) << row.input.dump();
    }
  }
}

}  // namespace
