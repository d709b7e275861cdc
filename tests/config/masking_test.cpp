#include "ledger_backend/config/masking.h"

#include <string>

#include <gtest/gtest.h>

#include "ledger_backend/config/base_url.h"
#include "ledger_backend/config/secrets.h"

using common::Json;

namespace {

const std::string BULLETS = "\u2022\u2022\u2022\u2022";

TEST(MaskSecret, ShowsAtMostTheLastFourCharacters) {
  struct Row {
    Json value;
    std::string expected;
  } rows[] = {
      {"", ""},
      {nullptr, ""},
      {"a", BULLETS},
      {"12345678", BULLETS},
      {"123456789", BULLETS + "6789"},
      {"一二三四五六七八九十甲乙", BULLETS + "九十甲乙"},
      {"一二三四五六七八", BULLETS},
      {12345678901LL, BULLETS},  // set but not text: nothing of it is shown
  };
  for (const auto& row : rows) {
    EXPECT_EQ(config::_mask_secret(row.value), row.expected) << row.value.dump();
  }
}

TEST(MaskSecrets, DefaultsGiveTheEmptyView) {
  Json doc = config::_default_secrets();
  const std::string device = doc["eco"]["device_id"];
  Json expected = {
      {"cs_contract",
       {{"base_url", std::string(config::CS_CONTRACT_BASE_URL)},
        {"username", ""},
        {"has_password", false},
        {"has_token", false},
        {"token_preview", ""},
        {"has_refresh_token", false},
        {"user_info", nullptr},
        {"updated_at", nullptr}}},
      {"eco",
       {{"partner_id", ""},
        {"has_rsa_private_key", false},
        {"rsa_public_key", ""},
        {"openapi_base_url", std::string(config::ECO_OPENAPI_BASE_URL)},
        {"has_token", false},
        {"token_preview", ""},
        {"has_refresh_token", false},
        {"device_id", device},
        {"eco_uid", ""},
        {"nickname", ""},
        {"auth_mode", "none"},
        {"updated_at", nullptr}}},
  };
  Json view = config::mask_secrets(doc);
  EXPECT_EQ(common::dump_json(view), common::dump_json(expected));  // order included
}

TEST(MaskSecrets, NeverCarriesSecretsAndPassesOnlyKnownFields) {
  Json doc = {
      {"cs_contract",
       {{"base_url", ""},
        {"username", "trader"},
        {"password", "pw-SECRET"},
        {"token", "cs-token-SECRET-wxyz"},
        {"refresh_token", "cs-refresh-SECRET"},
        {"user_info", {{"id", 1}}},
        {"updated_at", "2026-01-02 03:04:05"},
        {"unknown", "shown-nowhere"}}},
      {"eco",
       {{"partner_id", "p-9"},
        {"rsa_private_key", "PRIVATE-SECRET"},
        {"rsa_public_key", "PUBLIC"},
        {"token", "eco-token-SECRET-1234"},
        {"refresh_token", "eco-refresh-SECRET"},
        {"nickname", "炉子"}}},
  };
  const Json before = doc;
  Json view = config::mask_secrets(doc);
  EXPECT_EQ(doc, before);
  const std::string text = common::dump_json(view);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("shown-nowhere"), std::string::npos) << text;

  const Json& cs = view["cs_contract"];
  EXPECT_EQ(cs["base_url"], std::string(config::CS_CONTRACT_BASE_URL));  // empty stored value
  EXPECT_EQ(cs["username"], "trader");
  EXPECT_EQ(cs["has_password"], true);
  EXPECT_EQ(cs["token_preview"], BULLETS + "wxyz");
  EXPECT_EQ(cs["has_refresh_token"], true);
  EXPECT_EQ(cs["user_info"], Json({{"id", 1}}));
  EXPECT_EQ(cs["updated_at"], "2026-01-02 03:04:05");
  EXPECT_EQ(cs.size(), 8u);

  const Json& eco = view["eco"];
  EXPECT_EQ(eco["partner_id"], "p-9");
  EXPECT_EQ(eco["has_rsa_private_key"], true);
  EXPECT_EQ(eco["rsa_public_key"], "PUBLIC");
  EXPECT_EQ(eco["token_preview"], BULLETS + "1234");
  EXPECT_EQ(eco["auth_mode"], "openapi");
  EXPECT_EQ(eco["device_id"], "");
  EXPECT_EQ(eco["nickname"], "炉子");
  EXPECT_EQ(eco["updated_at"], nullptr);
  EXPECT_EQ(eco.size(), 12u);
}

TEST(MaskSecrets, AuthModeAndMissingSections) {
  struct Row {
    Json eco;
    const char* mode;
  } rows[] = {
      {{{"partner_id", "p"}, {"token", "t"}}, "openapi"},
      {{{"partner_id", ""}, {"token", "t"}}, "token"},
      {{{"partner_id", ""}, {"token", ""}}, "none"},
      {Json::array(), "none"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(config::mask_secrets({{"eco", row.eco}})["eco"]["auth_mode"], row.mode) << row.eco.dump();
  }
  Json view = config::mask_secrets({{"cs_contract", {{"token", "x"}}}});
  EXPECT_EQ(view["eco"]["openapi_base_url"], std::string(config::ECO_OPENAPI_BASE_URL));
  EXPECT_EQ(view["eco"]["device_id"], "");
  EXPECT_EQ(view["eco"]["auth_mode"], "none");
  EXPECT_EQ(view["cs_contract"]["token_preview"], BULLETS);
}

}  // namespace
