#include "ledger_backend/config/secrets.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_test_util.h"
#include "config/env_guard.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/config/base_url.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using common::Json;
using config_test::EnvGuard;
using config_test::KEY_HEX_A;
using test_support::read_file;
using test_support::write_file;

namespace {

using config_test::mode_of;

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

bool is_device_id(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() != 32 || s[12] != '4') return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

using config_test::error_of;

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.clear_protection(); }
  void use_key() { env_.set("VESKA_SECRETS_KEY", KEY_HEX_A); }
  std::string path() const { return dir_.file("secrets.json"); }

  EnvGuard env_;
  test_support::TempDir dir_;
};

TEST_F(SecretsTest, MissingFileGivesFreshDefaultsAndWritesNothing) {
  use_key();
  Json a = config::load_secrets(path());
  Json b = config::load_secrets(path());
  EXPECT_TRUE(entries(dir_.path()).empty());
  ASSERT_TRUE(is_device_id(a["eco"]["device_id"])) << a.dump();
  EXPECT_NE(a["eco"]["device_id"], b["eco"]["device_id"]);

  a["eco"].erase("device_id");
  Json expected = Json::parse(R"({
    "cs_contract": {"base_url": "", "username": "", "password": "", "token": "", "refresh_token": "",
                    "user_info": null, "updated_at": null},
    "eco": {"partner_id": "", "rsa_private_key": "", "rsa_public_key": "", "openapi_base_url": "",
            "token": "", "refresh_token": "", "eco_uid": "", "nickname": "", "updated_at": null}})");
  expected["cs_contract"]["base_url"] = std::string(config::CS_CONTRACT_BASE_URL);
  expected["eco"]["openapi_base_url"] = std::string(config::ECO_OPENAPI_BASE_URL);
  EXPECT_EQ(common::dump_json(a), common::dump_json(expected));
}

TEST_F(SecretsTest, SaveWritesTheExactFileForm) {
  Json doc = config::_default_secrets();
  doc["cs_contract"]["username"] = "trader";
  doc["cs_contract"]["password"] = "pw";
  doc["cs_contract"]["user_info"] = Json{{"id", 7}};
  doc["eco"]["device_id"] = "0123456789abcdef0123456789abcdef";
  doc["eco"]["nickname"] = "炉子大师";
  const Json& returned = config::save_secrets(doc, path());
  EXPECT_EQ(&returned, &doc);
  const std::string expected = std::string(R"({
  "cs_contract": {
    "base_url": ")") + std::string(config::CS_CONTRACT_BASE_URL) + R"(",
    "username": "trader",
    "password": "pw",
    "token": "",
    "refresh_token": "",
    "user_info": {
      "id": 7
    },
    "updated_at": null
  },
  "eco": {
    "partner_id": "",
    "rsa_private_key": "",
    "rsa_public_key": "",
    "openapi_base_url": ")" + std::string(config::ECO_OPENAPI_BASE_URL) + R"(",
    "token": "",
    "refresh_token": "",
    "device_id": "0123456789abcdef0123456789abcdef",
    "eco_uid": "",
    "nickname": "炉子大师",
    "updated_at": null
  }
})";
  EXPECT_EQ(read_file(path()), expected);
  EXPECT_EQ(mode_of(path()), 0600u);
  EXPECT_EQ(entries(dir_.path()), std::set<std::string>{"secrets.json"});
}

TEST_F(SecretsTest, MergesSectionsOverDefaults) {
  write_file(path(), R"({"extra_top": 1,
    "cs_contract": {"custom": [1, 2], "username": "u", "password": "p"},
    "eco": null})");
  Json doc = config::load_secrets(path());
  EXPECT_FALSE(doc.contains("extra_top"));
  EXPECT_EQ(doc["cs_contract"]["username"], "u");
  EXPECT_EQ(doc["cs_contract"]["password"], "p");
  std::vector<std::string> keys;
  for (auto& [k, v] : doc["cs_contract"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"base_url", "username", "password", "token", "refresh_token",
                                            "user_info", "updated_at", "custom"}));
  EXPECT_EQ(doc["eco"]["openapi_base_url"], std::string(config::ECO_OPENAPI_BASE_URL));
  EXPECT_TRUE(is_device_id(doc["eco"]["device_id"]));

  config::save_secrets(doc, path());
  Json stored = common::parse_json(read_file(path()));
  EXPECT_FALSE(stored.contains("extra_top"));
  EXPECT_EQ(stored["cs_contract"]["custom"], Json::parse("[1, 2]"));

  write_file(path(), R"({"eco": [1], "cs_contract": {"token": "t"}})");
  doc = config::load_secrets(path());
  EXPECT_EQ(doc["cs_contract"]["token"], "t");
  EXPECT_EQ(doc["eco"]["token"], "");
}

TEST_F(SecretsTest, EcoTokenHoldingAnObjectLoadsEmpty) {
  struct Row {
    const char* name;
    Json token;
    Json expected;
  } rows[] = {
      {"object text after blanks", "  {\"a\": 1}", ""},
      {"object", Json{{"a", 1}}, ""},
      {"empty object is kept", Json::object(), Json::object()},
      {"ordinary token", "abc{", "abc{"},
      {"list", Json::array({"{"}), Json::array({"{"})},
      {"null", nullptr, nullptr},
  };
  for (const auto& row : rows) {
    Json file = {{"cs_contract", {{"token", "  {x"}}}, {"eco", {{"token", row.token}, {"refresh_token", "{y"}}}};
    write_file(path(), common::dump_json(file));
    Json doc = config::load_secrets(path());
    EXPECT_EQ(doc["eco"]["token"], row.expected) << row.name;
    EXPECT_EQ(doc["cs_contract"]["token"], "  {x") << row.name;
    EXPECT_EQ(doc["eco"]["refresh_token"], "{y") << row.name;
  }
}

TEST_F(SecretsTest, PlainFileStaysPlainWithoutAMode) {
  const std::string content = R"({"cs_contract": {"password": "plain-pw"}})";
  write_file(path(), content);
  Json doc = config::load_secrets(path());
  EXPECT_EQ(doc["cs_contract"]["password"], "plain-pw");
  EXPECT_EQ(read_file(path()), content);
}

TEST_F(SecretsTest, FirstLoadUnderKeyModeSealsPlainValues) {
  write_file(path(), R"({"cs_contract": {"password": "plain-pw", "username": "u"}, "eco": {"token": ""}})");
  use_key();
  Json doc = config::load_secrets(path());
  EXPECT_EQ(doc["cs_contract"]["password"], "plain-pw");

  Json stored = common::parse_json(read_file(path()));
  const std::string sealed = stored["cs_contract"]["password"].get<std::string>();
  EXPECT_EQ(sealed.rfind("enc:v1:", 0), 0u);
  EXPECT_EQ(read_file(path()).find("plain-pw"), std::string::npos);
  EXPECT_EQ(stored["cs_contract"]["username"], "u");
  EXPECT_EQ(stored["cs_contract"]["token"], "");
  EXPECT_EQ(stored["eco"]["token"], "");
  EXPECT_EQ(stored["eco"]["device_id"], doc["eco"]["device_id"]);
  EXPECT_EQ(mode_of(path()), 0600u);

  // Now every sensitive value is sealed or empty: loading again writes nothing.
  const std::string after = read_file(path());
  EXPECT_EQ(config::load_secrets(path()), doc);
  EXPECT_EQ(read_file(path()), after);
}

TEST_F(SecretsTest, EmptyObjectIsNeverRewritten) {
  write_file(path(), "{}");
  use_key();
  Json doc = config::load_secrets(path());
  EXPECT_TRUE(is_device_id(doc["eco"]["device_id"]));
  EXPECT_EQ(read_file(path()), "{}");
}

TEST_F(SecretsTest, SaveUnderKeyModeSealsTheCopyOnly) {
  use_key();
  Json doc = config::_default_secrets();
  doc["cs_contract"]["password"] = "密码";
  doc["cs_contract"]["token"] = "enc:v1:typed-by-the-user";
  doc["eco"]["rsa_private_key"] = "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----";
  doc["eco"]["refresh_token"] = 12345;  // not text: stored as it is
  doc["eco"]["partner_id"] = "p-1";
  const Json before = doc;
  config::save_secrets(doc, path());
  EXPECT_EQ(doc, before);

  Json stored = common::parse_json(read_file(path()));
  for (const auto& [section, field] : std::vector<std::pair<const char*, const char*>>{
           {"cs_contract", "password"}, {"cs_contract", "token"}, {"eco", "rsa_private_key"}}) {
    EXPECT_EQ(stored[section][field].get<std::string>().rfind("enc:v1:", 0), 0u) << field;
  }
  EXPECT_EQ(stored["cs_contract"]["refresh_token"], "");
  EXPECT_EQ(stored["eco"]["refresh_token"], 12345);
  EXPECT_EQ(stored["eco"]["partner_id"], "p-1");

  // A sealed value unseals to itself, including a plain text that looked sealed.
  EXPECT_EQ(config::load_secrets(path()), doc);
  std::string first = read_file(path());
  config::save_secrets(doc, path());
  EXPECT_NE(read_file(path()), first);  // fresh nonces
}

TEST_F(SecretsTest, DocumentWithoutEcoSectionSavesWithoutIt) {
  use_key();
  Json doc = {{"cs_contract", {{"password", "x"}}}};
  config::save_secrets(doc, path());
  Json stored = common::parse_json(read_file(path()));
  EXPECT_FALSE(stored.contains("eco"));
  EXPECT_EQ(config::load_secrets(path())["eco"]["openapi_base_url"], std::string(config::ECO_OPENAPI_BASE_URL));
}

TEST_F(SecretsTest, FileErrorsAndTargets) {
  // A target without extension, in directories that do not exist yet.
  const std::string bare = dir_.file("a/b/creds");
  config::save_secrets(config::_default_secrets(), bare);
  EXPECT_EQ(entries(dir_.path() / "a" / "b"), std::set<std::string>{"creds"});

  // An existing 0644 file is left owner-only.
  write_file(path(), "{}");
  ::chmod(path().c_str(), 0644);
  config::save_secrets(config::_default_secrets(), path());
  EXPECT_EQ(mode_of(path()), 0600u);

  // A directory at the path.
  fs::create_directory(dir_.path() / "isdir");
  EXPECT_THROW(config::load_secrets(dir_.file("isdir")), std::system_error);
  EXPECT_THROW(config::save_secrets(config::_default_secrets(), dir_.file("isdir")), std::system_error);
  EXPECT_TRUE(fs::is_directory(dir_.path() / "isdir"));
  EXPECT_EQ(entries(dir_.path()), (std::set<std::string>{"a", "isdir", "secrets.json"}));
}

TEST_F(SecretsTest, EverySaveReusesOneTemporaryCopyThatNeverOutlivesIt) {
  Json doc = config::_default_secrets();
  doc["cs_contract"]["password"] = "new-pw";
  const std::string temp = path() + ".tmp";

  // A copy left by a save that was cut short, wider than owner-only: emptied, reused, renamed.
  write_file(temp, std::string(4096, 'x'));
  ::chmod(temp.c_str(), 0644);
  config::save_secrets(doc, path());
  EXPECT_EQ(entries(dir_.path()), std::set<std::string>{"secrets.json"});
  EXPECT_EQ(config::load_secrets(path()), doc);
  EXPECT_EQ(mode_of(path()), 0600u);
  const std::string saved = read_file(path());

  // What sits at the temporary name and is no plain file of its own is refused before anything
  // is truncated or written: a link, a second name of another file, a FIFO (which must not block).
  write_file(dir_.file("victim"), "victim");
  fs::create_symlink(dir_.file("victim"), temp);
  EXPECT_THROW(config::save_secrets(doc, path()), std::system_error);
  fs::remove(temp);
  fs::create_hard_link(dir_.file("victim"), temp);
  EXPECT_THROW(config::save_secrets(doc, path()), std::system_error);
  fs::remove(temp);
  ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
  EXPECT_THROW(config::save_secrets(doc, path()), std::system_error);
  fs::remove(temp);
  EXPECT_EQ(read_file(dir_.file("victim")), "victim");
  EXPECT_EQ(read_file(path()), saved);
}

TEST_F(SecretsTest, StaleCopiesAreRemovedAtStart) {
  config::save_secrets(config::_default_secrets(), path());
  const std::string saved = read_file(path());
  for (const char* name : {"secrets.json.tmp", "secrets.0123456789abcdef.tmp", "secrets.0123456789ABCDEF.tmp",
                           "secrets.0123.tmp", "other.0123456789abcdef.tmp", "secrets.json.bak"}) {
    write_file(dir_.file(name), "{\"cs_contract\": {\"password\": \"pw\"}}");
  }
  config::remove_stale_secret_copies(path());
  EXPECT_EQ(entries(dir_.path()), (std::set<std::string>{"secrets.json", "secrets.0123456789ABCDEF.tmp",
                                                         "secrets.0123.tmp", "other.0123456789abcdef.tmp",
                                                         "secrets.json.bak"}));
  EXPECT_EQ(read_file(path()), saved);
  // A directory that does not exist is nothing to clean.
  EXPECT_NO_THROW(config::remove_stale_secret_copies(dir_.file("missing/secrets.json")));
}

TEST_F(SecretsTest, MalformedFileErrorQuotesNothingOfIt) {
  const std::string secret = "sk-VerySecretToken123";
  for (const std::string& content :
       {"{\"cs_contract\": {\"token\": \"" + secret + "\"", "\xEF\xBB\xBF{\"token\": \"" + secret + "\"}",
        "{\"token\": \"" + secret + "\xff\"}", secret}) {
    write_file(path(), content);
    try {
      config::load_secrets(path());
      ADD_FAILURE() << "loaded a malformed file";
    } catch (const common::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).find("VerySecret"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(path()), content);
  }
  write_file(path(), "[1, 2]");
  try {
    config::load_secrets(path());
    ADD_FAILURE() << "loaded a list";
  } catch (const common::ValueError&) {
    ADD_FAILURE() << "a top level that is not an object is an internal error";
  } catch (const std::runtime_error&) {
  }
}

TEST_F(SecretsTest, RefusalsLeaveTheFileAsItWas) {
  use_key();
  Json doc = config::_default_secrets();
  doc["cs_contract"]["password"] = "pw";
  config::save_secrets(doc, path());
  const std::string sealed = read_file(path());

  // Another key cannot open it, and nothing is written.
  env_.set("VESKA_SECRETS_KEY", config_test::KEY_HEX_B);
  EXPECT_EQ(error_of([&] { config::load_secrets(path()); }),
            "无法解密 secrets.json 中的本地凭据（密钥不匹配或密文已被篡改）");
  // No key at all.
  env_.unset("VESKA_SECRETS_KEY");
  EXPECT_EQ(error_of([&] { config::load_secrets(path()); }), "缺少主加密密钥，无法解密 secrets.json 中的本地凭据");
  // Managed mode without its key refuses load and save before touching the disk.
  env_.set("VESKA_MANAGED_SECRETS", "1");
  EXPECT_NE(error_of([&] { config::load_secrets(path()); }), "<no error>");
  EXPECT_NE(error_of([&] { config::save_secrets(doc, path()); }), "<no error>");
  env_.set("VESKA_SECRETS_KEY", "abc");
  EXPECT_EQ(error_of([&] { config::save_secrets(doc, path()); }), "VESKA_SECRETS_KEY 格式无效");
  EXPECT_EQ(read_file(path()), sealed);
  EXPECT_EQ(entries(dir_.path()), std::set<std::string>{"secrets.json"});
}

TEST_F(SecretsTest, ConcurrentSavesNeverMix) {
  use_key();
  std::vector<Json> docs;
  for (int i = 0; i < 8; ++i) {
    Json d = config::_default_secrets();
    d["cs_contract"]["username"] = "user" + std::to_string(i);
    d["cs_contract"]["password"] = std::string(1000 + i, static_cast<char>('a' + i));
    docs.push_back(d);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 5; ++n) config::save_secrets(docs[t], path());
    });
  }
  for (auto& th : threads) th.join();
  Json loaded = config::load_secrets(path());
  bool matches_one = false;
  for (const auto& d : docs) matches_one = matches_one || loaded == d;
  EXPECT_TRUE(matches_one);
  EXPECT_EQ(entries(dir_.path()), std::set<std::string>{"secrets.json"});
}

TEST_F(SecretsTest, UpdatesInOneProcessNeverUndoEachOther) {
  use_key();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 5; ++n) {
        config::update_secrets(path(), [&](Json& doc) { doc["eco"]["field" + std::to_string(t)] = n; });
      }
    });
  }
  for (auto& th : threads) th.join();
  Json loaded = config::load_secrets(path());
  for (int t = 0; t < 8; ++t) EXPECT_EQ(loaded["eco"]["field" + std::to_string(t)], 4) << t;

  // A change that throws writes nothing; the file stays sealed as before.
  config::update_secrets(path(), [](Json& doc) { doc["cs_contract"]["password"] = "kept-pw"; });
  const std::string before = read_file(path());
  EXPECT_EQ(before.find("kept-pw"), std::string::npos);
  EXPECT_THROW(config::update_secrets(path(),
                                      [](Json& doc) {
                                        doc["cs_contract"]["password"] = "lost-pw";
                                        throw common::ValueError("refused");
                                      }),
               common::ValueError);
  EXPECT_EQ(read_file(path()), before);
  EXPECT_EQ(config::load_secrets(path())["cs_contract"]["password"], "kept-pw");
}

}  // namespace
