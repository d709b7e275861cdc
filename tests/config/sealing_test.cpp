#include "ledger_backend/config/sealing.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "config/config_test_util.h"
#include "ledger_backend/common/crypto.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/config/dpapi.h"

using common::Json;

namespace {

const char* const MSG_FORMAT = "secrets.json 密文格式损坏，无法解密";
const char* const MSG_LENGTH = "secrets.json 密文长度无效，无法解密";
const char* const MSG_TAG = "无法解密 secrets.json 中的本地凭据（密钥不匹配或密文已被篡改）";
const char* const MSG_NO_KEY_SEAL = "缺少主加密密钥，无法加密保存凭据";
const char* const MSG_NO_KEY_OPEN = "缺少主加密密钥，无法解密 secrets.json 中的本地凭据";
const char* const MSG_DPAPI_FORMAT = "secrets.json DPAPI 密文格式损坏";
const char* const MSG_DPAPI_UNSUPPORTED = "当前操作系统不支持 Windows DPAPI 解密";

std::string key_a() {
  std::string k;
  for (int i = 0; i < 32; ++i) k.push_back(static_cast<char>(i));
  return k;
}
std::string key_b() { return std::string(32, '\x5a'); }

// Sealed by an independent implementation of the format with key_a() and the nonce bytes 100..115;
// pins the key-derivation labels and the body layout that every stored value depends on.
const char* const KNOWN_SEALED =
    "enc:v1:ZGVmZ2hpamtsbW5vcHFyc2Ig7rs3axG/4AiF8PbOOEaiG1DE0lwQ7ltdr3B1mQ+6J2LPum+O0iTBnTfEIyvh4118"
    "bc5dnz4t5ZA0dibueg+Jlfw=";
const char* const KNOWN_PLAIN = "密码-secret-0123456789-abcdefghij";

using config_test::error_of;

std::string body_of(const std::string& sealed) {
  std::string body;
  EXPECT_TRUE(common::base64_decode(sealed.substr(7), body));
  return body;
}

TEST(Keystream, MatchesIndependentComputation) {
  // SHA-256 counter blocks over 33 bytes: the second block contributes one byte only.
  std::string out = config::_xor_keystream(std::string(32, '\x11'), std::string(16, '\x22'),
                                           std::string(33, '\0'));
  EXPECT_EQ(common::to_hex(out), "a2f326ac6eb5dfadbdd02b00381a92ff37f6eb805b47c37515763559751e578cd3");
  EXPECT_EQ(config::_xor_keystream("k", "n", ""), "");
}

TEST(SealedValue, OpensAKnownValue) {
  EXPECT_EQ(config::_decrypt_with_key(KNOWN_SEALED, key_a()), KNOWN_PLAIN);
  // The unused low bits of the last Base64 character carry no data.
  std::string loose = KNOWN_SEALED;
  ASSERT_EQ(loose.substr(loose.size() - 2), "w=");
  loose[loose.size() - 2] = 'x';
  EXPECT_EQ(config::_decrypt_with_key(loose, key_a()), KNOWN_PLAIN);
}

TEST(SealedValue, RoundTripsAndHasTheDocumentedLength) {
  for (const std::string& plain :
       {std::string(), std::string(32, 'a'), std::string(33, 'b'), std::string("汉字密码🔑"),
        std::string("enc:v1:looks-sealed")}) {
    std::string sealed = config::_encrypt_with_key(plain, key_a());
    ASSERT_EQ(sealed.rfind("enc:v1:", 0), 0u) << plain;
    EXPECT_EQ(sealed.size(), 7 + 4 * ((48 + plain.size() + 2) / 3)) << plain;
    EXPECT_EQ(body_of(sealed).size(), 48 + plain.size()) << plain;
    EXPECT_EQ(config::_decrypt_with_key(sealed, key_a()), plain) << plain;
    std::string again = config::_encrypt_with_key(plain, key_a());
    EXPECT_NE(again, sealed) << "nonce reused for " << plain;
    EXPECT_EQ(config::_decrypt_with_key(again, key_a()), plain);
  }
}

TEST(SealedValue, RefusesDamagedText) {
  const std::string good = config::_encrypt_with_key("token-value", key_a());
  const std::string b64 = good.substr(7);
  std::string body = body_of(good);
  ASSERT_EQ(b64.back(), '=');  // a 59-byte body: one padding character
  struct Row {
    std::string name, text, message;
  } rows[] = {
      {"nothing after prefix", "enc:v1:", MSG_LENGTH},
      {"47-byte body", "enc:v1:" + common::base64_encode(body.substr(0, 47)), MSG_LENGTH},
      {"line break", "enc:v1:" + b64.substr(0, 8) + "\n" + b64.substr(8), MSG_FORMAT},
      {"blank", "enc:v1:" + b64.substr(0, 8) + " " + b64.substr(8), MSG_FORMAT},
      {"outside alphabet", "enc:v1:" + b64.substr(0, 8) + "-" + b64.substr(9), MSG_FORMAT},
      {"missing padding", "enc:v1:" + b64.substr(0, b64.size() - 1), MSG_FORMAT},
      {"leading padding", "enc:v1:=" + b64, MSG_FORMAT},
      {"after padding", "enc:v1:" + b64 + "AA", MSG_FORMAT},
      {"non-ASCII", "enc:v1:" + b64 + "é", MSG_FORMAT},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(error_of([&] { config::_decrypt_with_key(row.text, key_a()); }), row.message) << row.name;
  }
}

TEST(SealedValue, AnyChangedBitOrOtherKeyFailsTheTag) {
  const std::string good = config::_encrypt_with_key("token-value", key_a());
  const std::string body = body_of(good);
  for (std::size_t at : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{26}, body.size() - 32,
                         body.size() - 1}) {
    std::string damaged = body;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    EXPECT_EQ(error_of([&] { config::_decrypt_with_key("enc:v1:" + common::base64_encode(damaged), key_a()); }),
              MSG_TAG)
        << "byte " << at;
  }
  EXPECT_EQ(error_of([&] { config::_decrypt_with_key(good, key_b()); }), MSG_TAG);
}

TEST(SealField, SealsOnlyNonEmptyTextInAnActiveMode) {
  const std::optional<std::string> key = key_a();
  for (const Json& value : {Json(nullptr), Json(5), Json(""), Json(true), Json::object()}) {
    for (const char* mode : {"key", "dpapi", "none", "other"}) {
      EXPECT_EQ(config::_seal_secret_value(value, mode, std::nullopt), value) << mode << value.dump();
    }
    auto [plain, migrate] = config::_unseal_secret_value(value, key);
    EXPECT_EQ(plain, value);
    EXPECT_FALSE(migrate);
  }
  EXPECT_EQ(config::_seal_secret_value("pw", "none", key), "pw");
  EXPECT_EQ(config::_seal_secret_value("pw", "other", key), "pw");
  EXPECT_EQ(error_of([&] { config::_seal_secret_value("pw", "key", std::nullopt); }), MSG_NO_KEY_SEAL);
  EXPECT_EQ(error_of([&] { config::_seal_secret_value("pw", "dpapi", std::nullopt); }), MSG_DPAPI_UNSUPPORTED);
}

TEST(SealField, EveryPlainTextSurvivesASealAndOpen) {
  // Including texts that look sealed: in memory every value is plain, so they are the user's own.
  const std::optional<std::string> key = key_a();
  for (const char* plain : {"hunter2", "ENC:V1:abc", " enc:v1:abc", "enc:v1:abc", "dpapi:v1:AAAA",
                                   "enc:v1:"}) {
    Json sealed = config::_seal_secret_value(plain, "key", key);
    ASSERT_TRUE(sealed.is_string());
    EXPECT_NE(sealed, plain);
    EXPECT_EQ(sealed.get<std::string>().rfind("enc:v1:", 0), 0u);
    auto [opened, migrate] = config::_unseal_secret_value(sealed, key);
    EXPECT_EQ(opened, plain);
    EXPECT_FALSE(migrate);
  }
}

TEST(OpenField, ClassifiesStoredValues) {
  const std::optional<std::string> key = key_a();
  for (const char* plain : {"hunter2", "ENC:V1:abc", " enc:v1:abc", "Dpapi:v1:x"}) {
    auto [value, migrate] = config::_unseal_secret_value(plain, key);
    EXPECT_EQ(value, plain);
    EXPECT_TRUE(migrate) << plain;
  }
  struct Row {
    const char* name;
    std::string text;
    bool with_key;
    const char* message;
  } rows[] = {
      {"sealed without key", KNOWN_SEALED, false, MSG_NO_KEY_OPEN},
      {"malformed sealed without key", "enc:v1:%%%", false, MSG_NO_KEY_OPEN},
      {"dpapi with valid base64", "dpapi:v1:AAECAw==", true, MSG_DPAPI_UNSUPPORTED},
      {"dpapi alone", "dpapi:v1:", false, MSG_DPAPI_UNSUPPORTED},
      {"dpapi with malformed base64", "dpapi:v1:AAE", true, MSG_DPAPI_FORMAT},
  };
  for (const auto& row : rows) {
    std::optional<std::string> k = row.with_key ? key : std::nullopt;
    EXPECT_EQ(error_of([&] { config::_unseal_secret_value(row.text, k); }), row.message) << row.name;
  }
  EXPECT_EQ(config::_unseal_secret_value(KNOWN_SEALED, key).first, KNOWN_PLAIN);
  EXPECT_EQ(error_of([] { config::_dpapi_crypt("x", false); }), MSG_DPAPI_UNSUPPORTED);
}

}  // namespace
