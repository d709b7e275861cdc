// Signed open-platform calls against the fake platform, which checks every signature with the
// registered public key.

#include <gtest/gtest.h>

#include "clients/eco_furnace/eco_client_fixture.h"

namespace {

using common::Json;
using eco_furnace::EcoClientOptions;
using eco_furnace::EcoFurnaceClient;
using eco_test::eco_error_of;
using eco_test::EcoClientTest;
using eco_test::J;
using eco_test::PARTNER;
using test_support::PlatformAnswer;
using eco_test::RATE_PATH;

TEST_F(EcoClientTest, SignedCallPassesThePlatformsSignatureCheck) {
  EcoFurnaceClient client = openapi_client();
  fake.serve_path("/Api/Echo");
  fake.on_openapi("/Api/Echo", [](const Json& body) { return body; });

  Json params = J(R"({"b": 2, "A": "x", "值": {"嵌": [1, 2.5, true, null]}, "Sign": "caller's", "d": ""})");
  const Json before = params;
  Json answer = client._openapi_post("//Api/Echo", params);
  EXPECT_EQ(params, before);

  auto calls = fake.calls("/Api/Echo");
  ASSERT_EQ(calls.size(), 1u);
  const test_support::PlatformRequest& call = calls[0];
  EXPECT_EQ(call.method, "POST");
  // Exactly the four open-platform headers of our own, in order; no device id, token or cookie.
  std::vector<std::string> ours;
  for (const auto& [name, value] : call.headers) {
    if (name != "Host" && name != "Content-Length") ours.push_back(name + ": " + value);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type: application/json", "Accept: application/json", "language: 2",
                                            "User-Agent: quenlo/1.0"}));
  // Business parameters in their order (Sign keeps its place), then PartnerId and Timestamp.
  const Json body = call.json();
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "A", "值", "Sign", "d", "PartnerId", "Timestamp"}));
  EXPECT_EQ(body["PartnerId"], PARTNER);
  EXPECT_EQ(body["Sign"].get<std::string>().size(), 344u);
  EXPECT_EQ(body["d"], "");
  EXPECT_EQ(answer["ResultData"]["PartnerId"], PARTNER);
}

TEST(EcoOpenapiRefusals, PlatformRefusalsCarryTheirHints) {
  const std::string key = eco_test::test_key_pair().private_key;
  struct Row {
    const char* name;
    std::function<void(test_support::FakeEcoPlatform&)> setup;
    std::string partner;
    std::string private_key;
    const char* message;
  } rows[] = {
      {"whitelist", [](auto& f) { f.set_ip_blocked(true); }, PARTNER, key,
       "当前公网 IP 不在 ECO 开放平台白名单中，请关闭白名单或联系平台添加IP（4004: IP 不在白名单中）"},
      {"rate limit", [](auto& f) { f.set_rate_limited(true); }, PARTNER, key,
       "请求过于频繁，请稍后重试（6001: 请求频繁）"},
      {"no public key", [](auto& f) { f.register_partner(PARTNER, ""); }, PARTNER, key,
       "ECO 开放平台尚未设置 RSA 公钥，请先生成密钥对并复制公钥填入 ECO（5001: 未设置公钥）"},
      {"clock", [](auto& f) { f.set_clock_offset(301); }, PARTNER, key,
       "请求时间戳与服务器相差超过 5 分钟，请检查本机系统时间（5003: 时间戳过期）"},
      {"wrong key", [](auto&) {}, PARTNER, eco_test::other_key_pair().private_key,
       "ECO 开放平台验签失败：本地私钥与 ECO 上保存的公钥不匹配，或私钥格式有误（5004: 验签失败）"},
      {"unknown partner", [](auto&) {}, "partner-typo", key,
       "ECO 身份ID（PartnerId）无效，请核对是否复制完整（5005: PartnerId 无效）"},
  };
  for (const Row& row : rows) {
    test_support::FakeEcoPlatform platform;
    platform.register_partner(PARTNER, eco_test::test_key_pair().public_key);
    row.setup(platform);
    EcoClientOptions options;
    options.session = platform.sender();
    options.partner_id = row.partner;
    options.rsa_private_key = row.private_key;
    EcoFurnaceClient client(options);
    auto error = eco_error_of([&] { client.fetch_exchange_rate_openapi(); });
    EXPECT_EQ(error.message, row.message) << row.name;
    EXPECT_EQ(error.status_code, 200) << row.name;
    EXPECT_EQ(error.url, "https://openapi.ecofurnace.com/Api/Other/GetTradeExchangeRateConfig") << row.name;
    EXPECT_TRUE(error.payload.is_object()) << row.name;
    EXPECT_EQ(error.message.find(row.private_key.substr(40, 20)), std::string::npos) << row.name;
  }
}

TEST_F(EcoClientTest, RefusedResultCodesInEitherEnvelope) {
  EcoFurnaceClient client = openapi_client();
  struct Row {
    const char* body;
    const char* message;  // empty: the call succeeds
  } rows[] = {
      {R"({"ResultCode": 5004})",
       "ECO 开放平台验签失败：本地私钥与 ECO 上保存的公钥不匹配，或私钥格式有误（5004: 错误码 5004）"},
      {R"({"StatusData": {"ResultCode": "4001", "ResultMsg": " 参数错误 "}})", "ECO 开放平台返回异常 (4001): 参数错误"},
      {R"({"StatusData": {"ResultCode": null}, "ResultCode": "00"})", "ECO 开放平台返回异常 (00): 错误码 00"},
      {R"({"ResultCode": 0, "ResultData": {"Rate": 7.2}})", ""},
      {R"({"StatusData": {"ResultCode": 200, "ResultData": {"Rate": "7.2"}}})", ""},
      {R"({"ResultData": {"Rate": 7.2}})", ""},
      {R"([1, 2])", ""},
  };
  for (const Row& row : rows) {
    answer_json(RATE_PATH, row.body);
    if (*row.message == '\0') {
      EXPECT_NO_THROW(client._openapi_post(RATE_PATH, Json::object())) << row.body;
    } else {
      auto error = eco_error_of([&] { client._openapi_post(RATE_PATH, Json::object()); });
      EXPECT_EQ(error.message, row.message) << row.body;
      EXPECT_EQ(error.payload, J(row.body)) << row.body;
    }
  }
}

TEST_F(EcoClientTest, RedirectsHttpErrorsAndAnswersWithoutJson) {
  EcoFurnaceClient client = openapi_client();
  struct Row {
    PlatformAnswer reply;
    const char* message;
    int status;
    const char* payload;  // JSON text of the expected payload, "" for none
  } rows[] = {
      {{302, {"Location: https://evil.example/"}, R"({"ResultCode": 0})"},
       "ECO 开放平台接口 /Api/Other/GetTradeExchangeRateConfig 拒绝重定向响应 (HTTP 302)",
       302,
       ""},
      {{399, {}, "{}"}, "ECO 开放平台接口 /Api/Other/GetTradeExchangeRateConfig 拒绝重定向响应 (HTTP 399)", 399, ""},
      {{400, {}, R"({"ResultMsg": "bad"})"},
       "ECO 开放平台接口 /Api/Other/GetTradeExchangeRateConfig 失败：HTTP 400",
       400,
       R"({"ResultMsg": "bad"})"},
      {{502, {}, "<html>bad gateway</html>"},
       "ECO 开放平台接口 /Api/Other/GetTradeExchangeRateConfig 失败：HTTP 502",
       502,
       R"({"raw_text": "<html>bad gateway</html>"})"},
      {{200, {}, "<html>login</html>"},
       "ECO 开放平台接口 /Api/Other/GetTradeExchangeRateConfig 返回了非 JSON 响应",
       200,
       ""},
      {{200, {}, "  \n"}, "ECO 开放平台接口 /Api/Other/GetTradeExchangeRateConfig 返回了非 JSON 响应", 200, ""},
      {{200, {}, ""}, "ECO 开放平台接口 /Api/Other/GetTradeExchangeRateConfig 返回了非 JSON 响应", 200, ""},
      {{299, {}, "null"}, "ECO 开放平台接口 /Api/Other/GetTradeExchangeRateConfig 返回了非 JSON 响应", 299, ""},
  };
  for (const Row& row : rows) {
    answer(RATE_PATH, row.reply);
    auto error = eco_error_of([&] { client.fetch_exchange_rate_openapi(); });
    EXPECT_EQ(error.message, row.message) << row.reply.status << " " << row.reply.body;
    EXPECT_EQ(error.status_code, row.status) << row.reply.body;
    EXPECT_EQ(error.payload, *row.payload ? J(row.payload) : Json()) << row.reply.body;
  }
}

TEST_F(EcoClientTest, MissingCredentialsFailBeforeAnythingIsSent) {
  fake.register_partner(PARTNER, eco_test::test_key_pair().public_key);
  struct Row {
    const char* partner;
    const char* key;
    const char* message;
  } rows[] = {
      {"", "", "尚未填写 ECO 开放平台身份ID（PartnerId）"},
      {PARTNER, " ", "尚未填写 ECO 开放平台 RSA 私钥，请先生成密钥对并将公钥填入 ECO 开放平台"},
      {PARTNER, "-----BEGIN PRIVATE KEY-----\nMIIEsecretsecret\n-----END PRIVATE KEY-----",
       "RSA 私钥格式无效，请粘贴完整的 PKCS#8/PKCS#1 私钥或重新生成密钥对"},
  };
  for (const Row& row : rows) {
    EcoClientOptions options = routed();
    options.partner_id = row.partner;
    options.rsa_private_key = row.key;
    EcoFurnaceClient client(options);
    auto error = eco_error_of([&] { client.fetch_merchant_money(); });
    EXPECT_EQ(error.message, row.message) << row.partner << "/" << row.key;
    EXPECT_EQ(error.status_code, 0);
    EXPECT_EQ(error.message.find("secret"), std::string::npos);
  }
  EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
