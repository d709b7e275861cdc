#include "ledger_backend/clients/eco_furnace/signing.h"

#include <openssl/rsa.h>

#include <string>

#include <gtest/gtest.h>

#include "clients/eco_furnace/openssl_oracle.h"
#include "ledger_backend/clients/eco_furnace/errors.h"
#include "ledger_backend/clients/eco_furnace/order_action.h"
#include "ledger_backend/clients/eco_furnace/rsa_keys.h"
#include "ledger_backend/common/crypto.h"
#include "ledger_backend/common/errors.h"

using namespace std::string_literals;
using common::Json;

namespace {

// The DER header of a SHA-256 DigestInfo, as PKCS#1 v1.5 puts it before the digest.
const std::string SHA256_DIGEST_INFO_PREFIX =
    "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20"s;

const eco_furnace::EcoKeyPair& key_pair() {
  static const eco_furnace::EcoKeyPair pair = eco_furnace::generate_rsa_keypair();
  return pair;
}

// A page request of the seller order list, as the order history sends it.
Json order_page_params() {
  return common::parse_json(R"({"StartTime":"2024-05-01 00:00:00","EndTime":"2024-05-31 23:59:59",
      "PageIndex":3,"PageSize":100,"PartnerId":"1234567890","Timestamp":"1717171717"})");
}

bool verifies(EVP_PKEY* public_key, const std::string& message, const std::string& signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, public_key, nullptr) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// m^d mod n over the EMSA-PKCS1-v1_5 block of `message`, written out by hand.
std::string textbook_signature(EVP_PKEY* key, const std::string& message) {
  auto n = oracle::param(key, OSSL_PKEY_PARAM_RSA_N), d = oracle::param(key, OSSL_PKEY_PARAM_RSA_D);
  const int k = BN_num_bytes(n.get());
  const std::string digest_info = SHA256_DIGEST_INFO_PREFIX + common::sha256(message);
  std::string em = "\x00\x01"s + std::string(static_cast<std::size_t>(k) - 3 - digest_info.size(), '\xff') +
                   "\x00"s + digest_info;
  auto m = oracle::bn(em), s = oracle::bn();
  BN_mod_exp(s.get(), m.get(), d.get(), n.get(), oracle::bn_ctx());
  return oracle::bytes_of(s.get(), k);
}

// The encoded block inside a signature, recovered with the public key and no padding check.
std::string recovered_block(EVP_PKEY* key, const std::string& signature) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  std::string out(signature.size(), '\0');
  std::size_t len = out.size();
  oracle::check(EVP_PKEY_verify_recover_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1 &&
                    EVP_PKEY_verify_recover(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                                            reinterpret_cast<const unsigned char*>(signature.data()),
                                            signature.size()) == 1,
                "verify_recover");
  out.resize(len);
  return out;
}

std::string private_pem(EVP_PKEY* key) { return oracle::encode(key, "PEM", "type-specific"); }

template <typename F>
std::string eco_error_of(F&& call) {
  try {
    call();
  } catch (const eco_furnace::EcoFurnaceError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(BuildEcoSignMessage, CanonicalTextTable) {
  struct Row {
    const char* name;
    const char* params;
    const char* expected;
  } rows[] = {
      {"worked example", R"({"b":2,"A":"x","a":"y","Sign":"z","c":null,"d":"","e":true,"f":[1,2.5,true,null],"g":1.0})",
       "a=y&A=x&b=2&e=true&f=[1,2.5,true,null]&g=1.0"},
      {"order page keys",
       R"({"StartTime":"s","EndTime":"e","PageSize":"z","PageIndex":"i","Timestamp":"t","PartnerId":"p"})",
       "EndTime=e&PageIndex=i&PageSize=z&PartnerId=p&StartTime=s&Timestamp=t"},
      {"lower-cased key first, then lowercase before other characters",
       R"({"aB":1,"Ab":2,"ab":3,"AB":4,"A_B":5,"a1":6})", "a1=6&A_B=5&ab=3&aB=1&Ab=2&AB=4"},
      {"non-ASCII keys lower-cased by Unicode", R"({"Ä":1,"b":2,"ä":3,"Éa":4,"éB":5})",
       "b=2&ä=3&Ä=1&Éa=4&éB=5"},
      {"only Sign and sign are left out", R"({"SIGN":1,"sIgn":2,"sign":3,"Sign":4})", "sIgn=2&SIGN=1"},
      {"nested values as compact JSON, non-ASCII as itself, members unsorted",
       R"({"n":{"名":"值","z":1.0,"a":[1e16,false,null],"q":"a\"b\\c\n\u0001"},"o":{},"l":[]})",
       R"(l=[]&n={"名":"值","z":1.0,"a":[1e+16,false,null],"q":"a\"b\\c\n\u0001"}&o={})"},
      {"numbers", R"({"a":12345678901234567890,"b":1e16,"c":0.00001,"d":-7,"e":0.1,"f":2.5e-7,"g":false,"h":100.0})",
       "a=12345678901234567890&b=1e+16&c=1e-05&d=-7&e=0.1&f=2.5e-07&g=false&h=100.0"},
      {"texts raw: no trimming, no escaping", R"({"q":" a&b=c ","r":"值 \"x\""})", R"(q= a&b=c &r=值 "x")"},
      {"empty map", "{}", ""},
      {"null parameters", "null", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(eco_furnace::build_eco_sign_message(common::parse_json(row.params)), row.expected) << row.name;
  }
  EXPECT_THROW(eco_furnace::build_eco_sign_message(Json::array()), std::invalid_argument);
}

TEST(SignEcoParams, OpenSslVerifiesAndTheSignatureIsMToTheDModN) {
  const auto& pair = key_pair();
  const Json params = order_page_params();
  const std::string message = eco_furnace::build_eco_sign_message(params);
  const std::string signature_b64 = eco_furnace::sign_eco_params(params, pair.private_key);
  EXPECT_EQ(signature_b64.size(), 344u);
  const std::string signature = oracle::unbase64(signature_b64);

  auto public_key = oracle::subject_public_key_info(pair.public_key);
  ASSERT_NE(public_key, nullptr);
  EXPECT_TRUE(verifies(public_key.get(), message, signature));
  EXPECT_FALSE(verifies(public_key.get(), message + "&x=1", signature));

  auto private_key = oracle::private_key_info(pair.private_key);
  EXPECT_EQ(signature, textbook_signature(private_key.get(), message));
  // Same key as PKCS#1 PEM: the same (deterministic) signature.
  EXPECT_EQ(eco_furnace::sign_eco_params(params, private_pem(private_key.get())), signature_b64);
  // Members the text leaves out do not change the signature.
  Json with_extras = params;
  with_extras["Sign"] = "old";
  with_extras["Note"] = nullptr;
  EXPECT_EQ(eco_furnace::sign_eco_params(with_extras, pair.private_key), signature_b64);
}

TEST(SignEcoParams, CrtValuesThatDoNotFitStillGiveMToTheD) {
  // A pasted key whose dp is wrong: the signature must still be m^d mod n, not a CRT result.
  auto key = oracle::make_key(512, 512, 2);
  const Json params = order_page_params();
  const std::string signature = oracle::unbase64(eco_furnace::sign_eco_params(params, private_pem(key.get())));
  EXPECT_EQ(signature, textbook_signature(key.get(), eco_furnace::build_eco_sign_message(params)));
}

TEST(SignEcoParams, ModulusLengthLimit) {
  const Json params = order_page_params();
  // 488 bits: 61 bytes leave 7 bytes of padding, one short of the minimum.
  auto short_key = oracle::make_key(244, 244);
  ASSERT_EQ(BN_num_bits(oracle::param(short_key.get(), OSSL_PKEY_PARAM_RSA_N).get()), 488);
  EXPECT_EQ(eco_error_of([&] { eco_furnace::sign_eco_params(params, private_pem(short_key.get())); }),
            eco_furnace::RSA_KEY_TOO_SHORT_MESSAGE);

  // 489 bits: exactly 8 bytes of padding.
  auto key = oracle::make_key(245, 244);
  ASSERT_EQ(BN_num_bits(oracle::param(key.get(), OSSL_PKEY_PARAM_RSA_N).get()), 489);
  const std::string message = eco_furnace::build_eco_sign_message(params);
  const std::string signature = oracle::unbase64(eco_furnace::sign_eco_params(params, private_pem(key.get())));
  ASSERT_EQ(signature.size(), 62u);
  EXPECT_EQ(recovered_block(key.get(), signature),
            "\x00\x01"s + std::string(8, '\xff') + "\x00"s + SHA256_DIGEST_INFO_PREFIX + common::sha256(message));
  EXPECT_TRUE(verifies(key.get(), message, signature));
}

TEST(SignEcoParams, UnusableKeysFailWithTheKeyMessage) {
  const Json params = order_page_params();
  // An even modulus reads as a key but OpenSSL cannot compute with it.
  auto key = oracle::make_key(512, 512);
  const std::string n = oracle::bytes_of(oracle::param(key.get(), OSSL_PKEY_PARAM_RSA_N).get());
  std::string even_n = n;
  even_n.back() = static_cast<char>(even_n.back() & 0xFE);
  const std::string even_modulus = oracle::base64_of(oracle::der_seq(
      {oracle::der_uint(""), oracle::der_uint(even_n), oracle::der_uint("\x01\x00\x01"s),
       oracle::der_uint(oracle::bytes_of(oracle::param(key.get(), OSSL_PKEY_PARAM_RSA_D).get()))}));
  for (const std::string& text : {"not a key"s, ""s, even_modulus}) {
    EXPECT_EQ(eco_error_of([&] { eco_furnace::sign_eco_params(params, text); }), eco_furnace::RSA_KEY_FORMAT_MESSAGE)
        << text;
  }
}

TEST(BuildOpenapiRequest, SignedBodyHeadersAndUrl) {
  const auto& pair = key_pair();
  const Json business = common::parse_json(R"({"PageIndex":1,"Timestamp":"stale","Remark":null,"Name":""})");
  auto request = eco_furnace::build_openapi_request("https://openapi.example", "//Api/open/order/SellerOrderList",
                                                    business, "PID-1", pair.private_key, 1717171717);
  EXPECT_EQ(request.url, "https://openapi.example/Api/open/order/SellerOrderList");
  EXPECT_EQ(request.headers, (eco_furnace::HttpHeaders{{"Content-Type", "application/json"},
                                                       {"Accept", "application/json"},
                                                       {"language", "2"},
                                                       {"User-Agent", "quenlo/1.0"}}));
  // Business order kept, Timestamp overwritten in its place, left-out values still sent.
  std::vector<std::string> keys;
  for (auto it = request.body.begin(); it != request.body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"PageIndex", "Timestamp", "Remark", "Name", "PartnerId", "Sign"}));
  EXPECT_EQ(request.body["Timestamp"], "1717171717");
  EXPECT_EQ(request.body["PartnerId"], "PID-1");
  EXPECT_TRUE(request.body["Remark"].is_null());
  EXPECT_EQ(business["Timestamp"], "stale");

  const std::string message = eco_furnace::build_eco_sign_message(request.body);
  EXPECT_EQ(message, "PageIndex=1&PartnerId=PID-1&Timestamp=1717171717");
  auto public_key = oracle::subject_public_key_info(pair.public_key);
  EXPECT_TRUE(verifies(public_key.get(), message, oracle::unbase64(request.body["Sign"].get<std::string>())));

  auto now = eco_furnace::build_openapi_request("https://openapi.example", "Api/x", nullptr, "PID-1", pair.private_key);
  EXPECT_EQ(now.url, "https://openapi.example/Api/x");
  EXPECT_GT(std::stoll(now.body["Timestamp"].get<std::string>()), 1717171717);
}

TEST(BuildOpenapiRequest, MissingCredentialsStopTheCallBeforeSigning) {
  const auto& pair = key_pair();
  auto build = [](std::string_view partner, std::string_view key) {
    return eco_error_of([&] { eco_furnace::build_openapi_request("https://o.example", "/Api/x", nullptr, partner, key, 1); });
  };
  EXPECT_EQ(build("", pair.private_key), eco_furnace::PARTNER_ID_MISSING_MESSAGE);
  EXPECT_EQ(build("", ""), eco_furnace::PARTNER_ID_MISSING_MESSAGE);
  EXPECT_EQ(build("PID", ""), eco_furnace::PRIVATE_KEY_MISSING_MESSAGE);
  EXPECT_EQ(build("PID", " \r\n\u3000"), eco_furnace::PRIVATE_KEY_MISSING_MESSAGE);
  // A key that cannot be read: the message never quotes it.
  EXPECT_EQ(build("PID", "MIIEsecret-key-text"), eco_furnace::RSA_KEY_FORMAT_MESSAGE);
}

TEST(OpenapiResultCodes, SuccessCodesAndRefusalMessages) {
  for (const char* code : {"", "0", "200"}) EXPECT_TRUE(eco_furnace::openapi_result_code_ok(code)) << code;
  for (const char* code : {"00", "200.0", "2 00", "5004"}) EXPECT_FALSE(eco_furnace::openapi_result_code_ok(code)) << code;

  EXPECT_EQ(eco_furnace::openapi_result_error_message("5004", ""),
            "ECO 开放平台验签失败：本地私钥与 ECO 上保存的公钥不匹配，或私钥格式有误（5004: 错误码 5004）");
  EXPECT_EQ(eco_furnace::openapi_result_error_message("4004", "ip 1.2.3.4"),
            "当前公网 IP 不在 ECO 开放平台白名单中，请关闭白名单或联系平台添加IP（4004: ip 1.2.3.4）");
  EXPECT_EQ(eco_furnace::openapi_result_error_message("4001", "参数错误"), "ECO 开放平台返回异常 (4001): 参数错误");
  EXPECT_EQ(eco_furnace::_OPENAPI_ERROR_HINTS.size(), 10u);
}

}  // namespace
