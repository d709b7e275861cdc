#include "ledger_backend/recipe_engine/url_check.h"

#include <gtest/gtest.h>

#include <regex>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/recipe_engine/mirrors.h"

namespace recipe_engine {
namespace {

std::string refusal(const std::string& url) {
  try {
    validate_recipe_meta_url(url);
  } catch (const common::ValueError& e) {
    return e.what();
  }
  return "accepted";
}

TEST(ValidateRecipeMetaUrl, AcceptsOnlyBuiltInUrls) {
  for (std::string_view builtin : DEFAULT_PRICE_URLS) {
    const std::string url(builtin);
    EXPECT_EQ(validate_recipe_meta_url(url), url);
    EXPECT_EQ(validate_recipe_meta_url(" \n" + url + "\u3000\r\n"), url);
  }
}

TEST(ValidateRecipeMetaUrl, RefusalsInCheckOrder) {
  const std::string builtin(DEFAULT_PRICE_URLS[0]);
  const std::string host(ALLOWED_RECIPE_META_HOSTS[0]);
  const std::string path = builtin.substr(builtin.find(host) + host.size());
  std::string upper_host = host;
  for (char& c : upper_host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "元数据 URL 不能为空"},
      {" \t\u00a0", "元数据 URL 不能为空"},
      {"http://" + host + path, "元数据接口必须使用 https://"},
      {host + path, "元数据接口必须使用 https://"},
      {"https:///static/latest.json", "元数据接口必须使用 https://"},
      {"http://Evil.Example.com/x", "元数据接口必须使用 https://"},
      {"https://Evil.Example.com/x", "不允许的元数据域名：evil.example.com"},
      {"https://user@" + host + path, "元数据 URL 不能包含账号或密码"},
      {"https://:secret@" + host + path, "元数据 URL 不能包含账号或密码"},
      {"https://@" + host + path, "仅允许使用内置官方镜像数据源"},
      {"https://" + host + ":8443" + path, "元数据接口仅允许 HTTPS 默认端口 (443)"},
      {"https://" + host + ":https" + path, "元数据 URL 端口无效"},
      {"https://" + host + ":65536" + path, "元数据 URL 端口无效"},
      {"https://" + host + ":443" + path, "仅允许使用内置官方镜像数据源"},
      {"https://" + host + ":" + path, "仅允许使用内置官方镜像数据源"},
      {"HTTPS://" + host + path, "仅允许使用内置官方镜像数据源"},
      {"https://" + upper_host + path, "仅允许使用内置官方镜像数据源"},
      {builtin + "?v=1", "仅允许使用内置官方镜像数据源"},
      {builtin + "#top", "仅允许使用内置官方镜像数据源"},
  };
  for (const auto& [url, message] : rows) EXPECT_EQ(refusal(url), message) << url;
  EXPECT_THROW(validate_recipe_meta_url("https://[" + host + path), common::ValueError);
}

TEST(ValidateRecipeMetaUrl, BuiltInUrlsAgreeWithAllowedHosts) {
  for (std::size_t i = 0; i < DEFAULT_PRICE_URLS.size(); ++i) {
    EXPECT_TRUE(DEFAULT_PRICE_URLS[i].starts_with("https://" + std::string(ALLOWED_RECIPE_META_HOSTS[i]) + "/"));
  }
}

TEST(Now, LocalTimeStampShape) {
  EXPECT_TRUE(std::regex_match(_now(), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
}

}  // namespace
}  // namespace recipe_engine
