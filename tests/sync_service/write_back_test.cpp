// What the account operations write back to secrets.json: only their own fields, merged into the
// file as it is now, so a save made after the caller loaded its copy survives.
#include <gtest/gtest.h>

#include "ledger_backend/config/secrets.h"
#include "ledger_backend/sync_service/sync_service.h"
#include "support/fake_eco_platform.h"
#include "support/temp_dir.h"

namespace {

using common::Json;

constexpr const char* FIXED_NOW = "2031-02-03 04:05:06";

class WriteBack : public ::testing::Test {
 protected:
  std::string path() const { return dir.file("secrets.json"); }
  // The operations' context: this test's file, its fake's route, a fixed clock.
  sync_service::SyncContext context(const net::TestRoute& route = {}) const {
    sync_service::SyncContext ctx;
    ctx.secrets_path = path();
    ctx.route = route;
    ctx.now = [] { return std::string(FIXED_NOW); };
    return ctx;
  }
  // A copy loaded now, then another writer's save that this copy does not know of.
  Json stale_copy_then_edit() {
    Json copy = config::load_secrets(path());
    config::update_secrets(path(), [](Json& doc) {
      doc["cs_contract"]["username"] = "edited-meanwhile";
      doc["eco"]["partner_id"] = "P-edited";
    });
    return copy;
  }
  void expect_edit_kept() const {
    Json doc = config::load_secrets(path());
    EXPECT_EQ(doc["cs_contract"]["username"], "edited-meanwhile");
    EXPECT_EQ(doc["eco"]["partner_id"], "P-edited");
  }

  test_support::TempDir dir;
};

TEST_F(WriteBack, KeyGenerationKeepsAnEditItDidNotLoad) {
  Json copy = stale_copy_then_edit();
  Json result = sync_service::generate_eco_rsa_keys(copy, context());
  expect_edit_kept();
  Json doc = config::load_secrets(path());
  EXPECT_EQ(doc["eco"]["rsa_public_key"], result["public_key"]);
  EXPECT_EQ(doc["eco"]["rsa_private_key"], copy["eco"]["rsa_private_key"]);
  EXPECT_EQ(doc["eco"]["updated_at"], FIXED_NOW);
  EXPECT_EQ(copy["eco"]["updated_at"], FIXED_NOW);
  EXPECT_EQ(result.size(), 3u);
}

TEST_F(WriteBack, QrLoginKeepsAnEditItDidNotLoadAndTheStoredRefreshToken) {
  test_support::FakeEcoPlatform eco;
  config::update_secrets(path(), [](Json& doc) {
    doc["eco"]["refresh_token"] = "old-refresh";
    doc["eco"]["nickname"] = "旧";
  });
  Json copy = stale_copy_then_edit();
  const sync_service::SyncContext ctx = context(eco.route());
  Json ticket = sync_service::eco_qr_start(ctx);
  eco.complete_qr_scan(ticket["qr_code_id"].get<std::string>(), Json{{"Token", "new-token"}});
  Json reply = sync_service::eco_qr_poll(ticket["qr_code_id"].get<std::string>(), copy, ctx,
                                         ticket["client_id"].get<std::string>());
  EXPECT_EQ(reply, Json::parse(R"({"success": true, "state": "", "expired": false, "eco_uid": "", "nickname": "旧"})"));
  expect_edit_kept();
  Json doc = config::load_secrets(path());
  EXPECT_EQ(doc["eco"]["token"], "new-token");
  EXPECT_EQ(doc["eco"]["refresh_token"], "old-refresh");
  EXPECT_EQ(doc["eco"]["updated_at"], FIXED_NOW);
  EXPECT_EQ(copy["eco"]["token"], "new-token");
}

}  // namespace
