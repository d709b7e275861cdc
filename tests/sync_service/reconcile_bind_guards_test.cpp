// The manual bindings at their edges: large selections, amounts no record may hold, and platform
// texts the alias table does not know but the stored order carries.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "ledger_backend/sync_service/sync_service.h"
#include "reconcile_consistency.h"
#include "reuse_test_ledger.h"

namespace {

using common::Json;

// Runs the manual purchase, sale and reinvest bindings against a temporary ledger with selections,
// amounts and platform texts at the limits of what they accept. A refused call throws a
// ValueError, which refusal() turns into its message, and the tests that check for side effects
// compare snapshot() before and after. Accepted bindings are then mostly checked as a whole by
// expect_consistent(). RANGE is the common ending of the messages for amounts whose absolute value
// exceeds 1e12; each test puts the name of the amount in front.
constexpr const char* RANGE = "金额超出范围（须为有限数且绝对值不超过 1000000000000）";

// The context only borrows the ledger's connection, so the ledger must live at least as long; both
// are members here. The clock is fixed to keep written time stamps repeatable.
class BindGuards : public ::testing::Test {
 protected:
  BindGuards() {
    ctx.conn = &ledger.conn();
    ctx.now = [] { return std::string("2024-06-01 12:00:00"); };
  }

  // Catches ValueError alone, so an exception of another type escapes and fails the test. The
  // fallback text equals no real message, which makes an unexpected success show up in the
  // comparison.
  std::string refusal(const std::function<void()>& call) {
    try {
      call();
    } catch (const common::ValueError& error) {
      return error.what();
    }
    return "<no refusal>";
  }
  void purchase(const char* platform, const char* order_id, double price, const char* status = "success") {
    ledger.insert("raw_purchase_orders",
                  {{"platform", platform}, {"order_id", order_id}, {"price", price}, {"status", status}});
  }
  // Flattens each resolved key to "id@platform". An id without a known platform ends in a bare
  // "@", as in "N0@".
  std::vector<std::string> keys(const Json& selection) {
    std::vector<std::string> out;
    for (const auto& key : sync_service::_resolve_platform_order_keys(ledger.conn(), selection)) {
      out.push_back(key.order_id + "@" + key.platform);
    }
    return out;
  }
  // Every column of every row the bindings write, to show that a refusal changed nothing.
  std::string snapshot() {
    return ledger.tables_text({"furnace_records", "furnace_materials", "purchase_order_claims", "raw_sell_orders"});
  }
  void expect_consistent() {
    // The consistency check returns a list of faults; a failure prints just the first.
    const auto faults = reconcile_test::ledger_faults(ledger.conn());
    EXPECT_TRUE(faults.empty()) << (faults.empty() ? "" : faults.front());
  }

  reuse_test::Ledger ledger;
  sync_service::SyncContext ctx;
};

TEST_F(BindGuards, SelectorsResolveOnceEachInFirstSeenOrder) {
  purchase("BUFF", "A1", 1.0);
  purchase("C5", "A1", 2.0);
  purchase("buff", "M", 1.0);  // two texts of one platform
  purchase("BUFF", "M", 1.0);
  purchase("", "E", 1.0);  // an order stored without a platform
  std::vector<std::string> expected;
  Json selection = Json::array();
  // None of these ids is stored. Resolving keeps them with an empty platform instead of refusing
  // them; the missing orders are reported later, by the binding itself.
  for (int i = 0; i < 3000; ++i) {
    const std::string id = "N" + std::to_string(i);
    selection.push_back(id);
    expected.push_back(id + "@");
  }
  // The same ids in reverse add no keys and must not disturb the first-seen order.
  for (int i = 2999; i >= 0; --i) selection.push_back("N" + std::to_string(i));
  // The alias resolves to the stored "C5", so the later selector that says "C5" is a repeat of
  // this one.
  selection.push_back(Json{{"platform", "c5game"}, {"order_id", "A1"}});
  // A bare id stored under two platforms is normally ambiguous, but "buff" and "BUFF" are one
  // platform, so this resolves to M@BUFF.
  selection.push_back("M");
  selection.push_back(Json{{"platformCode", "BUFF"}, {"orderId", "M"}});
  selection.push_back("E");
  selection.push_back(Json{{"platform", "C5"}, {"order_id", "A1"}});
  // 6005 selectors shrink to 3003 keys: the 3000 unknown ids and these three.
  expected.insert(expected.end(), {"A1@C5", "M@BUFF", "E@"});
  EXPECT_EQ(keys(selection), expected);

  // The first failing selector decides, whether its failure needs a look-up or not.
  const struct {
    Json selection;
    std::string message;
  } cases[] = {
      {Json::array({"A1", Json{{"platform", "BUFF"}, {"order_id", ""}}}),
       "订单 A1 存在于多个平台（BUFF, C5），请显式指定 platform"},
      {Json::array({Json{{"platform", "BUFF"}, {"order_id", ""}}, "A1"}), "订单号不能为空"},
      {Json::array({"N1", Json{{"platform", "xyz"}, {"order_id", "A1"}}, nullptr}), "未知的平台代码：'xyz'"},
      {Json::array({"N1", nullptr, Json{{"platform", "xyz"}, {"order_id", "A1"}}}), "订单号不能为空"},
      {Json::array({Json{{"platform", "xyz"}, {"order_id", ""}}}), "未知的平台代码：'xyz'"},
      {Json::array({Json{{"platform", 7}, {"order_id", "A1"}}}), "未知的平台代码：7"},
  };
  // The first two cases hold the same selectors in opposite order and so give different messages.
  // Unknown ids such as N1 do not stop the scan, a bad platform is reported before an empty id in
  // the same selector, and a numeric platform is printed without quotes.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { keys(c.selection); }), c.message) << c.selection.dump();
  }
}

TEST_F(BindGuards, ManyUnknownIdsAreListedInSelectionOrder) {
  const std::int64_t furnace = ledger.furnace({});
  purchase("BUFF", "K", 1.0);
  Json selection = Json::array({"K"});
  std::string listed;
  for (int i = 0; i < 20000; ++i) {
    // 7919 shares no factor with 20000, so the ids run through every number below 20000 once, out
    // of order: U0, U7919, U15838, U3757. A sorted list in the message would therefore fail. The
    // largest product, about 158 million, fits an int.
    const std::string id = "U" + std::to_string(i * 7919 % 20000);
    selection.push_back(id);
    // Each id is selected twice but expected once in the message. The stored order K must not be
    // listed, nor may it be bound on its own.
    selection.push_back(id);
    listed += (listed.empty() ? "" : ", ") + id;
  }
  const std::string before = snapshot();
  EXPECT_EQ(refusal([&] { sync_service::bind_purchase_orders(ctx, furnace, selection); }), "以下买单不存在：" + listed);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(BindGuards, OrderIdLookupIsIndexedAlsoAfterAnOldLedgerIsUpgraded) {
  // Asks SQLite for the query plan without running the query, then looks for the index name in it.
  const auto plan_uses_index = [](db::LedgerConnection& conn) {
    std::string plan;
    for (const auto& row :
         conn.execute("EXPLAIN QUERY PLAN SELECT platform FROM raw_purchase_orders WHERE order_id = ?", {"x"})) {
      plan += row.to_object().dump();
    }
    return plan.find("idx_raw_purchase_order_id") != std::string::npos;
  };
  EXPECT_TRUE(plan_uses_index(ledger.conn()));

  // A ledger from before the platform key: the table is rebuilt, and the index is there at once.
  test_support::TempDir dir;
  const std::string path = dir.file("old.db");
  {
    auto conn = db::init_db(path);
    // Dropping the table also drops its indexes. The replacement is keyed on order_id alone, which
    // is the old layout the next init_db has to recognise.
    conn.execute_script(R"SQL(
      DROP TABLE raw_purchase_orders;
      CREATE TABLE raw_purchase_orders (order_id TEXT PRIMARY KEY, platform TEXT NOT NULL DEFAULT '', price REAL,
                                        status TEXT NOT NULL DEFAULT '');
      INSERT INTO raw_purchase_orders VALUES ('p1', 'BUFF', 3.5, 'success');
      INSERT INTO furnace_records (id, period_name, recipe_name) VALUES (1, '2024-05', 'r');
    )SQL");
    ASSERT_FALSE(db::_index_present(conn, "idx_raw_purchase_order_id"));
  }
  // Opens the same file again after the block above has closed its connection; this second init
  // does the upgrade.
  auto upgraded = db::init_db(path);
  EXPECT_TRUE(db::_platform_pk_present(upgraded, "raw_purchase_orders"));
  EXPECT_TRUE(plan_uses_index(upgraded));
  sync_service::SyncContext old_ctx;
  // The fixture's context points at the other ledger, so the upgraded one needs its own.
  old_ctx.conn = &upgraded;
  old_ctx.now = ctx.now;
  EXPECT_EQ(sync_service::bind_purchase_orders(old_ctx, 1, Json::array({"p1"}))["cost_b"], 3.5);
}

TEST_F(BindGuards, AmountsBeyondTheRecordBoundAreRefusedAndNothingChanges) {
  const std::int64_t furnace = ledger.furnace({{"cost_b", 5.0}});
  const std::int64_t sold = ledger.furnace({{"recipe_name", "r2"}, {"sale_status", "pending_sale"}});
  purchase("BUFF", "OK", 5.0);
  // Gives the record a claim and a cost beforehand, so that a refused rebinding has something to
  // damage.
  sync_service::bind_purchase_orders(ctx, furnace, Json::array({"OK"}));
  purchase("CSFLOAT", "HUGE", 1e308, "verified");  // USD: times the rate it is no longer finite
  // Each price is within the bound, but the sum of 1.2e12 is not, so the total needs its own
  // check. The EDGE pair adds up to exactly 1e12.
  purchase("BUFF", "H1", 6e11);
  purchase("BUFF", "H2", 6e11);
  purchase("BUFF", "EDGE1", 5e11);
  purchase("BUFF", "EDGE2", 5e11);
  ledger.sell_order({{"order_id", "S-OK"}, {"gross_price", 10.0}});
  sync_service::bind_sell_order(ctx, sold, "S-OK");
  ledger.sell_order({{"order_id", "S-HUGE"}, {"platform", "CSFLOAT"}, {"gross_price", 1e308}, {"status", "verified"}});
  // The gross price is harmless while the net price is out of range below zero, which shows that
  // the bound applies to the absolute value.
  ledger.sell_order({{"order_id", "S-NEG"}, {"gross_price", 1.0}, {"net_price", -2e12}});

  const std::string before = snapshot();
  const struct {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[&] { sync_service::bind_purchase_orders(ctx, furnace, Json::array({"OK", "HUGE"})); },
       std::string("买单 HUGE ") + RANGE},
      {[&] { sync_service::bind_purchase_orders(ctx, furnace, Json::array({"H1", "H2"})); },
       std::string("买单合计") + RANGE},
      {[&] { sync_service::bind_sell_order(ctx, sold, "S-HUGE"); }, std::string("卖单 S-HUGE ") + RANGE},
      {[&] { sync_service::bind_sell_order(ctx, sold, "S-NEG"); }, std::string("卖单 S-NEG ") + RANGE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.call), c.message);
    EXPECT_EQ(snapshot(), before) << c.message;
  }
  // The bound itself is a valid amount; a sale booked on its gross price is too.
  EXPECT_EQ(sync_service::bind_purchase_orders(ctx, furnace, Json::array({"EDGE1", "EDGE2"}))["cost_b"], 1e12);
  // The same order was refused above with the default flag. Passing false books the gross price of
  // 1.0, so the net price of -2e12 does not enter the record.
  EXPECT_EQ(sync_service::bind_sell_order(ctx, sold, "S-NEG", false)["output_sold_f"], 1.0);
  expect_consistent();
}

TEST_F(BindGuards, ReinvestValuesAndTheTargetCostStayInRange) {
  const std::int64_t producer = ledger.furnace({{"sale_status", "pending_sale"}, {"output_value_e", 100.0},
                                                {"occurred_at", "2024-05-01 10:00:00"}});
  // Its stored output value is itself beyond the bound, for the case that passes no value and
  // falls back to it.
  const std::int64_t priceless = ledger.furnace({{"sale_status", "pending_sale"}, {"output_value_e", 5e12},
                                                 {"occurred_at", "2024-05-01 10:00:00"}});
  // Leaves room for 5e10 more cost: adding 1e11 gives 1.05e12 and is refused, adding 5e10 gives
  // exactly 1e12 and is accepted.
  const std::int64_t target = ledger.furnace({{"sale_status", "pending_sale"}, {"cost_b", 9.5e11},
                                              {"occurred_at", "2024-05-03 10:00:00"}});
  const std::string before = snapshot();
  const struct {
    std::int64_t source;
    // May be a number, numeric text or null. "1e13" is read as a number and fails the range,
    // whereas "inf" is refused earlier as not finite.
    Json value;
    bool add_cost;
    std::string message;
  } cases[] = {
      {producer, 1e308, false, std::string("回炉转移估值") + RANGE},
      {producer, "1e13", false, std::string("回炉转移估值") + RANGE},
      {producer, "inf", false, "回炉转移估值必须为有限正数"},
      {priceless, nullptr, false, std::string("回炉转移估值") + RANGE},
      {producer, 1e11, true, std::string("目标炉成本") + RANGE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { sync_service::bind_reinvest_output(ctx, c.source, target, c.value, nullptr, c.add_cost); }),
              c.message)
        << c.value.dump();
    EXPECT_EQ(snapshot(), before) << c.value.dump();
  }
  EXPECT_EQ(sync_service::bind_reinvest_output(ctx, producer, target, 5e10, nullptr, true)["target"]["cost_b"], 1e12);
  expect_consistent();
}

TEST_F(BindGuards, AStoredPlatformTextSelectsItsOrder) {
  const std::int64_t furnace = ledger.furnace({{"sale_status", "pending_sale"}});
  const std::int64_t other = ledger.furnace({{"recipe_name", "r2"}});
  // Two sales share the id Y1 and differ only in platform text and price, so the booked amount
  // tells which one was selected.
  ledger.sell_order({{"order_id", "Y1"}, {"platform", "悠悠有品"}, {"gross_price", 30.0}, {"status", "交易成功"}});
  ledger.sell_order({{"order_id", "Y1"}, {"platform", "YOUYOU"}, {"gross_price", 40.0}, {"status", "交易成功"}});
  purchase("悠悠有品", "P1", 12.0, "交易成功");
  purchase("BUFF", "P1", 13.0);
  purchase("悠悠有品", "P2", 20.0, "交易成功");

  // The padded text is trimmed and matched to the order that carries it, giving 30.0 rather than
  // the 40.0 stored under YOUYOU.
  Json sold = sync_service::bind_sell_order(ctx, furnace, "Y1", true, " 悠悠有品 ");
  EXPECT_EQ(sold["platform"], "悠悠有品");
  EXPECT_EQ(sold["output_sold_f"], 30.0);
  EXPECT_EQ(ledger.conn().query_one("SELECT matched_furnace_id FROM raw_sell_orders WHERE platform = 'YOUYOU'")
                .value()[0],
            nullptr);
  // P1 also exists on BUFF, so the platform text has to decide. The two selectors use different
  // key spellings, and the cost is 12 + 20 = 32.
  Json bought = sync_service::bind_purchase_orders(
      ctx, other, Json::array({Json{{"platform", "悠悠有品"}, {"order_id", "P1"}},
                               Json{{"platformName", "悠悠有品"}, {"orderId", "P2"}}}));
  EXPECT_EQ(bought["cost_b"], 32.0);
  EXPECT_EQ(bought["purchase_order_refs"][0]["platform"], "悠悠有品");
  expect_consistent();

  // A text that is neither a code, an alias nor the order's own platform is still unknown, and the
  // refusal of the sell binding leaves an open transaction as it was.
  ledger.conn().execute("UPDATE furnace_records SET note = 'pending' WHERE id = ?", {other});
  EXPECT_EQ(refusal([&] { sync_service::bind_sell_order(ctx, other, "Y1", true, "悠悠有品x"); }),
            "未知的平台代码：'悠悠有品x'");
  // The uncommitted note update must still be pending: the refusal may neither commit nor roll
  // back the caller's work.
  EXPECT_TRUE(ledger.conn().in_transaction());
  ledger.conn().rollback();
  // The text is stored with Y1, but no order Z carries it. A match counts for the requested order
  // alone, not for the table as a whole.
  EXPECT_EQ(refusal([&] { sync_service::bind_sell_order(ctx, other, "Z", true, "悠悠有品"); }),
            "未知的平台代码：'悠悠有品'");
  EXPECT_EQ(refusal([&] {
              sync_service::bind_purchase_orders(ctx, other, Json::array({Json{{"platform", "悠悠有品"}, {"order_id", "B"}}}));
            }),
            "未知的平台代码：'悠悠有品'");
  // Under platformName an unmatched text is no error: the id is then resolved on its own.
  EXPECT_EQ(refusal([&] {
              sync_service::bind_purchase_orders(ctx, other, Json::array({Json{{"platformName", "悠悠有品"}, {"order_id", "B"}}}));
            }),
            "以下买单不存在：B");
}

}  // namespace
