#include "ledger_backend/config/protection.h"

#include <cctype>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/env_guard.h"
#include "ledger_backend/common/errors.h"

using config_test::EnvGuard;
using config_test::KEY_HEX_A;

namespace {

const char* const MANAGED_REFUSAL =
    "受管模式下系统安全加密主密钥不可用，已拒绝读写或迁移凭据并原样保留磁盘 secrets.json；"
    "请检查系统安全加密状态后重启";

std::string spaced_pairs(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ' ';
    out += hex.substr(i, 2);
  }
  return out;
}

std::string mixed_case(std::string hex) {
  for (std::size_t i = 0; i < hex.size(); i += 3) hex[i] = static_cast<char>(std::toupper(hex[i]));
  return hex;
}

TEST(MasterKey, ParsesHexWithBlanksBetweenPairs) {
  const std::string expected = [] {
    std::string k;
    for (int i = 0; i < 32; ++i) k.push_back(static_cast<char>(i));
    return k;
  }();
  for (const std::string& text :
       {KEY_HEX_A, mixed_case(KEY_HEX_A), spaced_pairs(KEY_HEX_A), "  " + KEY_HEX_A + "\t\n"}) {
    EnvGuard env;
    env.set("VESKA_SECRETS_KEY", text);
    auto key = config::_parse_master_key();
    ASSERT_TRUE(key.has_value()) << text;
    EXPECT_EQ(*key, expected) << text;
  }
}

TEST(MasterKey, RefusesMalformedKeys) {
  struct Row {
    std::string text;
    const char* message;
  } rows[] = {
      {KEY_HEX_A.substr(0, 62), "VESKA_SECRETS_KEY 长度必须为 32 字节"},
      {KEY_HEX_A + "00", "VESKA_SECRETS_KEY 长度必须为 32 字节"},
      {KEY_HEX_A.substr(0, 63), "VESKA_SECRETS_KEY 格式无效"},
      {"0x" + KEY_HEX_A.substr(2), "VESKA_SECRETS_KEY 格式无效"},
      {KEY_HEX_A.substr(0, 62) + "zz", "VESKA_SECRETS_KEY 格式无效"},
      {"0 0" + KEY_HEX_A.substr(2), "VESKA_SECRETS_KEY 格式无效"},  // blank inside a pair
  };
  for (const auto& row : rows) {
    EnvGuard env;
    env.set("VESKA_SECRETS_KEY", row.text);
    try {
      config::_parse_master_key();
      ADD_FAILURE() << "accepted " << row.text;
    } catch (const common::ValueError& e) {
      EXPECT_STREQ(e.what(), row.message) << row.text;
    }
  }
}

TEST(ProtectionMode, DecidedFromTheEnvironment) {
  struct Row {
    const char* name;
    std::optional<std::string> managed, key, unavailable, dpapi;
    const char* mode;   // expected mode, or nullptr when it must fail
    const char* error;  // expected message when it fails
  } rows[] = {
      {"nothing set", {}, {}, {}, {}, "none", nullptr},
      {"blank key", {}, "   ", {}, {}, "none", nullptr},
      {"dpapi switch does nothing here", {}, {}, {}, "1", "none", nullptr},
      {"unavailable ignored when unmanaged", {}, {}, "gone", {}, "none", nullptr},
      {"valid key", {}, KEY_HEX_A, {}, {}, "key", nullptr},
      {"invalid key still selects key mode", {}, "nonsense", {}, {}, "key", nullptr},
      {"managed with key", " 1 ", KEY_HEX_A, {}, {}, "key", nullptr},
      {"managed switch must be exactly 1", "true", {}, {}, {}, "none", nullptr},
      {"managed switch 01", "01", {}, {}, {}, "none", nullptr},
      {"managed without key", "1", {}, {}, {}, nullptr, MANAGED_REFUSAL},
      {"managed with blank key", "1", "  ", {}, {}, nullptr, MANAGED_REFUSAL},
      {"managed, unavailable checked first", "1", KEY_HEX_A, "  钥匙串已锁定  ", {}, nullptr, "钥匙串已锁定"},
      {"managed, bad key", "1", "xyz", {}, {}, nullptr, "VESKA_SECRETS_KEY 格式无效"},
      {"managed, short key", "1", "abcd", {}, {}, nullptr, "VESKA_SECRETS_KEY 长度必须为 32 字节"},
  };
  for (const auto& row : rows) {
    EnvGuard env;
    env.clear_protection();
    if (row.managed) env.set("VESKA_MANAGED_SECRETS", *row.managed);
    if (row.key) env.set("VESKA_SECRETS_KEY", *row.key);
    if (row.unavailable) env.set("VESKA_SECRETS_UNAVAILABLE", *row.unavailable);
    if (row.dpapi) env.set("QUENLO_DPAPI_SECRETS", *row.dpapi);
    if (row.mode) {
      EXPECT_EQ(config::_active_secret_protection_mode(), row.mode) << row.name;
    } else {
      try {
        config::_active_secret_protection_mode();
        ADD_FAILURE() << row.name << ": no error";
      } catch (const common::ValueError& e) {
        EXPECT_STREQ(e.what(), row.error) << row.name;
      }
    }
  }
}

TEST(ProtectionMode, ReadAgainOnEveryCall) {
  EnvGuard env;
  env.clear_protection();
  EXPECT_EQ(config::_active_secret_protection_mode(), "none");
  env.set("VESKA_SECRETS_KEY", KEY_HEX_A);
  EXPECT_EQ(config::_active_secret_protection_mode(), "key");
  EXPECT_TRUE(config::_parse_master_key().has_value());
}

}  // namespace
