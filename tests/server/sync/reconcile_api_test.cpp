// The reconcile page and its manual actions over HTTP: what each endpoint takes from its body
// (presence, aliases, flags and number conversions), the actions' effect on the ledger, and the
// page read again after them.
#include <gtest/gtest.h>

#include <string>

#include "server/sync/workbench_fixture.h"

namespace {

using common::Json;
using records_test::Response;
using workbench_test::WorkbenchTest;

// Each test starts from two furnace records waiting for a sale, two sales and two purchases. It
// posts a manual action, checks the answer, and then reads the effect either from the candidates
// page with row_of() or straight from the ledger with record(). Later steps in a test often depend
// on earlier ones, because a bound order or output is what makes the next request a conflict.
// Refusals are checked for their text and for leaving the ledger as it was.
class ReconcileApi : public WorkbenchTest {
 protected:
  void SetUp() override {
    sql("INSERT INTO furnace_records (id, period_name, recipe_name, cost_b, output_name_d, output_value_e, "
        "sale_status, occurred_at, created_at) VALUES "
        "(1, '2026-03', '配方一', 10, 'AK-47 | 红线', 12, 'pending_sale', '2026-03-01 10:00:00', '2026-03-01 09:00:00'), "
        "(2, '2026-03', '配方二', 20, 'M4A1 消音型 | 印花集', 30, 'pending_sale', '2026-03-05 10:00:00', "
        "'2026-03-05 09:00:00')");
    // The second sale has the text "0" as its order id, which separates a real id from a missing
    // value, and it has no net price.
    sql("INSERT INTO raw_sell_orders (order_id, platform, item_name, gross_price, net_price, sold_at, status) VALUES "
        "('s-1', 'BUFF', 'AK-47 | 红线', 12, 11.5, '2026-03-02 10:00:00', '交易成功'), "
        "('0', 'C5', 'AK-47 | 红线', 13, NULL, '2026-03-02 11:00:00', '交易成功')");
    sql("INSERT INTO raw_purchase_orders (order_id, platform, item_name, price, ordered_at, status) VALUES "
        "('p-1', 'BUFF', 'AK-47 | 红线', 4, '2026-02-20 10:00:00', '交易成功'), "
        "('p-2', 'BUFF', 'AK-47 | 红线', 5.5, '2026-02-21 10:00:00', '交易成功')");
  }

  // Gives null when no row of the page has the id.
  Json row_of(const Json& page, std::int64_t id) const {
    for (const Json& row : page["reconcile_rows"]) {
      if (row["id"] == id) return row;
    }
    return Json();
  }
  // Opens a new connection for each read and so sees what the server has committed. The record
  // must exist, since the result is used without a check.
  Json record(std::int64_t id) const {
    db::LedgerConnection conn = server.connect();
    return conn.query_one("SELECT * FROM furnace_records WHERE id = ?", {id})->to_object();
  }
};

TEST_F(ReconcileApi, CandidatesThenASellBindingByHand) {
  Response page = server.get("/api/sync/candidates");
  ASSERT_EQ(page.status, 200) << page.body;
  // Both seeded records are still waiting for a sale.
  EXPECT_EQ(page.json()["counts"]["pending_sell"], 2);
  EXPECT_EQ(row_of(page.json(), 1)["sale_status"], "pending_sale");

  // "false" is a non-empty value: the net price is booked.
  Response r = post("/api/sync/bind-sell", R"({"furnace_id": "1", "sell_order_id": "s-1", "use_net_price": "false"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // With the net price chosen, s-1 is booked at 11.5 and not at its gross 12. The furnace id
  // arrives as the text "1" and is converted.
  EXPECT_EQ(r.json()["price_basis"], "net_price");
  EXPECT_EQ(r.json()["output_sold_f"], 11.5);
  EXPECT_EQ(r.json()["record"]["sale_status"], "settled");
  // An explicit null is false: the gross price.
  r = post("/api/sync/bind-sell", R"({"furnace_id": 1.9, "sell_order_id": "s-1", "use_net_price": null, "platform": "buff163"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The furnace id 1.9 is cut to 1, so this binds the same order to the same record again. That is
  // no duplicate: the price is simply booked anew, and the spelling buff163 is accepted for an
  // order stored as BUFF.
  EXPECT_EQ(r.json()["price_basis"], "gross_price");
  EXPECT_EQ(r.json()["output_sold_f"], 12.0);
  EXPECT_EQ(record(1)["matched_sell_order_id"], "s-1");

  page = server.get("/api/sync/candidates");
  ASSERT_EQ(page.status, 200) << page.body;
  // The settled record no longer counts, so two becomes one.
  EXPECT_EQ(page.json()["counts"]["pending_sell"], 1);
  EXPECT_EQ(row_of(page.json(), 2)["sale_status"], "pending_sale");
  EXPECT_EQ(record(1)["output_sold_f"], 12.0);

  // The text "0" is an order id; the operation's own refusals come back as 400 with their text.
  r = post("/api/sync/bind-sell", R"({"furnace_id": 0, "sell_order_id": "0"})");
  EXPECT_EQ(r.status, 400);
  // Furnace id 0 counts as given and fails only at the lookup, whereas a numeric 0 as
  // sell_order_id is treated as missing.
  EXPECT_EQ(r.error(), "炉子记录不存在：id=0");
  r = post("/api/sync/bind-sell", R"({"furnace_id": 2, "sell_order_id": "s-1"})");
  EXPECT_EQ(r.status, 400);
  // Record 1 holds s-1 from the steps above, and the message names it.
  EXPECT_EQ(r.error(), "该卖单已绑定至记录 #1，请勿重复绑定");
}

TEST_F(ReconcileApi, PurchaseOrdersBecomeTheCost) {
  // The list may mix plain ids with objects that also name the platform.
  Response r = post("/api/sync/bind-purchase", R"({"furnace_id": 2, "purchase_order_ids": ["p-1", {"order_id": "p-2", "platform": "BUFF"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // 4 + 5.5 = 9.5, which replaces the old cost of 20 and is not added to it.
  EXPECT_EQ(r.json()["cost_b"], 9.5);
  EXPECT_EQ(record(2)["cost_b"], 9.5);
  r = post("/api/sync/bind-purchase", R"({"furnace_id": 1, "purchase_order_ids": ["p-1"]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "该买单已被其他炉次占用，请勿重复绑定");
  // p-1 belongs to record 2 by now, and the refusal leaves the seeded cost of record 1 alone.
  EXPECT_EQ(record(1)["cost_b"], 10.0);
}

TEST_F(ReconcileApi, AReusedOutputIsBoundAndUnboundOnEitherPath) {
  // The short names source_id and target_id are used on one path and the long ones on the other,
  // and both paths take either. Numbers may come as text, and the flag 1 is read as true.
  Response r = post("/api/reconcile/bind-reinvest", R"({"source_id": "1", "target_id": 2, "transfer_value": "12.5",
                                                       "add_to_target_cost": 1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["transfer_value"], 12.5);
  EXPECT_EQ(r.json()["add_to_target_cost"], true);
  EXPECT_EQ(record(1)["reinvested_to_furnace_id"], 2);
  // 20 + 12.5 = 32.5: the transferred value is added to the cost of the target.
  EXPECT_EQ(record(2)["cost_b"], 32.5);

  // The other way round would close a loop: the operation's refusal, as a 400.
  r = post("/api/sync/bind-reinvest", R"({"source_furnace_id": 2, "target_furnace_id": 1})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(record(2)["reinvested_to_furnace_id"], nullptr);

  r = post("/api/sync/unbind-reinvest", R"({"source_id": 1.0})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["target_furnace_id"], 2);
  EXPECT_EQ(record(1)["reinvested_to_furnace_id"], nullptr);
  // Unbinding takes the 12.5 out again, so the cost returns from 32.5 to 20.
  EXPECT_EQ(record(2)["cost_b"], 20.0);
  r = post("/api/reconcile/unbind-reinvest", R"({"source_furnace_id": 1})");
  // The link is already gone, so a second unbind is an error and not a silent success.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "产物 #1 未绑定回炉目标");
}

// The faults of an outside check: a directly ingested USD price of 1e308 bound as a cost, a reinvest
// value of 1e308, and a platform text echoed back as the order stored it.
TEST_F(ReconcileApi, OutOfRangeAmountsAre400AndStoredPlatformTextsBind) {
  // Inserted by SQL, the price skips the check that direct-orders makes on incoming amounts, so
  // the binding itself has to catch it.
  sql("INSERT INTO raw_purchase_orders (order_id, platform, price, status) VALUES ('p-usd', 'CSFLOAT', 1e308, 'verified')");
  sql("INSERT INTO raw_sell_orders (order_id, platform, item_name, gross_price, status) VALUES "
      "('y-1', '悠悠有品', 'AK-47 | 红线', 15, '交易成功')");
  // 1e308 is a finite number, so a test for finiteness alone would let it through; the limit on
  // the absolute value is what refuses it.
  const char* range = "金额超出范围（须为有限数且绝对值不超过 1000000000000）";
  Response r = post("/api/sync/bind-purchase", R"({"furnace_id": 2, "purchase_order_ids": ["p-usd"]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), std::string("买单 p-usd ") + range);
  r = post("/api/sync/bind-reinvest", R"({"source_id": 1, "target_id": 2, "transfer_value": 1e308})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), std::string("回炉转移估值") + range);
  r = post("/api/sync/direct-orders",
           R"({"purchase_orders": [{"platform": "CSFLOAT", "id": "d-1", "name": "AK", "price": 1e308, "status": "verified"}]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), std::string("买单 d-1（CSFLOAT）") + range);
  // Read after all three refusals: neither the cost nor the reinvest link has moved.
  EXPECT_EQ(record(2)["cost_b"], 20.0);
  EXPECT_EQ(record(1)["reinvested_to_furnace_id"], nullptr);

  r = post("/api/sync/bind-sell", R"({"furnace_id": 1, "sell_order_id": "y-1", "platform": "悠悠有品"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The platform text is accepted because order y-1 was stored with exactly that text.
  EXPECT_EQ(r.json()["platform"], "悠悠有品");
  EXPECT_EQ(r.json()["output_sold_f"], 15.0);
  r = post("/api/sync/bind-sell", R"({"furnace_id": 2, "sell_order_id": "s-1", "platform": "悠悠有品"})");
  EXPECT_EQ(r.status, 400);
  // The same text is refused for s-1, which is stored under BUFF: it only passes as an echo of the
  // order's own value, not as a platform code.
  EXPECT_EQ(r.error(), "未知的平台代码：'悠悠有品'");
}

TEST_F(ReconcileApi, BodiesAreCheckedBeforeTheLedgerIsTouched) {
  const char* not_numbers = "source_furnace_id / target_furnace_id / transfer_value / slot_index 必须是数字";
  // In the bind-reinvest row with a null source_furnace_id, the alias source_id is given and still
  // not used: an alias counts only when the long name is absent. An empty transfer_value is a bad
  // number, not a missing one, and 1e999, too large for a double, gets the number error too.
  const struct {
    const char* target;
    const char* body;
    const char* error;
  } rows[] = {
      {"/api/sync/bind-sell", "", "请求体不能为空，需为 JSON 对象"},
      {"/api/sync/bind-sell", R"({"sell_order_id": "s-1"})", "缺少 furnace_id 或 sell_order_id"},
      {"/api/sync/bind-sell", R"({"furnace_id": null, "sell_order_id": "s-1"})", "缺少 furnace_id 或 sell_order_id"},
      {"/api/sync/bind-sell", R"({"furnace_id": 1, "sell_order_id": 0})", "缺少 furnace_id 或 sell_order_id"},
      {"/api/sync/bind-sell", R"({"furnace_id": 1, "sell_order_id": false})", "缺少 furnace_id 或 sell_order_id"},
      {"/api/sync/bind-sell", R"({"furnace_id": 1, "sell_order_id": ""})", "缺少 furnace_id 或 sell_order_id"},
      {"/api/sync/bind-purchase", R"({"furnace_id": 2, "purchase_order_ids": "p-1"})", "缺少 furnace_id 或 purchase_order_ids"},
      {"/api/sync/bind-purchase", R"({"furnace_id": 2, "purchase_order_ids": []})", "缺少 furnace_id 或 purchase_order_ids"},
      {"/api/sync/bind-purchase", R"({"purchase_order_ids": ["p-1"]})", "缺少 furnace_id 或 purchase_order_ids"},
      {"/api/sync/bind-reinvest", R"({"source_furnace_id": null, "source_id": 1, "target_id": 2})",
       "缺少 source_furnace_id 或 target_furnace_id"},
      {"/api/reconcile/bind-reinvest", R"({"source_id": 1})", "缺少 source_furnace_id 或 target_furnace_id"},
      {"/api/sync/bind-reinvest", R"({"source_id": 1, "target_id": 2, "transfer_value": ""})", not_numbers},
      {"/api/sync/bind-reinvest", R"({"source_id": 1, "target_id": 2, "slot_index": "x"})", not_numbers},
      {"/api/sync/bind-reinvest", R"({"source_id": "1a", "target_id": 2})", not_numbers},
      {"/api/sync/bind-reinvest", R"({"source_id": 1, "target_id": [2]})", not_numbers},
      {"/api/sync/unbind-reinvest", "{}", "缺少 source_furnace_id"},
      {"/api/sync/unbind-reinvest", R"({"source_furnace_id": null, "source_id": 1})", "缺少 source_furnace_id"},
      {"/api/reconcile/unbind-reinvest", R"({"source_furnace_id": "x"})", "source_furnace_id 必须是数字"},
      {"/api/reconcile/unbind-reinvest", R"({"source_furnace_id": [1]})", "source_furnace_id 必须是数字"},
      {"/api/reconcile/unbind-reinvest", R"({"source_furnace_id": 1e999})", "source_furnace_id 必须是数字"},
  };
  for (const auto& row : rows) {
    Response r = post(row.target, row.body);
    EXPECT_EQ(r.status, 400) << row.target << " " << row.body;
    EXPECT_EQ(r.error(), row.error) << row.target << " " << row.body;
  }
  // A furnace id that is no integer is refused inside the call, with nothing written.
  Response r = post("/api/sync/bind-sell", R"({"furnace_id": "12a", "sell_order_id": "s-1"})");
  EXPECT_EQ(r.status, 400);
  r = post("/api/sync/bind-purchase", R"({"furnace_id": {"id": 2}, "purchase_order_ids": ["p-1"]})");
  EXPECT_EQ(r.status, 400);
  // These values are still the seeded ones after every refused body above, including the two whose
  // furnace id could not be converted.
  EXPECT_EQ(record(1)["sale_status"], "pending_sale");
  EXPECT_EQ(record(2)["cost_b"], 20.0);
}

}  // namespace
