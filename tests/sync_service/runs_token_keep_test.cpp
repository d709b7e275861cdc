// Refreshed platform tokens reach secrets.json the moment a client has them, not at the end of
// the run: a process killed after the platform rotated the pair would otherwise keep a refresh
// token the platform no longer accepts. Each test reads the file while the platform answers the
// first request made with the new pair, which is what a kill at that moment would leave on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ledger_backend/config/base_url.h"
#include "ledger_backend/config/secrets.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/sync_service/runs/run_parts.h"
#include "ledger_backend/sync_service/sync_service.h"
#include "support/fake_cs_account.h"
#include "support/fake_eco_platform.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "support/test_account.h"

namespace {

using common::Json;
using sync_service::TokenKeeper;
using sync_service::TokenPair;
using test_support::PlatformAnswer;
using test_support::PlatformRequest;
using test_support::CS_PASSWORD;
using test_support::CS_USER;
using test_support::slurp;

TokenPair pair_on_disk(const std::string& path, const char* section) {
  return sync_service::_token_pair(config::load_secrets(path).value(section, Json::object()));
}

class TokenKeeping : public ::testing::Test {
 protected:
  TokenKeeping()
      : cs_account(cs_platform, CS_USER, CS_PASSWORD, Json{{"id", 4021}}), conn(db::init_db(dir.file("ledger.db"))) {
    ctx.conn = &conn;
    ctx.secrets_path = path();
    ctx.route = route();
    ctx.now = [] { return std::string("2031-02-03 04:05:06"); };
  }

  std::string path() const { return dir.file("secrets.json"); }

  net::TestRoute route() {
    net::TestRoute joined;
    const std::string bundle_path = dir.file("fakes-ca.pem");
    std::ofstream bundle(bundle_path, std::ios::binary);
    for (const net::TestRoute& one : {cs_platform.route(), eco.route()}) {
      joined.connect_to.insert(joined.connect_to.end(), one.connect_to.begin(), one.connect_to.end());
      bundle << slurp(one.ca_bundle) << "\n";
    }
    joined.ca_bundle = bundle_path;
    return joined;
  }

  Json saved(Json doc) {
    config::save_secrets(doc, path());
    return config::load_secrets(path());
  }

  test_support::TempDir dir;
  test_support::FakePlatform cs_platform{{std::string(config::CS_CONTRACT_HOST)}};
  test_support::FakeCsAccount cs_account;
  test_support::FakeEcoPlatform eco;
  db::LedgerConnection conn;
  sync_service::SyncContext ctx;
};

TEST_F(TokenKeeping, AContractPairIsOnDiskBeforeTheRequestThatUsesIt) {
  // The stored access token is refused; the refresh token rotates the pair.
  cs_account.set_tokens("cs-token-1", "cs-refresh-1");
  std::optional<TokenPair> on_disk_at_resend;
  std::string file_at_resend;
  for (const char* list : {"/api/purchase-orders", "/api/sell-order/list", "/api/contract_record/all"}) {
    cs_platform.on("GET", list, [&](const PlatformRequest& call) {
      if (call.header("Authorization") != "Bearer " + cs_account.token()) {
        return PlatformAnswer::json(401, Json{{"message", "unauthorized"}});
      }
      if (!on_disk_at_resend) {
        on_disk_at_resend = pair_on_disk(path(), "cs_contract");
        file_at_resend = slurp(path());
      }
      return PlatformAnswer::json(200, Json::array());
    });
  }
  Json secrets = saved(Json{{"cs_contract", {{"username", CS_USER}, {"token", "stale"},
                                             {"refresh_token", "cs-refresh-1"}}}});

  Json run = sync_service::run_sync(ctx, secrets, Json::parse(R"(["cs"])"));
  ASSERT_EQ(run["results"]["cs_contract"]["status"], "ok") << run.dump();
  ASSERT_EQ(cs_account.refreshes(), 1);
  ASSERT_NE(cs_account.refresh_token(), "cs-refresh-1");

  ASSERT_TRUE(on_disk_at_resend);
  EXPECT_EQ(*on_disk_at_resend, (TokenPair{cs_account.token(), cs_account.refresh_token()}));
  Json stored = config::load_secrets(path());
  EXPECT_EQ(stored["cs_contract"]["username"], CS_USER);
  EXPECT_EQ(stored["cs_contract"]["updated_at"], "2031-02-03 04:05:06");
  // The end of the run had nothing left to write.
  EXPECT_EQ(slurp(path()), file_at_resend);
  EXPECT_EQ(secrets["cs_contract"]["refresh_token"], cs_account.refresh_token());
}

TEST_F(TokenKeeping, AnEcoPairIsOnDiskBeforeTheRequestThatUsesIt) {
  eco.set_web_tokens("eco-old", "eco-refresh-old");
  eco.expire_token();
  eco.add_furnace("400", Json{{"ID", "w-1"}, {"Title", "web"}});
  std::optional<TokenPair> on_disk_at_resend;
  eco.set_override([&](const PlatformRequest& call) -> std::optional<PlatformAnswer> {
    const std::optional<std::string> token = call.header("token");
    if (!on_disk_at_resend && token && *token != "eco-old") on_disk_at_resend = pair_on_disk(path(), "eco");
    return std::nullopt;
  });
  Json secrets = saved(Json{{"eco", {{"token", "eco-old"}, {"refresh_token", "eco-refresh-old"}}}});

  Json run = sync_service::run_sync(ctx, secrets, Json::parse(R"(["eco"])"));
  ASSERT_EQ(run["results"]["eco_furnace"]["status"], "ok") << run.dump();
  ASSERT_NE(eco.current_refresh_token(), "eco-refresh-old");

  ASSERT_TRUE(on_disk_at_resend);
  EXPECT_EQ(*on_disk_at_resend, (TokenPair{eco.current_token(), eco.current_refresh_token()}));
  EXPECT_EQ(pair_on_disk(path(), "eco"), (TokenPair{eco.current_token(), eco.current_refresh_token()}));
}

TEST_F(TokenKeeping, AKeeperFollowsItsOwnSavesAndYieldsToAnotherWriter) {
  saved(Json{{"cs_contract", {{"token", "a"}, {"refresh_token", "ra"}, {"password", "kept"}}}});

  // Two refreshes in one run: the second is compared with the pair the first one saved.
  TokenKeeper keeper(path(), "cs_contract", {"a", "ra"});
  keeper.save({"b", "rb"}, "t1");
  keeper.save({"c", "rc"}, "t2");
  Json stored = config::load_secrets(path());
  EXPECT_EQ(pair_on_disk(path(), "cs_contract"), (TokenPair{"c", "rc"}));
  EXPECT_EQ(stored["cs_contract"]["updated_at"], "t2");
  EXPECT_EQ(stored["cs_contract"]["password"], "kept");
  EXPECT_FALSE(keeper.due({"c", "rc"}));

  // The user logs in meanwhile: that pair stays, now and for every later refresh of the run.
  config::save_secret_fields(path(), "cs_contract", {{"token", "user"}, {"refresh_token", "ruser"}});
  keeper.save({"d", "rd"}, "t3");
  keeper.save({"e", "re"}, "t4");
  EXPECT_EQ(pair_on_disk(path(), "cs_contract"), (TokenPair{"user", "ruser"}));
  EXPECT_FALSE(keeper.due({"e", "re"}));
}

TEST_F(TokenKeeping, APairWhoseSaveFailedStaysDueForTheEndOfTheRun) {
  // A directory where the file should be: every save fails until it is gone.
  std::filesystem::create_directories(path());
  TokenKeeper keeper(path(), "eco", {"a", "ra"});
  EXPECT_NO_THROW(keeper.save_now({"b", "rb"}, "t1"));
  EXPECT_TRUE(keeper.due({"b", "rb"}));
  EXPECT_ANY_THROW(keeper.save({"b", "rb"}, "t1"));
  EXPECT_TRUE(keeper.due({"b", "rb"}));

  std::filesystem::remove(path());
  saved(Json{{"eco", {{"token", "a"}, {"refresh_token", "ra"}}}});
  keeper.save({"b", "rb"}, "t1");
  EXPECT_EQ(pair_on_disk(path(), "eco"), (TokenPair{"b", "rb"}));
  EXPECT_FALSE(keeper.due({"b", "rb"}));
}

}  // namespace
