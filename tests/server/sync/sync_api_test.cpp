// The sync run, its status and the direct order ingest over HTTP, with the fake platforms behind
// the server: what reaches the run, the one-run-at-a-time lock, and what a run leaves in the
// ledger for the status and the raw-table browser.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "server/sync/workbench_fixture.h"

namespace {

using common::Json;
using records_test::Response;
using settings_test::CS_PASSWORD;
using settings_test::CS_USER;
using workbench_test::WorkbenchTest;

class SyncApi : public WorkbenchTest {};

TEST_F(SyncApi, AnEmptyOrMissingTargetListRunsEveryStep) {
  for (const char* body : {"", R"({"targets": null, "mode": ""})", R"({"targets": "", "mode": 0})",
                           R"({"targets": [], "mode": false})", R"({"targets": {}})", R"({"targets": false})",
                           R"({"targets": 0})"}) {
    Response r = post("/api/sync/run", body);
    ASSERT_EQ(r.status, 200) << body << " -> " << r.body;
    Json result = r.json();
    EXPECT_EQ(result["targets"], Json::parse(R"(["cs_contract", "eco_furnace", "match"])")) << body;
    EXPECT_EQ(result["mode"], "incremental") << body;
    // Without credentials both platform steps fail inside the run; the reconcile still decides
    // the status.
    EXPECT_EQ(result["results"]["cs_contract"]["status"], "error") << body;
    EXPECT_EQ(result["results"]["match"]["status"], "ok") << body;
    EXPECT_EQ(result["reconcile_ok"], true) << body;
  }
  EXPECT_TRUE(cs_platform.requests().empty());
}

TEST_F(SyncApi, TargetsAreCheckedHereOrByTheRun) {
  for (const char* body : {R"({"targets": 5})", R"({"targets": true})", R"({"targets": {"a": 1}})"}) {
    Response r = post("/api/sync/run", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.error(), "targets 必须是数组") << body;
  }
  EXPECT_EQ(count("sync_logs"), 0);

  Response r = post("/api/sync/run", R"({"targets": ["bogus"]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "未知的同步目标：'bogus'");
  EXPECT_EQ(count("sync_logs"), 0);

  // A single name is a list of one; the lock was let go by the refused run.
  r = post("/api/sync/run", R"({"targets": "match", "mode": "full"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["targets"], Json::parse(R"(["match"])"));
  EXPECT_EQ(r.json()["mode"], "full");
  EXPECT_FALSE(r.json()["results"].contains("cs_contract"));
  EXPECT_EQ(count("sync_logs"), 1);
}

TEST_F(SyncApi, ASecondRunWhileOneIsUnderwayIsRefused) {
  ASSERT_EQ(put_settings({{"cs_contract", {{"username", CS_USER}, {"password", CS_PASSWORD}}}}).status, 200);
  std::promise<void> login_reached;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  cs_account.before_login_answer([&login_reached, released] {
    login_reached.set_value();
    released.wait();
  });
  std::future<Response> first = std::async(std::launch::async, [this] {
    return post("/api/sync/run", R"({"targets": ["cs"]})");
  });
  login_reached.get_future().wait();

  Response second = post("/api/sync/run", R"({"targets": ["match"]})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.error(), "已有同步任务正在执行，请稍后再试");
  release.set_value();

  // The fake has no order lists: the contract step fails inside the run, which still answers 200.
  Response done = first.get();
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["results"]["cs_contract"]["status"], "error");
  EXPECT_EQ(done.json()["targets"], Json::parse(R"(["cs_contract"])"));
  EXPECT_EQ(done.json()["results"]["match"]["status"], "ok");
  // The login's token pair went to the server's own credentials file.
  EXPECT_EQ(stored()["cs_contract"]["token"], cs_account.token());

  Response third = post("/api/sync/run", R"({"targets": ["match"]})");
  EXPECT_EQ(third.status, 200) << third.body;
}

TEST_F(SyncApi, AnEcoRunFillsTheRawTablesAndTheStatus) {
  Response before = server.get("/api/sync/status");
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.json()["sources"]["eco_furnace"]["status"], "never");
  EXPECT_EQ(before.json()["eco"]["configured"], false);

  connect_eco_openapi();
  eco.add_furnace("400", Json{{"ID", "hl-901"}, {"Title", "受限炉 901"}, {"CreateTime", "2026-03-01 09:00:00"}});
  eco.add_furnace("400", Json{{"ID", "hl-902"}, {"Title", "受限炉 902"}, {"CreateTime", "2026-03-02 09:00:00"}});
  Response run = post("/api/sync/run", R"({"targets": "eco"})");
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.json()["results"]["eco_furnace"]["status"], "ok") << run.body;

  Response status = server.get("/api/sync/status");
  ASSERT_EQ(status.status, 200) << status.body;
  Json report = status.json();
  EXPECT_EQ(report["sources"]["eco_furnace"]["status"], "ok");
  EXPECT_EQ(report["sources"]["match"]["status"], "ok");
  EXPECT_EQ(report["sources"]["cs_contract"]["status"], "never");
  EXPECT_EQ(report["counts"]["raw_eco_furnaces"], 2);
  EXPECT_EQ(report["eco"]["configured"], true);
  EXPECT_EQ(report["credentials"]["eco"]["partner_id"], workbench_test::ECO_PARTNER);

  Response raw = server.get("/api/raw/furnaces?search=902");
  ASSERT_EQ(raw.status, 200) << raw.body;
  EXPECT_EQ(raw.json()["total"], 1);
  EXPECT_EQ(raw.json()["items"][0]["furnace_id"], "hl-902");
  EXPECT_EQ(raw.json()["items"][0]["raw_json"]["Title"], "受限炉 902");
}

TEST_F(SyncApi, DirectOrdersAreStoredForTheWantedPlatforms) {
  const std::string sells = R"([{"platform": "BUFF", "id": "s-1", "name": "AK-47 | 红线", "price": 5, "status": "交易成功"},
                                {"platform": "C5", "id": "s-2", "name": "AK-47 | 红线", "price": 6, "status": "交易成功"}])";
  Response r = post("/api/sync/direct-orders",
                    R"({"sell_orders": )" + sells + R"(, "platforms": "buff163", "run_reconcile": 0})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json result = r.json();
  EXPECT_EQ(result["platforms"], Json::parse(R"(["BUFF"])"));
  EXPECT_EQ(result["sell_upserted"], 1);
  EXPECT_EQ(result["skipped"], 1);
  EXPECT_EQ(result["match"], Json::object());  // no reconcile asked for

  Response listed = server.get("/api/raw/sells");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.json()["total"], 1);
  EXPECT_EQ(listed.json()["items"][0]["order_id"], "s-1");

  // No body: no orders, every platform, and the reconcile runs.
  r = post("/api/sync/direct-orders", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["platforms"].size(), 5u);
  EXPECT_EQ(r.json()["match"]["status"], "ok");

  const struct {
    const char* body;
    const char* error;
  } refused[] = {
      {R"({"sell_orders": {"id": "s-9"}})", "sell_orders 必须是数组"},
      {R"({"purchase_orders": "p-1"})", "purchase_orders 必须是数组"},
      {R"({"platforms": 7})", "platforms 必须是平台代码数组"},
      {R"({"platforms": "steam"})", "未知的平台代码：'steam'（可选 BUFF, YOUYOU, CSFLOAT, ECO, C5）"},
  };
  for (const auto& row : refused) {
    Response bad = post("/api/sync/direct-orders", row.body);
    EXPECT_EQ(bad.status, 400) << row.body;
    EXPECT_EQ(bad.error(), row.error) << row.body;
  }
  EXPECT_EQ(count("raw_sell_orders"), 1);
}

TEST_F(SyncApi, ARolledBackReconcileAnswers500WithTheWholeResult) {
  // The automatic sell matching will bind this order by its asset id, and the ledger refuses the
  // write: the pass is rolled back.
  sql("INSERT INTO furnace_records (id, period_name, recipe_name, output_name_d, sale_status, result_asset_id) "
      "VALUES (1, '2026-03', '配方一', 'AK-47 | 红线', 'pending_sale', 'A-77')");
  sql("INSERT INTO raw_sell_orders (order_id, platform, item_name, gross_price, asset_id, sold_at, status) "
      "VALUES ('s-1', 'BUFF', 'AK-47 | 红线', 12, 'A-77', '2026-03-02 10:00:00', '交易成功')");
  sql("CREATE TRIGGER refuse_sale BEFORE UPDATE OF output_sold_f ON furnace_records "
      "BEGIN SELECT RAISE(ABORT, '账本拒绝写入'); END");

  Response r = post("/api/sync/run", R"({"targets": ["match"]})");
  ASSERT_EQ(r.status, 500) << r.body;
  Json result = r.json();
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["reconcile_ok"], false);
  EXPECT_EQ(result["targets"], Json::parse(R"(["match"])"));
  EXPECT_EQ(result["results"]["match"]["status"], "error");
  EXPECT_NE(result["error"].get<std::string>().find("账本拒绝写入"), std::string::npos) << result["error"];
  for (const char* key : {"mode", "matched_auto_count", "candidate_count"}) EXPECT_TRUE(result.contains(key)) << key;

  r = post("/api/sync/direct-orders", R"({"platforms": ["BUFF"]})");
  ASSERT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.json()["reconcile_ok"], false);
  EXPECT_EQ(r.json()["message"].get<std::string>().rfind("直连订单已入库，但自动对账已回滚：", 0), 0u);

  // Without the reconcile nothing was rolled back.
  r = post("/api/sync/direct-orders", R"({"run_reconcile": false})");
  EXPECT_EQ(r.status, 200) << r.body;
}

// A record whose link to a later furnace is no integer stops the page, and with it the run and
// the direct ingest, after their work is committed.
TEST_F(SyncApi, ARunAndADirectIngestFailWhereThePageFails) {
  sql("INSERT INTO furnace_records (id, period_name, recipe_name, sale_status, reinvested_to_furnace_id) "
      "VALUES (1, '2026-03', '配方一', 'settled', 'x7')");
  const std::string refused = "ID 必须是整数：'x7'";
  Response r = server.get("/api/sync/candidates");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.error(), refused);

  r = post("/api/sync/run", R"({"targets": ["match"]})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.error(), refused);
  EXPECT_EQ(count("sync_logs"), 1);  // the reconcile pass ran and logged

  r = post("/api/sync/direct-orders",
           R"({"sell_orders": [{"platform": "BUFF", "id": "s-1", "name": "AK-47 | 红线", "price": 5,
                                "status": "交易成功"}]})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.error(), refused);
  EXPECT_EQ(count("raw_sell_orders"), 1);  // stored before the count
}

TEST_F(SyncApi, RoutesMatchMethodAndPathExactly) {
  EXPECT_EQ(server.get("/api/sync/run").error(), "接口不存在: GET /api/sync/run");
  EXPECT_EQ(post("/api/sync/status").error(), "接口不存在: POST /api/sync/status");
  EXPECT_EQ(server.get("/api/platform-orders/").status, 404);
  EXPECT_EQ(server.get("/api/eco/orders/one-click").status, 404);
}

}  // namespace
