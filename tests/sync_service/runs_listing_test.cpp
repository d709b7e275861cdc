// The stored orders read back: the unified platform-order listing, the re-normalization of the
// contract platform's cached rows, and the sync status.
#include <gtest/gtest.h>

#include "ledger_backend/clients/cs_contract/rows.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/sync_service/sync_service.h"
#include "support/temp_dir.h"
#include "support/json_literal.h"

namespace {

using common::Json;
using test_support::J;

// Fills the raw order tables by hand and checks what the service reads back from them: the merged
// listing of purchases and sales, the renewed derivation of cached rows from their stored
// payloads, and the sync status. The tests insert rows, commit, call the service through a context
// that shares the connection and has a fixed clock, and compare the JSON it returns or the rows it
// leaves. The purchase and sale helpers do not commit, so a test has to do that itself. The
// directory is declared before the connection because the ledger file lives in it.
class StoredOrders : public ::testing::Test {
 protected:
  StoredOrders() : conn(db::init_db(dir.file("ledger.db"))) {
    ctx.conn = &conn;
    ctx.secrets_path = dir.file("secrets.json");
    ctx.now = [] { return std::string("2026-03-01 10:00:00"); };
    // Fixes the exchange rate the listing converts with, so that 10 USD must come out as 71.0 CNY.
    conn.execute("INSERT OR REPLACE INTO app_settings(key, value) VALUES ('usd_cny_rate', '7.1000')");
    conn.commit();
  }

  void purchase(const char* id, const char* platform, double price, const char* time, const char* status = "交易成功",
                const char* raw = "{}") {
    conn.execute(
        "INSERT INTO raw_purchase_orders(order_id, platform, item_name, price, ordered_at, status, raw_json, "
        "synced_at) VALUES (?, ?, 'AK-47 | Redline', ?, ?, ?, ?, '')",
        {id, platform, price, time, status, raw});
  }
  // The net price is fixed at 1.0 and so differs from the gross amounts used, which shows that the
  // listing takes its price from the gross column.
  void sale(const char* id, const char* platform, double gross, const char* time, const char* raw = "{}") {
    conn.execute(
        "INSERT INTO raw_sell_orders(order_id, platform, item_name, gross_price, net_price, sold_at, status, raw_json, "
        "synced_at) VALUES (?, ?, 'M4A1-S | Nightmare', ?, 1.0, ?, '交易成功', ?, '')",
        {id, platform, gross, time, raw});
  }
  std::vector<std::string> ids(const Json& page) {
    std::vector<std::string> out;
    for (const Json& item : page["items"]) out.push_back(item["order_id"].get<std::string>());
    return out;
  }

  test_support::TempDir dir;
  db::LedgerConnection conn;
  sync_service::SyncContext ctx;
};

TEST_F(StoredOrders, ListingFiltersCountsSortsAndPages) {
  purchase("p1", "BUFF", 10, "2026-02-01 10:00:00", "交易成功", R"({"sellerName": "Zhao", "tradeOfferId": 551})");
  purchase("p2", "buff", 11, "2026-02-03 10:00:00");
  purchase("p3", "", 12, "");
  // The uid is the number 0 on purpose: it counts as a value and is listed as the text "0".
  sale("s1", "CSFLOAT", 10, "2026-02-03 10:00:00", R"({"buyerName": "Qian", "sellerUid": 0})");
  // A payload that is an array has no counterparty to offer, yet the order itself must still be
  // listed.
  sale("s2", "ECO", 5, "2026-02-02 10:00:00", "[1, 2]");
  conn.commit();

  Json page = sync_service::list_platform_orders(ctx);
  // Newest first across both tables. s1 and p2 share the same time and the sale comes first; p3
  // has no time and goes to the end.
  EXPECT_EQ(ids(page), (std::vector<std::string>{"s1", "p2", "s2", "p1", "p3"}));
  // Counts are kept per normalized code: "BUFF" and "buff" add up to 2, and the empty platform is
  // counted as UNKNOWN.
  EXPECT_EQ(page["platforms"], J(R"({"UNKNOWN": 1, "BUFF": 2, "ECO": 1, "CSFLOAT": 1})"));
  EXPECT_EQ(page["usd_cny_rate"], 7.1);
  EXPECT_EQ(page["has_more"], false);
  EXPECT_EQ(page["items"][0],
            J(R"({"order_id": "s1", "platform": "CSFLOAT", "role": "seller", "item_name": "M4A1-S | Nightmare",
                  "market_hash_name": "", "float_value": null, "asset_id": "", "status": "交易成功",
                  "time": "2026-02-03 10:00:00", "currency": "USD", "price_orig": 10.0, "price_cny": 71.0,
                  "counterparty_name": "Qian", "counterparty_uid": "0", "trade_offer_id": ""})"));
  EXPECT_EQ(page["items"][3]["counterparty_name"], "Zhao");
  EXPECT_EQ(page["items"][3]["trade_offer_id"], "551");

  // Totals are taken after filtering and before paging. In the page row the limit "2" is read as 2
  // and the offset 1.9 is cut to 1, which selects the second and third of five orders; 1 + 2 is
  // below 5, so more remain. With offset 3 the sum is exactly 5 and nothing remains. An offset
  // past the end gives an empty page with the total still 5.
  const struct {
    const char* name;
    sync_service::PlatformOrderQuery query;
    std::vector<std::string> ids;
    std::int64_t total;
    bool has_more;
  } rows[] = {
      {"platform buff takes both spellings", {.platform = "buff"}, {"p2", "p1"}, 2, false},
      {"unknown platform", {.platform = " unknown "}, {"p3"}, 1, false},
      {"role with blanks", {.role = " Seller "}, {"s1", "s2"}, 2, false},
      {"search in counterparty", {.search = "ZHAO"}, {"p1"}, 1, false},
      {"search ignores status", {.search = "交易"}, {}, 0, false},
      {"status contained", {.status = "成功"}, {"s1", "p2", "s2", "p1", "p3"}, 5, false},
      {"page", {.limit = "2", .offset = 1.9}, {"p2", "s2"}, 5, true},
      {"last page", {.limit = 2, .offset = 3}, {"p1", "p3"}, 5, false},
      {"past the end", {.offset = 9}, {}, 5, false},
  };
  for (const auto& row : rows) {
    Json result = sync_service::list_platform_orders(ctx, row.query);
    EXPECT_EQ(ids(result), row.ids) << row.name;
    EXPECT_EQ(result["total"], row.total) << row.name;
    EXPECT_EQ(result["has_more"], row.has_more) << row.name;
  }
  // The platform filter does not narrow the per-platform counts.
  EXPECT_EQ(sync_service::list_platform_orders(ctx, {.platform = "ECO"})["platforms"].size(), 4u);
  // The role, unlike the platform, does narrow the counts, so just the platforms of the two sales
  // are left.
  EXPECT_EQ(sync_service::list_platform_orders(ctx, {.role = "seller"})["platforms"], J(R"({"ECO": 1, "CSFLOAT": 1})"));
}

TEST_F(StoredOrders, ListingRefusesBadOptionsInOrder) {
  // The first row breaks two rules and expects the message about the role, which is therefore
  // checked before the limit. The text "2.5" is refused although a fractional number is cut to an
  // integer, and an explicit null limit is an error, not a request for the default.
  const struct {
    sync_service::PlatformOrderQuery query;
    const char* message;
  } rows[] = {
      {{.role = "all", .limit = 0}, "role 只能是 buyer 或 seller"},
      {{.limit = 0}, "limit 必须在 1 到 1000 之间"},
      {{.limit = 1001}, "limit 必须在 1 到 1000 之间"},
      {{.limit = "abc"}, "limit 必须是整数"},
      {{.limit = "2.5"}, "limit 必须是整数"},
      {{.limit = nullptr}, "limit 必须是整数"},
      {{.offset = -1}, "offset 不能为负数"},
      {{.offset = "x"}, "offset 必须是整数"},
  };
  for (const auto& row : rows) {
    try {
      sync_service::list_platform_orders(ctx, row.query);
      ADD_FAILURE() << "accepted: " << row.message;
    } catch (const common::ValueError& error) {
      EXPECT_STREQ(error.what(), row.message);
    }
  }
  // The upper bound itself is accepted, and the page reports the limit it used.
  EXPECT_EQ(sync_service::list_platform_orders(ctx, {.limit = 1000})["limit"], 1000);
}

// Unlike the row field lookup, this one passes over blank text, trims what it finds and turns
// integers into text, with 0 giving "0". A value that is no object gives an empty string instead
// of an error.
TEST(FirstText, SkipsBlanksAndReadsIntegers) {
  const std::array<std::string_view, 3> keys = {"a", "b", "c"};
  EXPECT_EQ(sync_service::_first_text(J(R"({"a": null, "b": "  ", "c": " x "})"), keys), "x");
  EXPECT_EQ(sync_service::_first_text(J(R"({"b": 12345})"), keys), "12345");
  EXPECT_EQ(sync_service::_first_text(J(R"({"c": 0})"), keys), "0");
  EXPECT_EQ(sync_service::_first_text(J(R"([1])"), keys), "");
}

TEST_F(StoredOrders, RenormalizationRederivesContractRowsAndLeavesOthersAlone) {
  // A contract-platform order stored with a blank name, a bound sale, an ECO buy summary, a
  // directly ingested sale, and payloads that are no object.
  Json cs_purchase = J(R"({"id": "cs-1", "platform": "buff", "goodsName": "AK-47 | Redline", "price": 12,
                           "status": "交易成功"})");
  Json cs_sale = J(R"({"id": "cs-9", "platform": "buff", "goodsName": "AWP | Asiimov", "price": 30})");
  const std::string cs_purchase_text = common::dump_json(cs_purchase);
  const std::string cs_sale_text = common::dump_json(cs_sale);
  // The order id and platform come from the same normalizer that the pass is built around, so the
  // row carries the key the pass will derive again. Keys typed by hand could differ and make the
  // pass add a second row.
  conn.execute("INSERT INTO raw_purchase_orders(order_id, platform, raw_json, synced_at) VALUES (?, ?, ?, '')",
               {cs_contract::normalize_purchase_order(cs_purchase).order_id,
                cs_contract::normalize_purchase_order(cs_purchase).platform, cs_purchase_text});
  // The furnace id 7 is not part of the payload, so it survives only if the pass updates the
  // existing row and leaves that column alone.
  conn.execute(
      "INSERT INTO raw_sell_orders(order_id, platform, raw_json, matched_furnace_id, synced_at) VALUES (?, ?, ?, 7, "
      "'')",
      {cs_contract::normalize_sell_order(cs_sale).order_id, cs_contract::normalize_sell_order(cs_sale).platform,
       cs_sale_text});
  // The source member marks this payload as a summary from another feed. Read as a
  // contract-platform order it would lose the name Glock, which is held in the column and not in
  // the payload.
  const char* eco_buy =
      R"({"currency": "CNY", "source": "eco_openapi", "orderNum": "E1", "status": "10", "stateCode": "10"})";
  const char* direct_sale = R"({"currency": "CNY", "source": "direct_platform", "platform": "C5", "orderId": "D1"})";
  conn.execute(
      "INSERT INTO raw_purchase_orders(order_id, platform, item_name, price, status, raw_json, synced_at) "
      "VALUES ('E1', 'ECO', 'Glock', 4.5, '10', ?, 'then')",
      {eco_buy});
  conn.execute(
      "INSERT INTO raw_sell_orders(order_id, platform, item_name, gross_price, status, raw_json, synced_at) "
      "VALUES ('D1', 'C5', 'USP', 3, '交易成功', ?, 'then')",
      {direct_sale});
  // Three payloads the pass has to step over without failing: an ECO order with no source member,
  // an array, and text that is not JSON.
  conn.execute(
      "INSERT INTO raw_sell_orders(order_id, platform, item_name, raw_json, synced_at) VALUES "
      "('X1', 'ECO', 'Deagle', '{\"OrderNum\": \"X1\"}', 'then'), ('X2', 'BUFF', 'a', '[1]', 'then'), "
      "('X3', 'BUFF', 'b', 'not json', 'then')");
  conn.commit();

  Json counts = sync_service::renormalize_cached_cs_orders(ctx);
  EXPECT_EQ(counts, J(R"({"purchases": 1, "sells": 1, "contracts": 0})"));
  // The pass must finish its own transaction, or the connection would go on holding it after the
  // call.
  EXPECT_FALSE(conn.in_transaction());

  auto cs_row = conn.query_one("SELECT item_name, price FROM raw_purchase_orders WHERE order_id = 'cs-1'");
  ASSERT_TRUE(cs_row);
  EXPECT_EQ((*cs_row)["item_name"], "AK-47 | Redline");
  EXPECT_EQ((*cs_row)["price"], 12.0);
  EXPECT_EQ(conn.query_one("SELECT matched_furnace_id FROM raw_sell_orders WHERE order_id = 'cs-9'")
                ->
                operator[]("matched_furnace_id"),
            7);
  // One query over both tables checks the untouched rows. The stamp 'then' was written by the
  // test, so finding it again shows that the pass did not restamp them.
  for (const char* id : {"E1", "D1", "X1", "X2", "X3"}) {
    auto row = conn.query_one(
        "SELECT item_name, synced_at FROM (SELECT order_id, item_name, synced_at FROM raw_purchase_orders UNION ALL "
        "SELECT order_id, item_name, synced_at FROM raw_sell_orders) WHERE order_id = ?",
        {id});
    ASSERT_TRUE(row) << id;
    EXPECT_NE((*row)["item_name"], "") << id;
    EXPECT_EQ((*row)["synced_at"], "then") << id;
  }
  // Two purchases, cs-1 and E1, and five sales, cs-9, D1 and X1 to X3, are exactly what was
  // inserted: the pass added and removed nothing.
  EXPECT_EQ(conn.execute("SELECT * FROM raw_purchase_orders").size(), 2u);
  EXPECT_EQ(conn.execute("SELECT * FROM raw_sell_orders").size(), 5u);
}

TEST_F(StoredOrders, SyncStatusOfAFreshLedgerAndOfLoggedRuns) {
  // With no credentials and no log rows the status still names its sources, with "never" and zero
  // counts, so a reader need not handle missing members.
  Json fresh = sync_service::get_sync_status(ctx, Json::object());
  for (const char* source : {"cs_contract", "eco_furnace", "match"}) {
    EXPECT_EQ(
        fresh["sources"][source],
        J(R"({"last_synced_at": null, "status": "never", "fetched_count": 0, "upserted_count": 0, "message": ""})"));
  }
  EXPECT_EQ(fresh["counts"]["furnace_records"], 0);
  EXPECT_EQ(fresh["logs"], Json::array());
  EXPECT_EQ(fresh["eco"], J(R"({"configured": false, "full_history_synced_at": null, "needs_full_history": false})"));
  EXPECT_EQ(fresh["has_any_credentials"], false);
  EXPECT_EQ(fresh["checked_at"], "2026-03-01 10:00:00");

  // Writes 25 runs, of which just number 3 belongs to the contract platform. The finish time
  // carries the loop index, so the checks can tell which run was picked.
  for (int i = 0; i < 25; ++i) {
    conn.execute(
        "INSERT INTO sync_logs(source, started_at, finished_at, status, fetched_count, upserted_count, message) "
        "VALUES (?, 's', ?, 'ok', ?, 1, 'm')",
        {i == 3 ? "cs_contract" : "direct_platforms", "f" + std::to_string(i), i});
  }
  conn.commit();
  Json secrets = J(R"({"cs_contract": {"password": "pw"}, "eco": {"token": "t"}})");
  Json status = sync_service::get_sync_status(ctx, secrets);
  // Run 3 is older than the 20 newest, which are 24 down to 5, and is still found. The last run of
  // a source must therefore not be looked up in the shortened log list.
  EXPECT_EQ(status["sources"]["cs_contract"]["last_synced_at"], "f3");
  EXPECT_EQ(status["sources"]["cs_contract"]["fetched_count"], 3);
  EXPECT_EQ(status["sources"]["eco_furnace"]["status"], "never");
  ASSERT_EQ(status["logs"].size(), 20u);
  EXPECT_EQ(status["logs"][0]["finished_at"], "f24");
  EXPECT_EQ(status["cs_contract"]["configured"], true);
  // A web token alone makes ECO configured, and with no full pull recorded in the settings a full
  // history is reported as still needed.
  EXPECT_EQ(status["eco"], J(R"({"configured": true, "full_history_synced_at": null, "needs_full_history": true})"));
  EXPECT_EQ(status["has_any_credentials"], true);
  // The status may say that credentials exist but must not contain them. The quotes belong to the
  // search text, since a bare t occurs in many member names.
  EXPECT_FALSE(status.dump().find("\"t\"") != std::string::npos);
}

}  // namespace
