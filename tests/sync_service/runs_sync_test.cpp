// Whole sync runs against the two fake platforms over real TLS: the contract platform with one
// account and the ECO platform, both reached under their official host names.
#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "ledger_backend/clients/eco_furnace/rsa_keys.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/config/base_url.h"
#include "ledger_backend/config/secrets.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/sync_service/sync_service.h"
#include "support/fake_cs_account.h"
#include "support/fake_eco_platform.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "support/test_account.h"
#include "support/json_literal.h"

namespace {

using common::Json;
using test_support::PlatformAnswer;
using test_support::PlatformRequest;
using test_support::J;

using test_support::CS_PASSWORD;
using test_support::CS_USER;
// Runs complete syncs against two fake platforms and checks both what is stored and what is
// reported. The fixture starts the fakes, fills them with a small set of orders and furnaces, and
// builds a context whose route leads the official host names to them. A run pulls the contract
// platform, then ECO, then matches; tests steer it by replacing a platform's answers, taking locks
// from a second connection or changing the credentials file in the middle. They then look at the
// result, the tables, the log rows and the file.
constexpr const char* PARTNER = "partner-5120";

const eco_furnace::EcoKeyPair& key_pair() {
  // Built once per process, since generating a 2048-bit key is slow. Sharing the pair also keeps
  // the two halves together: the fake is given the public key and the credentials hold the private
  // one.
  static const eco_furnace::EcoKeyPair pair = eco_furnace::generate_rsa_keypair(2048);
  return pair;
}

using test_support::slurp;

// Dates are relative to the real clock because the orders have to fall into a window that ends
// today. Fixing the time at noon keeps the text independent of the hour at which the test runs.
std::string days_ago(int days) {
  std::time_t then = std::time(nullptr) - days * 86400;
  std::tm tm{};
  localtime_r(&then, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d 12:00:00", &tm);
  return out;
}

// The rows of the tables a run writes, without their sync stamps: two equal snapshots mean a run
// changed nothing.
Json ledger_snapshot(db::LedgerConnection& conn) {
  Json out = Json::object();
  // The log and settings tables are left out on purpose: a run adds log rows even when the orders
  // are unchanged, so including them would make two snapshots differ.
  for (const char* table : {"raw_purchase_orders", "raw_sell_orders", "raw_contract_records", "raw_eco_furnaces",
                            "raw_eco_materials", "furnace_records", "furnace_materials"}) {
    Json rows = Json::array();
    for (const db::Row& row : conn.execute(std::string("SELECT * FROM ") + table + " ORDER BY rowid")) {
      Json object = row.to_object();
      object.erase("synced_at");
      object.erase("updated_at");
      rows.push_back(std::move(object));
    }
    out[table] = std::move(rows);
  }
  return out;
}

// Holds both fakes, the ledger and the context for a run. Contexts are built by a function rather
// than once, so that a test can run on a second connection, with its own busy timeout or in its
// own thread, against the same file and the same fakes.
class SyncRun : public ::testing::Test {
 protected:
  SyncRun()
      : cs_account(cs_platform, CS_USER, CS_PASSWORD, Json{{"id", 4021}, {"username", CS_USER}}),
        conn(db::init_db(dir.file("ledger.db"))) {
    // Set in the body and not in the initializer list, because building the route needs the
    // directory and both fakes ready.
    ctx = context_on(conn);
    cs_account.set_tokens("cs-token-1", "cs-refresh-1");
    // The three lists hold two purchases, one sale and one contract record, which is where the
    // four fetched items expected later come from.
    serve_cs_list("/api/purchase-orders",
                  J(R"([{"id": "cs-p1", "platform": "buff", "goodsName": "AK-47 | Redline", "price": 12,
                         "status": "交易成功"},
                        {"id": "cs-p2", "platform": "youpin", "goodsName": "M4A4 | Howl", "price": 30,
                         "status": "交易成功"}])"));
    serve_cs_list("/api/sell-order/list", J(R"([{"id": "cs-s1", "platform": "buff", "goodsName": "AWP | Asiimov",
                                                 "price": 40, "status": "交易成功"}])"));
    serve_cs_list("/api/contract_record/all",
                  J(R"([{"id": "cr-1", "contractName": "Redline 配方", "totalCost": 25}])"));

    eco.register_partner(PARTNER, key_pair().public_key);
    eco.add_furnace("400", J(R"({"ID": "f-1", "Title": "炉 f-1", "ReplaceTime": "2026-01-05 10:00:00"})"));
    eco.add_furnace("100", J(R"({"ID": "f-2", "Title": "炉 f-2"})"));
    // E-S1 is settled and E-S2 is still waiting for delivery, so one of the two sales may reach
    // the raw table.
    eco.add_seller_order(order("E-S1", 3, R"({"OrderAmount": 88.5})"));
    eco.add_seller_order(order("E-S2", 4, R"({"OrderAmount": 9, "OrderStatus": "待发货"})"));
    eco.add_buyer_order(order("E-B1", 2, R"({"OrderAmount": 21})"));
    eco.on_openapi("/Api/Other/GetTradeExchangeRateConfig", [](const Json&) { return Json{{"ExchangeRate", 7.2}}; });
  }

  // Fills in what the orders share. The status defaults to a settled one and is left alone when
  // the caller gave its own, as E-S2 does.
  static Json order(const std::string& num, int age_days, const char* extra) {
    Json row = J(extra);
    row["OrderNum"] = num;
    row["CreateTime"] = days_ago(age_days);
    row["GoodsName"] = "AK-47 | 红线";
    if (!row.contains("OrderStatus")) row["OrderStatus"] = "交易成功";
    return row;
  }

  // A list the platform answers on page 1 to the token it currently accepts, HTTP 401 otherwise.
  void serve_cs_list(const std::string& path, Json items) {
    // The items are captured by value because the handler outlives this call. The token is read
    // from the account when a request comes in, so after a refresh the new token is accepted and
    // the old one gets the 401 that makes the client refresh.
    cs_platform.on("GET", path, [this, items](const PlatformRequest& call) {
      if (call.header("Authorization") != "Bearer " + cs_account.token()) {
        return PlatformAnswer::json(401, Json{{"message", "unauthorized"}});
      }
      // Pages after the first are empty, which tells the client that the list has ended.
      return PlatformAnswer::json(200, call.param("page") == "1" ? items : Json::array());
    });
  }

  sync_service::SyncContext context_on(db::LedgerConnection& connection) {
    sync_service::SyncContext context;
    context.conn = &connection;
    context.secrets_path = dir.file("secrets.json");
    context.route = route();
    return context;
  }

  // One route to both fakes: every connect-to entry, and their CAs in one bundle.
  net::TestRoute route() {
    net::TestRoute joined;
    const std::string bundle_path = dir.file("fakes-ca.pem");
    // The stream is flushed and closed when the function returns, so the bundle is complete before
    // a client opens it by the path in the route.
    std::ofstream bundle(bundle_path, std::ios::binary);
    for (const net::TestRoute& one : {cs_platform.route(), eco.route()}) {
      joined.connect_to.insert(joined.connect_to.end(), one.connect_to.begin(), one.connect_to.end());
      bundle << slurp(one.ca_bundle) << "\n";
    }
    joined.ca_bundle = bundle_path;
    return joined;
  }

  // Both platforms configured: the contract platform with its current pair, ECO on the open
  // platform. Saved as the file the run writes back to; returns the run's own copy.
  Json configured_secrets() {
    Json secrets = Json::object();
    secrets["cs_contract"] = Json{{"username", CS_USER},
                                  {"password", CS_PASSWORD},
                                  {"token", cs_account.token()},
                                  {"refresh_token", cs_account.refresh_token()}};
    secrets["eco"] = Json{{"partner_id", PARTNER}, {"rsa_private_key", key_pair().private_key}};
    // Saving and loading again gives the run the same document it will later merge into, including
    // whatever the save or load step does to it.
    config::save_secrets(secrets, ctx.secrets_path);
    return config::load_secrets(ctx.secrets_path);
  }

  // Leaves out ids and times, so that the rows can be compared with a literal.
  Json logs() {
    Json out = Json::array();
    for (const db::Row& row :
         conn.execute("SELECT source, status, fetched_count, upserted_count, message FROM sync_logs "
                      "ORDER BY id")) {
      out.push_back(row.to_object());
    }
    return out;
  }

  // The order of these members matters. The ledger file needs the directory, and the account is
  // constructed on the platform it answers for; destruction runs backwards, so the users go before
  // what they use.
  test_support::TempDir dir;
  test_support::FakePlatform cs_platform{{std::string(config::CS_CONTRACT_HOST)}};
  test_support::FakeCsAccount cs_account;
  test_support::FakeEcoPlatform eco;
  db::LedgerConnection conn;
  sync_service::SyncContext ctx;
};

TEST_F(SyncRun, AFirstRunStoresBothPlatformsAndASecondChangesNothing) {
  Json secrets = configured_secrets();
  const std::string file_before = slurp(ctx.secrets_path);
  // Null targets select all three steps, and the mode is incremental when none is given.
  Json first = sync_service::run_sync(ctx, secrets, nullptr);

  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["mode"], "incremental");
  EXPECT_EQ(first["targets"], J(R"(["cs_contract", "eco_furnace", "match"])"));
  std::vector<std::string> ran;
  for (const auto& [key, value] : first["results"].items()) ran.push_back(key);
  EXPECT_EQ(ran, (std::vector<std::string>{"cs_contract", "eco_furnace", "match"}));
  EXPECT_EQ(first["results"]["cs_contract"],
            J(R"({"status": "ok", "fetched": 4, "upserted": 4, "message": "买单 2 条，卖单 1 条，合同记录 1 条",
                  "purchase_orders": 2, "sell_orders": 1, "contract_records": 1})"));
  const Json& eco_result = first["results"]["eco_furnace"];
  EXPECT_EQ(eco_result["status"], "ok") << eco_result.dump();
  // No full-history pull recorded yet: the incremental run pulls the whole history.
  EXPECT_EQ(eco_result["full_history"], true);
  // The two fetched items are the furnaces f-1 and f-2. Orders are counted separately, and of the
  // two sales just E-S1 is included because E-S2 is unsettled.
  EXPECT_EQ(eco_result["fetched"], 2);
  EXPECT_EQ(eco_result["upserted"], 2);
  EXPECT_EQ(eco_result["eco_sell_orders"], 1);
  EXPECT_EQ(eco_result["eco_buy_orders"], 1);
  EXPECT_EQ(eco_result["detail_errors"], Json::array());
  EXPECT_EQ(first["results"]["match"]["status"], "ok");
  EXPECT_TRUE(first.contains("candidate_count"));

  auto buy = conn.query_one("SELECT status, price, raw_json FROM raw_purchase_orders WHERE order_id = 'E-B1'");
  ASSERT_TRUE(buy);
  EXPECT_EQ((*buy)["price"], 21.0);
  Json summary = common::parse_json((*buy)["raw_json"].get<std::string>());
  // The stored payload is a summary of five members in a fixed order. The amount is not among
  // them, so anything that needs the price has to read the column.
  std::vector<std::string> keys;
  for (const auto& [key, value] : summary.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"currency", "source", "orderNum", "status", "stateCode"}));
  EXPECT_EQ(summary["source"], "eco_openapi");
  EXPECT_EQ(summary["status"], (*buy)["status"]);
  EXPECT_EQ(conn.execute("SELECT * FROM raw_sell_orders WHERE order_id = 'E-S2'").size(), 0u);
  // A non-empty stamp records that the full pull is done. The second run depends on it to report
  // full_history as false.
  EXPECT_NE(sync_service::_get_app_setting(conn, "eco_full_history_synced_at"), "");
  // The rate 7.2 from the platform is stored as text with four decimals.
  EXPECT_EQ(sync_service::_get_app_setting(conn, "usd_cny_rate"), "7.2000");
  Json first_logs = logs();
  ASSERT_EQ(first_logs.size(), 3u);
  EXPECT_EQ(first_logs[0]["source"], "cs_contract");
  EXPECT_EQ(first_logs[1]["source"], "eco_furnace");
  EXPECT_EQ(first_logs[2]["source"], "match");
  // Nobody refreshed a token: the credentials file is not written.
  EXPECT_EQ(slurp(ctx.secrets_path), file_before);

  const Json after_first = ledger_snapshot(conn);
  // An empty target list means the same as null. The contract step again reports 4 upserted
  // although no row differs, so that number counts rows written, not rows changed.
  Json second = sync_service::run_sync(ctx, secrets, Json::array(), "incremental");
  EXPECT_EQ(second["ok"], true);
  EXPECT_EQ(second["results"]["eco_furnace"]["full_history"], false);
  EXPECT_EQ(second["results"]["cs_contract"]["upserted"], 4);
  EXPECT_EQ(ledger_snapshot(conn), after_first);
  EXPECT_EQ(logs().size(), 6u);
}

TEST_F(SyncRun, OnePlatformFailingLeavesTheOtherStored) {
  Json secrets = configured_secrets();
  // Replaces the handler set up by the fixture for this one path, so the purchase list before it
  // still succeeds.
  cs_platform.on("GET", "/api/sell-order/list", [](const PlatformRequest&) {
    return PlatformAnswer::json(500, Json{{"message", "boom"}});
  });
  Json result = sync_service::run_sync(ctx, secrets, nullptr);

  const Json& cs = result["results"]["cs_contract"];
  EXPECT_EQ(cs["status"], "error");
  EXPECT_NE(cs["message"].get<std::string>().find("HTTP 500"), std::string::npos) << cs["message"];
  // The count falls back to 0 although two purchase orders had been received, in line with nothing
  // of the step being kept.
  EXPECT_EQ(cs["fetched"], 0);
  // The purchase orders arrived before the failure, yet nothing of the step is stored.
  EXPECT_EQ(conn.execute("SELECT * FROM raw_purchase_orders WHERE platform != 'ECO'").size(), 0u);
  EXPECT_EQ(result["results"]["eco_furnace"]["status"], "ok");
  EXPECT_EQ(conn.execute("SELECT * FROM raw_eco_furnaces").size(), 2u);
  // The run as a whole still reports ok when a platform step fails. A caller has to look at the
  // status of the single steps to notice it.
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(logs()[0]["status"], "error");
}

TEST_F(SyncRun, RefreshedTokensAreMergedIntoTheFileUnlessTheUserLoggedInMeanwhile) {
  // The contract platform refuses the stored token and rotates the pair on refresh; ECO runs on
  // the web token, which has expired too. While the ECO step pulls, the user logs in again by QR
  // scan and that save lands first.
  Json secrets = Json::object();
  // No password is stored here, so the refresh token is the way back to a valid token. The empty
  // base_url is there to show that the merge leaves unrelated members as they were.
  secrets["cs_contract"] =
      Json{{"username", CS_USER}, {"token", "stale"}, {"refresh_token", "cs-refresh-1"}, {"base_url", ""}};
  secrets["eco"] = Json{{"token", "eco-old"}, {"refresh_token", "eco-refresh-old"}};
  config::save_secrets(secrets, ctx.secrets_path);
  secrets = config::load_secrets(ctx.secrets_path);
  eco.set_web_tokens("eco-old", "eco-refresh-old");
  eco.expire_token();
  eco.add_furnace("400", J(R"({"ID": "w-1", "Title": "web"})"));
  // Limits the simulated login to the first detail request; later ones go straight on to the
  // fake's normal answer.
  bool scanned = false;
  eco.set_override([&](const PlatformRequest& call) -> std::optional<PlatformAnswer> {
    if (call.path == "/Api/Furnace/FurnaceDetail" && !scanned) {
      scanned = true;
      config::update_secrets(ctx.secrets_path, [](Json& doc) {
        doc["eco"]["token"] = "eco-from-qr";
        doc["eco"]["refresh_token"] = "eco-refresh-qr";
      });
    }
    return std::nullopt;
  });

  Json result = sync_service::run_sync(ctx, secrets, J(R"(["cs", "eco"])"));
  EXPECT_EQ(result["results"]["cs_contract"]["status"], "ok") << result["results"]["cs_contract"];
  // One refresh has to serve all three lists: the new token must be carried on to the next request
  // instead of being fetched again.
  EXPECT_EQ(cs_account.refreshes(), 1);
  EXPECT_EQ(eco.current_token() != "eco-old", true);

  // The run's copy holds both refreshed pairs...
  EXPECT_EQ(secrets["cs_contract"]["token"], cs_account.token());
  EXPECT_EQ(secrets["eco"]["token"], eco.current_token());
  // ...the file takes the contract pair, and keeps the pair of the QR login made during the run.
  Json stored = config::load_secrets(ctx.secrets_path);
  EXPECT_EQ(stored["cs_contract"]["token"], cs_account.token());
  EXPECT_EQ(stored["cs_contract"]["refresh_token"], cs_account.refresh_token());
  EXPECT_EQ(stored["cs_contract"]["base_url"], "");
  EXPECT_TRUE(stored["cs_contract"]["updated_at"].is_string());
  // ECO's token in the file is no longer the one the run started with, so the run's newer pair
  // must not replace it. Overwriting it would undo the login the user has just made.
  EXPECT_EQ(stored["eco"]["token"], "eco-from-qr");
  EXPECT_EQ(stored["eco"]["refresh_token"], "eco-refresh-qr");
}

TEST_F(SyncRun, RefreshedTokensReachTheFileWhenALaterStepRaises) {
  // The contract step refreshes its pair; then another writer holds the database past this
  // connection's busy timeout, so the ECO step cannot even log and its error ends the run.
  db::LedgerConnection impatient = db::get_connection(dir.file("ledger.db"), 0.05);
  db::LedgerConnection blocker = db::get_connection(dir.file("ledger.db"));
  ctx = context_on(impatient);
  Json secrets = configured_secrets();
  // The refresh token stays valid, so the first list request gets a 401 and the client can recover
  // by itself. The file is saved again to hold the same stale token as the run's copy.
  secrets["cs_contract"]["token"] = "stale";
  config::save_secrets(secrets, ctx.secrets_path);
  eco.set_override([&](const PlatformRequest& call) -> std::optional<PlatformAnswer> {
    // The transaction check keeps a repeated list request from issuing a second BEGIN, which
    // SQLite refuses inside an open transaction.
    if (call.path == "/Api/Furnace/MyFurnaceList" && !blocker.in_transaction()) blocker.execute("BEGIN IMMEDIATE");
    return std::nullopt;
  });

  EXPECT_THROW(sync_service::run_sync(ctx, secrets, nullptr), db::DatabaseError);
  blocker.rollback();
  Json stored = config::load_secrets(ctx.secrets_path);
  // The tokens reach the file although the run ended in an exception. Without that, the file would
  // keep a token the platform no longer accepts.
  EXPECT_EQ(stored["cs_contract"]["token"], cs_account.token());
  EXPECT_NE(stored["cs_contract"]["token"], "stale");
  // The lock is free again for the next run.
  EXPECT_NO_THROW(sync_service::run_sync(ctx, secrets, J(R"(["match"])")));
}

TEST_F(SyncRun, ASecondRunIsRefusedAtOnceWhileOneHoldsTheLock) {
  Json secrets = configured_secrets();
  secrets["cs_contract"]["token"] = "";  // the first run logs in, and the login is held up
  // Two flags guarded by one mutex order the threads: login_reached tells the test that the first
  // run is inside its login and so holds the run lock, and release lets that login finish.
  std::mutex mu;
  std::condition_variable cv;
  bool login_reached = false;
  bool release = false;
  cs_account.before_login_answer([&] {
    std::unique_lock lock(mu);
    login_reached = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });

  Json first_result;
  // The thread uses its own connection, context and copy of the credentials, so the two runs share
  // nothing but the files, the fakes and the run lock itself.
  std::thread first([&] {
    db::LedgerConnection own = db::get_connection(dir.file("ledger.db"));
    sync_service::SyncContext own_ctx = context_on(own);
    Json own_secrets = secrets;
    first_result = sync_service::run_sync(own_ctx, own_secrets, J(R"(["cs"])"));
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return login_reached; });
  }
  // This call has to fail without waiting. The first run is released further down, so a second run
  // that queued for the lock would hang the test here.
  try {
    sync_service::run_sync(ctx, secrets, J(R"(["match"])"));
    ADD_FAILURE() << "a second run started";
  } catch (const sync_service::SyncServiceError& error) {
    EXPECT_STREQ(error.what(), "已有同步任务正在执行，请稍后再试");
  }
  {
    // Changed under the mutex so that the waiting handler cannot miss it between testing the flag
    // and going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The result is written by the thread, so it may be read once the thread has been joined.
  first.join();
  EXPECT_EQ(first_result["results"]["cs_contract"]["status"], "ok");
  EXPECT_EQ(sync_service::run_sync(ctx, secrets, J(R"(["match"])"))["ok"], true);
}

TEST_F(SyncRun, NoPlatformCallIsMadeWhileTheRunHoldsTheWriteLock) {
  // Every platform call tries to take the write lock from another connection without waiting:
  // the ECO step fetches all its feeds before it writes anything.
  Json secrets = configured_secrets();
  // With a full pull already recorded the run is an incremental one. The commit matters too: an
  // open write of the test itself would hold the lock that the probe tries to take.
  conn.execute("INSERT INTO app_settings(key, value) VALUES ('eco_full_history_synced_at', '2026-01-01 00:00:00')");
  conn.commit();
  // A timeout of zero makes the probe fail at once when the lock is taken, instead of waiting
  // until the run lets go of it.
  db::LedgerConnection probe = db::get_connection(dir.file("ledger.db"), 0.0);
  std::vector<std::string> locked_during;
  int calls = 0;
  eco.set_override([&](const PlatformRequest& call) -> std::optional<PlatformAnswer> {
    ++calls;
    try {
      probe.execute("BEGIN IMMEDIATE");
      probe.rollback();
    } catch (const db::DatabaseError&) {
      // Collects the path instead of failing on the spot, so that the final comparison shows which
      // requests were made under the lock.
      locked_during.push_back(call.path);
    }
    return std::nullopt;
  });
  Json result = sync_service::run_sync(ctx, secrets, J(R"(["eco"])"));
  EXPECT_EQ(result["results"]["eco_furnace"]["status"], "ok");
  // Guards the check below: with no requests the list would be empty without proving anything.
  EXPECT_GE(calls, 4);
  EXPECT_EQ(locked_during, std::vector<std::string>{});
}

TEST_F(SyncRun, EcoStepWithoutCredentialsReportsAndLogsOnce) {
  Json secrets = Json::object();
  // " FULL " is trimmed and read without regard to case, which is why full_history is true in the
  // result even though nothing was pulled.
  sync_service::PlatformStepOutcome step = sync_service::_sync_eco_furnace(ctx, secrets, " FULL ");
  // The step adds an empty eco section when there is none, so the caller's document changes
  // although no token did.
  EXPECT_EQ(secrets["eco"], Json::object());
  EXPECT_EQ(step.tokens_changed, false);
  EXPECT_EQ(step.result, J(R"({"status": "error", "fetched": 0, "upserted": 0,
                               "message": "请先在设置抽屉填入 ECO 开放平台身份ID/私钥，或扫码登录",
                               "furnaces_created_or_updated": 0, "detail_errors": [], "full_history": true,
                               "times_backfilled": 0})"));
  EXPECT_EQ(logs(), J(R"([{"source": "eco_furnace", "status": "error", "fetched_count": 0, "upserted_count": 0,
                           "message": "请先在设置抽屉填入 ECO 开放平台身份ID/私钥，或扫码登录"}])"));
  EXPECT_EQ(eco.calls().size(), 0u);
}

TEST_F(SyncRun, TargetsModeAndArgumentsAsTheRunReadsThem) {
  Json secrets = configured_secrets();
  // A null mode is read as incremental, and naming just the matching step runs without a request
  // to the contract platform.
  Json only_match = sync_service::run_sync(ctx, secrets, J(R"(["match"])"), nullptr);
  EXPECT_EQ(only_match["targets"], J(R"(["match"])"));
  EXPECT_EQ(only_match["mode"], "incremental");
  EXPECT_EQ(only_match["results"].size(), 1u);
  EXPECT_EQ(only_match["results"]["match"]["message"],
            "材料1:1匹配 0/0 件（0 炉），自动回填本金 0 条，产物1:1关联卖单 0");
  EXPECT_EQ(cs_platform.requests().size(), 0u);

  // Taken before the refused call. The list starts with the valid "eco", so an unchanged count
  // shows that the targets are checked as a whole before a step starts.
  const std::size_t logged = logs().size();
  try {
    sync_service::run_sync(ctx, secrets, J(R"(["eco", "steam"])"));
    ADD_FAILURE() << "accepted";
  } catch (const common::ValueError& error) {
    EXPECT_STREQ(error.what(), "未知的同步目标：'steam'");
  }
  EXPECT_EQ(logs().size(), logged);
  // A named variable is used because the run takes the credentials by a reference it can write to,
  // as the refreshed tokens show.
  Json not_a_map = Json::array();
  EXPECT_THROW(sync_service::run_sync(ctx, not_a_map, nullptr), common::ValueError);
}

TEST_F(SyncRun, ReconcilePassBindsInOneScopeAndRollsBackAsAWhole) {
  // One pending output and its sale, same asset: the sell matching binds them.
  auto stage = [&] {
    conn.execute(
        "INSERT INTO furnace_records(period_name, recipe_name, sale_status, result_asset_id, output_name_d) "
        "VALUES ('2026-02', 'AK 配方', 'pending_sale', 'A-1', 'AK-47 | Redline')");
    conn.execute(
        "INSERT INTO raw_sell_orders(order_id, platform, item_name, gross_price, asset_id, sold_at, status, raw_json, "
        "synced_at) VALUES ('S-1', 'BUFF', 'AK-47 | Redline', 50, 'A-1', '2099-02-02 10:00:00', '交易成功', '{}', '')");
  };
  stage();
  // A write the caller left open is committed before the pass and is not part of it.
  conn.execute("INSERT INTO app_settings(key, value) VALUES ('left_open', '1')");
  // Makes the matching fail at the moment it binds the sale, in the middle of the pass, and the
  // trigger's text "boom" becomes the reported message.
  conn.execute("CREATE TRIGGER refuse_binding BEFORE UPDATE ON raw_sell_orders BEGIN SELECT RAISE(ABORT, 'boom'); END");
  Json failed = sync_service::_run_reconcile(ctx);
  EXPECT_EQ(failed, J(R"({"status": "error", "excel_linked": 0, "times_backfilled": 0, "cost_filled": 0,
                          "materials_matched": 0, "materials_total": 0, "furnaces_material_matched": 0,
                          "matched_auto_count": 0, "reinvested_count": 0, "message": "boom"})"));
  EXPECT_EQ(sync_service::_get_app_setting(conn, "left_open"), "1");
  // The output is still pending, so nothing of the failed pass is left, while the counters in the
  // result are back to 0 rather than showing work that was undone.
  EXPECT_EQ((*conn.query_one("SELECT sale_status FROM furnace_records"))["sale_status"], "pending_sale");

  conn.execute("DROP TRIGGER refuse_binding");
  // The same data is matched again without being staged anew, which works because the failed pass
  // left it as it was.
  Json bound = sync_service::_run_reconcile(ctx);
  EXPECT_EQ(bound["status"], "ok");
  EXPECT_EQ(bound["matched_auto_count"], 1);
  EXPECT_EQ(bound["message"], "材料1:1匹配 0/0 件（0 炉），自动回填本金 0 条，产物1:1关联卖单 1");
  EXPECT_EQ((*conn.query_one("SELECT matched_furnace_id FROM raw_sell_orders"))["matched_furnace_id"], 1);
  Json match_logs = Json::array();
  for (const db::Row& row : conn.execute("SELECT status, fetched_count, upserted_count, message FROM sync_logs")) {
    match_logs.push_back(row.to_object());
  }
  // The error row is there although the pass was rolled back, so it has to be written outside the
  // scope that is undone. The successful pass logs its one binding as both fetched and upserted.
  EXPECT_EQ(match_logs, J(R"([{"status": "error", "fetched_count": 0, "upserted_count": 0, "message": "boom"},
                              {"status": "ok", "fetched_count": 1, "upserted_count": 1,
                               "message": "材料1:1匹配 0/0 件（0 炉），自动回填本金 0 条，产物1:1关联卖单 1"}])"));
}

TEST_F(SyncRun, EcoActionsCheckArgumentsThenCredentialsAndFailClosed) {
  Json secrets = configured_secrets();
  // A partner id made of blanks counts as missing.
  Json none = J(R"({"eco": {"partner_id": "   "}})");
  // The first three calls have no credentials either and still expect a message about the
  // argument, which fixes the order of the checks. The order number 5 passes as a number, so that
  // call goes on to the credentials, where an array is treated as having none. The range ends at
  // 365, so 366 is the first value refused.
  const struct {
    std::function<void()> call;
    const char* message;
  } refused[] = {
      {[&] { sync_service::fetch_eco_orders(ctx, none, "all"); }, "role 只能是 seller 或 buyer"},
      {[&] { sync_service::fetch_eco_orders(ctx, none, nullptr, 366); }, "days 必须在 1 到 365 之间"},
      {[&] { sync_service::fetch_eco_orders(ctx, none, nullptr, "7.5"); }, "days 必须是整数"},
      {[&] { sync_service::fetch_eco_orders(ctx, none); },
       "尚未配置 ECO 开放平台身份ID（PartnerId），请先在设置中填写"},
      {[&] { sync_service::eco_send_offer(ctx, none, "  "); }, "order_num 不能为空"},
      {[&] { sync_service::eco_accept_offer(ctx, Json::array(), 5); },
       "尚未配置 ECO 开放平台身份ID（PartnerId），请先在设置中填写"},
      {[&] { sync_service::eco_orders_by_offer(ctx, secrets, nullptr); }, "trade_offer_id 不能为空"},
      {[&] { sync_service::eco_one_click_resolve(ctx, none); },
       "尚未配置 ECO 开放平台身份ID（PartnerId），请先在设置中填写"},
  };
  for (const auto& row : refused) {
    try {
      row.call();
      ADD_FAILURE() << "accepted: " << row.message;
    } catch (const common::ValueError& error) {
      EXPECT_STREQ(error.what(), row.message);
    }
  }
  EXPECT_EQ(eco.calls().size(), 0u);

  // The role is trimmed and lower-cased, and 7.9 days are cut to 7. E-B1 is two days old and falls
  // inside that window.
  Json orders = sync_service::fetch_eco_orders(ctx, secrets, " Buyer ", 7.9);
  EXPECT_EQ(orders["role"], "buyer");
  EXPECT_EQ(orders["days"], 7);
  ASSERT_EQ(orders["items"].size(), 1u);
  EXPECT_EQ(orders["items"][0]["order_id"], "E-B1");
  EXPECT_EQ(orders["materials"], Json::array());

  // A success code whose answer proves nothing: the offer counts as not sent.
  eco.set_override([](const PlatformRequest& call) -> std::optional<PlatformAnswer> {
    // Returning no answer passes the request on to the fake's normal handling, so just the offer
    // call is changed.
    if (call.path != "/Api/open/order/SellerSendOffer") return std::nullopt;
    return PlatformAnswer::json_text(200, R"({"ResultData": {}})");
  });
  try {
    sync_service::eco_send_offer(ctx, secrets, 12345);
    ADD_FAILURE() << "an unproven offer counted as sent";
  } catch (const eco_furnace::EcoFurnaceError& error) {
    EXPECT_STREQ(error.what(), "ECO 接口未明确返回成功结果");
  }
  auto sent = eco.calls("/Api/open/order/SellerSendOffer");
  // Exactly one request: an unproven answer is raised to the caller and not retried, since a
  // second attempt could send the offer twice.
  ASSERT_EQ(sent.size(), 1u);
  // The number 12345 goes out as text, which is how the platform's orders carry it in this
  // fixture.
  EXPECT_EQ(sent[0].json()["OrderNum"], "12345");
}

}  // namespace
