// Locally collected orders: how one order in any accepted spelling becomes a raw row or is
// skipped, the platform scope, and the ingest around them.
#include <gtest/gtest.h>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/sync_service/sync_service.h"
#include "support/temp_dir.h"
#include "support/json_literal.h"

namespace {

using common::Json;
using test_support::J;

// Checks how locally collected orders become raw ledger rows. The plain tests hand JSON literals
// straight to the normalization helpers and need no database; the DirectIngest tests run the whole
// ingest against a fresh ledger file and read the tables and the sync log back. Normalization
// decides between a row and a skip, while the ingest adds refusal of a whole send, updates in
// place, log rows and the reconcile pass that follows. ALL is the scope both groups use, and its
// order matters: the ingest reports its platforms in this order.
const std::vector<std::string> ALL = {"BUFF", "YOUYOU", "CSFLOAT", "ECO", "C5"};

// Runs one order per table row through the normalizer. In the first row "buff163" becomes BUFF,
// the number 987 the text "987", and the text "12.5" the number 12.5. A key that is present
// settles its field even when its value is unusable: platform "Steam" hides the BUFF in
// platformName, and price 0 hides amount 9, so both orders are skipped instead of falling through
// to the next alias.
TEST(DirectOrderNormalization, AcceptedSpellingsAndSkips) {
  struct Row {
    const char* name;
    const char* role;
    const char* order;
    const char* expected;  // the row's members to check, or null for a skip
  } rows[] = {
      {"alias under platformName", "buyer",
       R"({"platformName": "buff163", "orderNum": 987, "name": "AK", "price": "12.5", "status": "交易成功"})",
       R"({"order_id": "987", "platform": "BUFF", "item_name": "AK", "market_hash_name": "", "float_value": null,
           "asset_id": "", "status": "交易成功", "price": 12.5, "ordered_at": ""})"},
      {"first platform key decides", "buyer",
       R"({"platform": "Steam", "platformName": "BUFF", "id": "1", "name": "AK", "price": 1, "status": "交易成功"})",
       nullptr},
      {"blank first id key hides the next", "buyer",
       R"({"platform": "BUFF", "order_id": "  ", "orderId": "9", "name": "AK", "price": 1, "status": "交易成功"})",
       nullptr},
      {"hash name only", "seller",
       R"({"platform": "c5game", "id": "s1", "hashName": "AK-47 | Redline", "price": 3, "status": "交易成功",
           "netPrice": 0, "createTime": 1700000000, "paintWear": "0.0712"})",
       R"({"order_id": "s1", "platform": "C5", "item_name": "", "market_hash_name": "AK-47 | Redline",
           "float_value": 0.0712, "gross_price": 3, "net_price": 0, "sold_at": "1700000000"})"},
      {"no name at all", "buyer", R"({"platform": "BUFF", "id": "1", "price": 1, "status": "交易成功"})", nullptr},
      {"first price key holds 0", "buyer",
       R"({"platform": "BUFF", "id": "1", "name": "AK", "price": 0, "amount": 9, "status": "交易成功"})", nullptr},
      {"price true", "buyer", R"({"platform": "BUFF", "id": "1", "name": "AK", "price": true, "status": "交易成功"})",
       nullptr},
      {"price nan text", "buyer",
       R"({"platform": "BUFF", "id": "1", "name": "AK", "price": "nan", "status": "交易成功"})", nullptr},
      {"unsettled", "buyer", R"({"platform": "BUFF", "id": "1", "name": "AK", "price": 1, "status": "待发货"})",
       nullptr},
      {"sale without net price", "seller",
       R"({"platform": "YOUYOU", "id": "2", "name": "AK", "gross_price": 7.5, "status": "交易成功"})",
       R"({"gross_price": 7.5, "net_price": 7.5})"},
      {"outside the scope", "seller",
       R"({"platform": "ECO", "id": "2", "name": "AK", "price": 1, "status": "交易成功"})", nullptr},
      {"not an object", "buyer", R"(["BUFF"])", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The scope case is picked out by its name, so the text here and in the table must change
    // together. Under ALL its ECO order would no longer be skipped because of the scope.
    const std::vector<std::string> wanted =
        std::string(row.name) == "outside the scope" ? std::vector<std::string>{"BUFF"} : ALL;
    std::optional<Json> out = sync_service::_normalize_direct_order(J(row.order), row.role, wanted);
    if (!row.expected) {
      // The streamed dump is evaluated just when the expectation fails, that is when a row exists,
      // so an empty result is not dereferenced on the passing path.
      EXPECT_FALSE(out.has_value()) << out->dump();
      continue;
    }
    // Stops the test at the first missing row, because the loop below reads through the optional.
    ASSERT_TRUE(out.has_value());
    const Json expected = J(row.expected);
    // Compares the members listed in the table and ignores the rest of the row. That lets the sale
    // without a net price state its one rule: gross 7.5 is taken over as net 7.5.
    for (const auto& [key, value] : expected.items()) EXPECT_EQ((*out)[key], value) << key;
  }
}

// The stored payload is a rebuilt summary, not the order as sent. "  Li  " is trimmed to "Li", the
// blank buyer_uid is left out, the number 5512 becomes text, and State keeps its own spelling next
// to status.
TEST(DirectOrderNormalization, RawPayloadKeepsCurrencyStatusFieldsAndCounterparty) {
  Json order = J(R"({"platform": "csfloat", "id": "7", "name": "AK", "price": 10, "status": "verified",
                     "seller_name": "  Li  ", "buyer_uid": "  ", "tradeOfferId": 5512, "State": "10"})");
  std::optional<Json> out = sync_service::_normalize_direct_order(order, "buyer", ALL);
  ASSERT_TRUE(out);
  // Compared as text, so the order of the members, the spacing and the value types are all fixed
  // by this expectation. The order names no currency; USD follows from the platform being CSFLOAT.
  EXPECT_EQ((*out)["raw_json"],
            R"({"currency": "USD", "source": "direct_platform", "platform": "CSFLOAT", "orderId": "7", )"
            R"("status": "verified", "State": "10", "sellerName": "Li", "tradeOfferId": "5512"})");

  // A usable currency is trimmed and upper-cased and then wins over the platform: "cny" gives CNY
  // even on CSFLOAT. EUR is not accepted and falls back to the platform's own currency, which
  // gives CNY for BUFF and USD for CSFLOAT.
  const struct {
    const char* platform;
    Json currency;
    const char* expected;
  } currencies[] = {{"CSFLOAT", nullptr, "USD"},
                    {"CSFLOAT", "cny", "CNY"},
                    {"BUFF", " usd ", "USD"},
                    {"BUFF", "EUR", "CNY"},
                    {"CSFLOAT", "EUR", "USD"}};
  for (const auto& row : currencies) {
    // An order without a currency is expressed as a null pointer, not as a pointer to a JSON null.
    const Json* given = row.currency.is_null() ? nullptr : &row.currency;
    EXPECT_EQ(sync_service::_direct_order_currency(row.platform, given), row.expected) << row.platform;
  }
}

TEST(DirectOrderNormalization, AnOrderSettledByItsStateCodeKeepsTheCodeAsItsStatus) {
  // The status column is all that later readers look at: an empty one could never be matched.
  Json order = J(R"({"platform": "C5", "id": "c-1", "name": "AK", "price": 4, "status": "", "stateCode": 10})");
  std::optional<Json> out = sync_service::_normalize_direct_order(order, "seller", ALL);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["status"], "10");
  // Parsed here because the value types matter: stateCode stays the number 10 as sent, while
  // status holds the text "10", equal to the row's status column.
  Json raw = common::parse_json((*out)["raw_json"].get<std::string>());
  EXPECT_EQ(raw["stateCode"], 10);
  EXPECT_EQ(raw["status"], "10");
}

// A null or an empty string counts as absent; a blank " ", 0 and false count as present and come
// back unconverted. With a null and b empty, the 0 under c is the answer. Trimming and rejecting
// unusable values is left to the caller, and a null pointer means that none of the keys held
// anything.
TEST(DirectOrderNormalization, RowFieldTakesTheFirstPresentValueAsItIs) {
  const std::array<std::string_view, 3> keys = {"a", "b", "c"};
  EXPECT_EQ(*sync_service::_row_field(J(R"({"a": null, "b": "", "c": 0})"), keys), 0);
  EXPECT_EQ(*sync_service::_row_field(J(R"({"a": " ", "c": 1})"), keys), " ");
  EXPECT_EQ(*sync_service::_row_field(J(R"({"b": false})"), keys), false);
  EXPECT_EQ(sync_service::_row_field(J(R"({"d": 1})"), keys), nullptr);
}

TEST(PlatformScope, CodesAndRefusals) {
  // Null and an empty array both mean the full scope, and a bare string stands for a list of one.
  // Aliases are folded before duplicates are dropped, so three spellings of BUFF leave one code.
  // The caller's order is kept: C5 stays ahead of ECO although ALL lists them the other way round.
  const struct {
    Json given;
    std::vector<std::string> expected;
  } rows[] = {{nullptr, ALL},
              {"buff163", {"BUFF"}},
              {J(R"(["BUFF", "buff", " Buff163 "])"), {"BUFF"}},
              {J(R"(["c5game", "ECO"])"), {"C5", "ECO"}},
              {Json::array(), ALL}};
  for (const auto& row : rows) EXPECT_EQ(sync_service::_normalize_platform_codes(row.given), row.expected) << row.given;

  // An empty string is an unknown code, unlike null, which means all platforms. One bad entry
  // refuses the list even after a good one: ["BUFF", "steam"] fails on 'steam'. Text is echoed in
  // quotes, true and null as True and None, and an object gets a different message because it is
  // no list at all.
  const struct {
    Json given;
    const char* message;
  } refused[] = {
      {"", "未知的平台代码：''（可选 BUFF, YOUYOU, CSFLOAT, ECO, C5）"},
      {J(R"(["BUFF", "steam"])"), "未知的平台代码：'steam'（可选 BUFF, YOUYOU, CSFLOAT, ECO, C5）"},
      {J(R"([true])"), "未知的平台代码：True（可选 BUFF, YOUYOU, CSFLOAT, ECO, C5）"},
      {J(R"([null])"), "未知的平台代码：None（可选 BUFF, YOUYOU, CSFLOAT, ECO, C5）"},
      {J(R"({"a": 1})"), "platforms 必须是平台代码数组"},
  };
  for (const auto& row : refused) {
    try {
      sync_service::_normalize_platform_codes(row.given);
      // Reached when the call returned instead of throwing. An exception of another type is not
      // caught below and fails the test as well.
      ADD_FAILURE() << "accepted " << row.given;
    } catch (const common::ValueError& error) {
      EXPECT_STREQ(error.what(), row.message);
    }
  }
}

// Gives a test its own ledger file, a connection to it and a context with a fixed clock. The
// context holds a pointer to the connection, so a test may redirect it, and it may replace the
// clock to act at the moments when the ingest reads the time.
class DirectIngest : public ::testing::Test {
 protected:
  DirectIngest() : conn(db::init_db(dir.file("ledger.db"))) {
    ctx.conn = &conn;
    ctx.secrets_path = dir.file("secrets.json");
    ctx.now = [] { return std::string("2026-03-01 10:00:00"); };
  }

  Json log_rows() {
    Json out = Json::array();
    for (const auto& row : conn.execute("SELECT * FROM sync_logs ORDER BY id")) out.push_back(row.to_object());
    return out;
  }

  // Declaration order matters: conn opens a file inside dir, so dir must be built first and, as
  // members are destroyed in reverse, removed last.
  test_support::TempDir dir;
  db::LedgerConnection conn;
  sync_service::SyncContext ctx;
};

// Calling with no orders is valid and not a shortcut: the ingest writes its own log row first and
// the reconcile pass then adds a second one.
TEST_F(DirectIngest, NothingGivenStillCommitsLogsAndReconciles) {
  Json result = sync_service::ingest_direct_platform_orders(ctx);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["platforms"], Json(ALL));
  EXPECT_EQ(result["match"]["status"], "ok");
  EXPECT_EQ(result["message"], "直连平台订单：买入 0 条，卖出 0 条；" + result["match"]["message"].get<std::string>());
  Json logs = log_rows();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["source"], "direct_platforms");
  EXPECT_EQ(logs[0]["message"], "直连平台订单：买入 0 条，卖出 0 条，跳过 0 条");
  EXPECT_EQ(logs[1]["source"], "match");
}

TEST_F(DirectIngest, BadArraysAreRefusedBeforeAnyWrite) {
  // The middle row has two bad arguments and expects the message about purchases, which fixes the
  // order of the checks. A number is refused just like an object.
  const struct {
    Json purchases;
    Json sells;
    const char* message;
  } rows[] = {{J("{}"), Json::array(), "purchase_orders 必须是数组"},
              {"text", J("{}"), "purchase_orders 必须是数组"},
              {Json::array(), 3, "sell_orders 必须是数组"}};
  for (const auto& row : rows) {
    try {
      sync_service::ingest_direct_platform_orders(ctx, row.purchases, row.sells);
      ADD_FAILURE() << "accepted";
    } catch (const common::ValueError& error) {
      EXPECT_STREQ(error.what(), row.message);
    }
  }
  // Counted after all three refusals on the same ledger, so a log row left by one of them would
  // show up here.
  EXPECT_EQ(log_rows().size(), 0u);
}

// The limit covers the net price as well as the price and looks at the absolute value: 1e308 is
// finite but too large, and -2e12 is beyond the limit on the negative side. The message names the
// side, the order and its platform.
TEST_F(DirectIngest, AnAmountNoRecordCouldHoldRefusesTheWholeSend) {
  const Json good = J(R"({"platform": "BUFF", "id": "ok", "name": "AK", "price": 5, "status": "交易成功"})");
  const struct {
    const char* purchase;
    const char* sell;
    const char* message;
  } rows[] = {
      {R"({"platform": "CSFLOAT", "id": "p-huge", "name": "AK", "price": 1e308, "status": "verified"})", nullptr,
       "买单 p-huge（CSFLOAT）金额超出范围（须为有限数且绝对值不超过 1000000000000）"},
      {nullptr, R"({"platform": "BUFF", "id": "s-net", "name": "AK", "price": 5, "netPrice": -2e12, "status": "交易成功"})",
       "卖单 s-net（BUFF）金额超出范围（须为有限数且绝对值不超过 1000000000000）"},
  };
  for (const auto& row : rows) {
    // A storable order goes into both lists next to the bad one, so the empty tables checked below
    // prove that the good orders were held back too, and not just the offending one.
    Json purchases = Json::array({good});
    Json sells = Json::array({good});
    if (row.purchase != nullptr) purchases.push_back(J(row.purchase));
    if (row.sell != nullptr) sells.push_back(J(row.sell));
    try {
      sync_service::ingest_direct_platform_orders(ctx, purchases, sells);
      ADD_FAILURE() << "accepted";
    } catch (const common::ValueError& error) {
      EXPECT_STREQ(error.what(), row.message);
    }
  }
  EXPECT_EQ(conn.execute("SELECT 1 FROM raw_purchase_orders").size() + conn.execute("SELECT 1 FROM raw_sell_orders").size(),
            0u);
  EXPECT_EQ(log_rows().size(), 0u);

  // The bound itself, and an unsettled order beyond it (never stored), pass.
  Json purchases = J(R"([{"platform": "BUFF", "id": "edge", "name": "AK", "price": 1e12, "status": "交易成功"},
                         {"platform": "BUFF", "id": "open", "name": "AK", "price": 1e308, "status": "待发货"}])");
  Json result =
      sync_service::ingest_direct_platform_orders(ctx, purchases, nullptr, {.platforms = nullptr, .run_reconcile = false});
  // The price 1e12 equals the limit and is stored. The order at 1e308 is unsettled, so it counts
  // as skipped and its amount does not refuse the send.
  EXPECT_EQ(result["purchase_upserted"], 1);
  EXPECT_EQ(result["skipped"], 1);
}

TEST_F(DirectIngest, ASecondSendUpdatesInPlaceAndKeepsTheBinding) {
  Json sells = J(R"([{"platform": "BUFF", "id": "s-1", "name": "AK", "price": 5, "status": "交易成功"},
                     {"platform": "steam", "id": "s-2", "name": "AK", "price": 5, "status": "交易成功"},
                     {"platform": "BUFF", "id": "s-3", "name": "AK", "price": 5, "status": "待发货"}])");
  Json first =
      sync_service::ingest_direct_platform_orders(ctx, nullptr, sells, {.platforms = nullptr, .run_reconcile = false});
  EXPECT_EQ(first["sell_upserted"], 1);
  // The two skips have different reasons: steam is not a known platform, and s-3 is not settled
  // yet.
  EXPECT_EQ(first["skipped"], 2);
  EXPECT_EQ(first["match"], Json::object());
  EXPECT_EQ(first["message"], "直连平台订单：买入 0 条，卖出 1 条，跳过无效或未结算 2 条");
  // Plays the part of an earlier match, and the commit ends the write before the next ingest
  // begins.
  conn.execute("UPDATE raw_sell_orders SET matched_furnace_id = 42");
  conn.commit();

  sells[0]["price"] = 6;
  Json second =
      sync_service::ingest_direct_platform_orders(ctx, nullptr, sells, {.platforms = nullptr, .run_reconcile = false});
  EXPECT_EQ(second["sell_upserted"], 1);
  auto rows = conn.execute("SELECT gross_price, matched_furnace_id FROM raw_sell_orders");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["gross_price"], 6.0);
  // The new price arrives and the binding stays. Deleting and reinserting the row would lose the
  // 42, which the incoming order knows nothing about.
  EXPECT_EQ(rows[0]["matched_furnace_id"], 42);
  // Index 1 is the log row of the second send. Its fetched count is what was handed in, 3,
  // including the two skipped orders.
  EXPECT_EQ(log_rows()[1]["fetched_count"], 3);
}

TEST_F(DirectIngest, ARolledBackReconcileKeepsTheOrdersAndSaysSo) {
  // Another writer takes the write lock once the orders and their log row are in, just as the
  // pass starts (it reads the clock first), and holds it past this connection's busy timeout;
  // it lets go at the next clock read, the pass's log row.
  db::LedgerConnection impatient = db::get_connection(dir.file("ledger.db"), 0.05);
  db::LedgerConnection blocker = db::get_connection(dir.file("ledger.db"));
  ctx.conn = &impatient;
  // Remembers which step the clock hook is at. Before the orders' log row exists it does nothing,
  // then it takes the lock once, and the next read releases it. The test for a match row keeps
  // later reads from locking again.
  bool locked = false;
  ctx.now = [&] {
    if (locked) {
      blocker.rollback();
      locked = false;
    } else if (!blocker.execute("SELECT 1 FROM sync_logs WHERE source = 'direct_platforms'").empty() &&
               blocker.execute("SELECT 1 FROM sync_logs WHERE source = 'match'").empty()) {
      blocker.execute("BEGIN IMMEDIATE");
      locked = true;
    }
    return std::string("2026-03-01 10:00:00");
  };
  Json purchases = J(R"([{"platform": "BUFF", "id": "p-1", "name": "AK", "price": 5, "status": "交易成功"}])");
  Json result = sync_service::ingest_direct_platform_orders(ctx, purchases);

  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["reconcile_ok"], false);
  EXPECT_EQ(result["matched_auto_count"], 0);
  EXPECT_EQ(result["match"]["status"], "error");
  const std::string reason = result["match"]["message"].get<std::string>();
  EXPECT_NE(reason, "");
  EXPECT_EQ(result["message"], "直连订单已入库，但自动对账已回滚：" + reason);
  EXPECT_EQ(result["error"], reason);
  // Read through the fixture's own connection, which sees just what the other one committed, so
  // the order was safely in the file before the pass failed.
  EXPECT_EQ(conn.execute("SELECT * FROM raw_purchase_orders").size(), 1u);
  Json logs = log_rows();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1]["status"], "error");
  EXPECT_EQ(logs[1]["fetched_count"], 0);
}

}  // namespace
