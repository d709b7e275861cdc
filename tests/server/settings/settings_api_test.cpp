// GET and PUT /api/settings over HTTP: the settings view, credentials stored as text and answered
// masked, and a PUT that checks its whole body before it stores anything.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "ledger_backend/server/handlers/settings/settings_handlers.h"
#include "server/settings/settings_fixture.h"

namespace {

using common::Json;
using records_test::Response;
using records_test::TestServer;
using settings_test::slurp;

// These tests drive GET and PUT /api/settings on a TestServer of their own and compare the HTTP
// answer with what lies behind it: the credentials file at secrets_path() and the rows of the
// ledger database. put() sends its body as raw text, so broken JSON can be sent too, and
// stored_secrets() reads the file again, so a credential is judged as stored and not as the answer
// masks it. Several tests build up state request by request, which makes the order of their steps
// matter. The last test goes past HTTP and calls the path-status helper directly.
Json stored_secrets(const TestServer& server) { return common::parse_json(slurp(server.secrets_path())); }

Response put(const TestServer& server, const std::string& body) { return server.put("/api/settings", body); }

TEST(SettingsApi, GetShowsSettingsMaskedDefaultsPathsAndSnapshotsAndWritesNothing) {
  TestServer server;
  Response r = server.get("/api/settings?ignored=1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  Json view = r.json();
  std::vector<std::string> keys;
  for (const auto& item : view.items()) keys.push_back(item.key());
  // Comparing vectors pins the order of the four sections as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"settings", "secrets", "paths", "integrity"}));
  EXPECT_EQ(view["settings"], Json::parse(R"({"est_sell_fee_rate": 0.025, "default_period": "auto",
                                              "usd_cny_rate": 6.7097})"));
  EXPECT_EQ(view["secrets"]["cs_contract"]["base_url"], "https://api.cscontract.com");
  EXPECT_EQ(view["secrets"]["cs_contract"]["has_password"], false);
  EXPECT_EQ(view["secrets"]["eco"]["auth_mode"], "none");
  EXPECT_EQ(view["paths"], (Json{{"db_path", server.db_path()},
                                 {"secrets_path", server.secrets_path()},
                                 {"excel_path", server.excel_path()}}));
  EXPECT_EQ(view["integrity"]["excel"], (Json{{"path", server.excel_path()}, {"exists", false}}));
  // This is the same object that _protected_path_status gives for std::nullopt in the last test:
  // there is no path at all, as opposed to a path with no file behind it.
  const Json unsupported = {{"path", ""}, {"exists", false}, {"unsupported_platform", true}};
  EXPECT_EQ(view["integrity"]["orvane_exe"], unsupported);
  EXPECT_EQ(view["integrity"]["orvane_materials_db"], unsupported);
  // This has to follow the GET: the default credentials shown above came back without the file
  // being created.
  EXPECT_FALSE(std::filesystem::exists(server.secrets_path()));

  test_support::write_file(server.excel_path(), "abc");
  Json excel = server.get("/api/settings").json()["integrity"]["excel"];
  EXPECT_EQ(excel["exists"], true);
  EXPECT_EQ(excel["size"], 3);
  // This is the SHA-256 of the three bytes "abc", so here the content is hashed, unlike that of
  // the protected paths.
  EXPECT_EQ(excel["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SettingsApi, PutStoresCredentialValuesAsText) {
  TestServer server;
  // The rows share one server and run in order, so a later row may rest on an earlier one. The
  // second row sends a null password and still expects " p w ", which the first row stored: null
  // keeps the old value.
  struct Row {
    const char* body;
    const char* section;
    const char* key;
    // The value expected in the file, after conversion to text: 12345 becomes "12345" and true
    // becomes "True", while an object sent as user_info is stored as null. Spaces stay in the
    // username, the passwords and the tokens but are trimmed from partner_id and the key.
    Json stored;
  } rows[] = {
      {R"({"cs_contract": {"username": "  li  ", "password": " p w "}})", "cs_contract", "username", "  li  "},
      {R"({"cs_contract": {"password": null}})", "cs_contract", "password", " p w "},
      {R"({"cs_contract": {"base_url": ""}})", "cs_contract", "base_url", "https://api.cscontract.com"},
      {R"({"cs_contract": {"base_url": " https://api.cscontract.com/ "}})", "cs_contract", "base_url",
       "https://api.cscontract.com"},
      {R"({"cs_contract": {"token": 12345}})", "cs_contract", "token", "12345"},
      {R"({"cs_contract": {"refresh_token": true}})", "cs_contract", "refresh_token", "True"},
      {R"({"cs_contract": {"user_info": {"id": 1}}})", "cs_contract", "user_info", nullptr},
      {R"({"eco": {"partner_id": "  P-77 "}})", "eco", "partner_id", "P-77"},
      {R"({"eco": {"rsa_public_key": " MIIB \n"}})", "eco", "rsa_public_key", "MIIB"},
      {R"({"eco": {"token": "  t0k  "}})", "eco", "token", "  t0k  "},
      {R"({"eco": {"eco_uid": 90210, "nickname": false}})", "eco", "eco_uid", "90210"},
      {R"({"eco": {"nickname": false}})", "eco", "nickname", "False"},
      {R"({"eco": {"openapi_base_url": "   "}})", "eco", "openapi_base_url", "https://openapi.ecofurnace.com"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    Response r = put(server, row.body);
    // A failed PUT ends the test, since the rows after it build on what it stored.
    ASSERT_EQ(r.status, 200) << r.body;
    Json doc = stored_secrets(server);
    EXPECT_EQ(doc[row.section][row.key], row.stored);
    EXPECT_TRUE(doc[row.section]["updated_at"].is_string());
    // The PUT's own answer must show the same masked view that a fresh GET gives.
    EXPECT_EQ(r.json()["secrets"], server.get("/api/settings").json()["secrets"]);
  }
  Json masked = server.get("/api/settings").json()["secrets"];
  EXPECT_EQ(masked["cs_contract"]["username"], "  li  ");
  // The password is still there because the null in the second row did not clear it.
  EXPECT_EQ(masked["cs_contract"]["has_password"], true);
  // A fresh server reports "none" here; the rows have since stored a partner id and a public key,
  // and the token stored beside them does not change the result.
  EXPECT_EQ(masked["eco"]["auth_mode"], "openapi");
}

TEST(SettingsApi, PutOfNoCredentialSectionWritesNoCredentials) {
  TestServer server;
  Response r = put(server, "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  // An empty object is a valid body that changes nothing, so the default rate comes back.
  EXPECT_EQ(r.json()["settings"]["usd_cny_rate"], 6.7097);
  EXPECT_FALSE(std::filesystem::exists(server.secrets_path()));

  r = put(server, R"({"usd_cny_rate": "7.1", "default_period": " 第五期 ", "est_sell_fee_rate": null})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The text "7.1" is stored as a number, the period name loses its outer spaces, and the null
  // leaves the fee rate at 0.025.
  EXPECT_EQ(r.json()["settings"], Json::parse(R"({"est_sell_fee_rate": 0.025, "default_period": "第五期",
                                                  "usd_cny_rate": 7.1})"));
  EXPECT_FALSE(std::filesystem::exists(server.secrets_path()));
  // Naming a default period also leaves one row for it in periods, under the trimmed name.
  EXPECT_EQ(server.connect().query_one("SELECT COUNT(*) FROM periods WHERE name = '第五期'")->values()[0], 1);

  // An empty section still stamps it.
  ASSERT_EQ(put(server, R"({"cs_contract": {}})").status, 200);
  Json doc = stored_secrets(server);
  EXPECT_TRUE(doc["cs_contract"]["updated_at"].is_string());
  // The file now holds both sections, but only the one named in the body gets a time.
  EXPECT_TRUE(doc["eco"]["updated_at"].is_null());
}

TEST(SettingsApi, ARefusedPutStoresNothingAtAll) {
  TestServer server;
  // The starting state is not empty, so a refused PUT that wiped something would show as well as
  // one that added something.
  ASSERT_EQ(put(server, R"({"cs_contract": {"username": "old"}, "usd_cny_rate": 7.0})").status, 200);
  const std::string secrets_before = slurp(server.secrets_path());
  const Json settings_before = server.get("/api/settings").json()["settings"];
  // Periods are counted because an accepted default_period can add a row; each call opens a new
  // connection and so sees what has been committed.
  auto period_count = [&] { return server.connect().query_one("SELECT COUNT(*) FROM periods")->values()[0]; };
  const Json periods_before = period_count();

  // A good section to splice in front of a bad part. If sections were stored as they were checked,
  // the username "new" would reach the file before the error was found.
  const std::string valid_cs = R"("cs_contract": {"username": "new", "password": "pw"})";
  struct Row {
    std::string body;
    std::string error;
  } rows[] = {
      {"", "请求体不能为空，需为 JSON 对象"},
      {"[1]", "请求体必须是 JSON 对象"},
      {R"({"cs_contract": null})", "cs_contract 必须是 JSON 对象"},
      {"{" + valid_cs + R"(, "eco": []})", "eco 必须是 JSON 对象"},
      {R"({"cs_contract": {"base_url": "https://api.cscontract.com?x=1"}})", "接口地址不能包含账号、查询串或片段"},
      {R"({"cs_contract": {"base_url": "https://u:p@api.cscontract.com"}})", "接口地址不能包含账号、查询串或片段"},
      {R"({"cs_contract": {"base_url": "https://api.cscontract.com:8443"}})", "接口地址仅允许 HTTPS 默认端口 (443)"},
      {R"({"eco": {"partner_id": "P", "openapi_base_url": "https://evil.example.com"}})", "接口地址必须是官方域名"},
      // Credentials that pass, with a setting that does not: the credentials are not stored either.
      {"{" + valid_cs + R"(, "est_sell_fee_rate": 0.03, "usd_cny_rate": 0})", "USD/CNY 汇率必须大于 0 且不超过 100"},
      {"{" + valid_cs + R"(, "est_sell_fee_rate": "x"})", "预估卖出手续费率必须是有效有限数值"},
      {"{" + valid_cs + R"(, "usd_cny_rate": 7.2, "default_period": "  "})", "账期名称不能为空"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    Response r = put(server, row.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.error(), row.error);
    // The whole text is compared, so even a renewed updated_at would fail here.
    EXPECT_EQ(slurp(server.secrets_path()), secrets_before);
    // In the last row the rate 7.2 is valid and only the period name is blank; the rate must still
    // be 7.0 afterwards.
    EXPECT_EQ(server.get("/api/settings").json()["settings"], settings_before);
    EXPECT_EQ(period_count(), periods_before);
  }
}

TEST(SettingsApi, ProtectedPathStatusNeverReadsTheFile) {
  test_support::TempDir dir;
  const std::string file = dir.file("materials.db");
  test_support::write_file(file, "12345");
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);  // unreadable content still has a size and a time
  std::filesystem::create_directory(dir.file("folder"));

  EXPECT_EQ(server::_protected_path_status(std::nullopt),
            (Json{{"path", ""}, {"exists", false}, {"unsupported_platform", true}}));
  // A known path with no file keeps its read_only mark but has no size or time.
  EXPECT_EQ(server::_protected_path_status(dir.file("missing.exe")),
            (Json{{"path", dir.file("missing.exe")}, {"exists", false}, {"read_only", true}}));
  Json present = server::_protected_path_status(file);
  std::vector<std::string> keys;
  for (const auto& item : present.items()) keys.push_back(item.key());
  // The order of the keys is checked too, with content_read last.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "exists", "read_only", "size", "mtime", "content_read"}));
  EXPECT_EQ(present["size"], 5);
  EXPECT_EQ(present["content_read"], false);
  // Nineteen characters fit a date and time down to the second, such as "2026-03-01 10:00:00",
  // with no fraction or zone.
  EXPECT_EQ(present["mtime"].get<std::string>().size(), 19u);
  // A directory counts as existing, so the check is not limited to regular files.
  EXPECT_EQ(server::_protected_path_status(dir.file("folder"))["exists"], true);
}

}  // namespace
