// Automatic sell-order matching on a real ledger file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger_backend/common/values.h"
#include "ledger_backend/sync_service/reuse/reuse.h"
#include "reuse_test_ledger.h"
#include "support/json_literal.h"

namespace {

using common::Json;
using test_support::J;

// A furnace with a trusted time of 2024-05-06 12:00:00 unless the case says otherwise.
Json pending(Json fields) {
  // The time rule applies because occurred_at and created_at differ; a case that sets them equal
  // turns it off.
  Json row = {{"sale_status", "pending_sale"},
              {"occurred_at", "2024-05-06 12:00:00"},
              {"created_at", "2024-05-07 00:00:00"},
              {"output_name_d", "AK-47 | Redline"}};
  // Case fields replace defaults of the same key, so a case can blank the name by passing "".
  for (const auto& [key, value] : fields.items()) row[key] = value;
  return row;
}

// The default sale comes 46 hours after the default furnace time, so it passes the time rule
// unless a case moves one of them. There is no default order_id, asset_id or wear; each case
// states what it relies on.
Json order(Json fields) {
  Json row = {{"sold_at", "2024-05-08 10:00:00"}, {"item_name", "AK-47 | Redline (Field-Tested)"}};
  for (const auto& [key, value] : fields.items()) row[key] = value;
  return row;
}

struct SellCase {
  const char* label;
  const char* furnaces;  // JSON list of furnace fields (pending() defaults)
  const char* orders;    // JSON list of order fields (order() defaults)
  const char* expected;  // JSON list: the matched order id of each furnace, or null
};

// Candidates are ranked in tiers: 0 for the same asset, 1 for the same skin with practically equal
// wear (1e-10 apart passes), 2 for the same skin with near wear (9e-08 passes). Two different
// known assets leave only tier 1 open, so 5e-08 is rejected there. A furnace binds when its best
// tier holds exactly one order and no other furnace wants that order at the same or a better tier.
// With wears 0.2 and 0.20000005, the second furnace is near both orders at tier 2 and cannot block
// the first, which has S1 at tier 1.
const SellCase SELL_CASES[] = {
    {"same asset binds whatever the wear and name", R"j([{"result_asset_id": "A1", "output_wear": "0.3"}])j",
     R"j([{"order_id": "S1", "asset_id": "A1", "float_value": 0.7, "item_name": "M4A4"}])j", R"j(["S1"])j"},
    {"other asset, wear 1e-10 apart, same skin: tier 1",
     R"j([{"result_asset_id": "A1", "output_wear": "0.1234567891"}])j",
     R"j([{"order_id": "S1", "asset_id": "B1", "float_value": 0.1234567890}])j", R"j(["S1"])j"},
    {"other asset, wear 5e-08 apart: rejected although near",
     R"j([{"result_asset_id": "A1", "output_wear": "0.12345678"}])j",
     R"j([{"order_id": "S1", "asset_id": "B1", "float_value": 0.12345683}])j", R"j([null])j"},
    {"order without asset compared by wear and skin", R"j([{"result_asset_id": "A1", "output_wear": "0.2"}])j",
     R"j([{"order_id": "S1", "asset_id": "", "float_value": 0.20000005}])j", R"j(["S1"])j"},
    {"asset without wear binds by asset only", R"j([{"result_asset_id": "A1"}])j",
     R"j([{"order_id": "S1", "asset_id": "", "float_value": 0.2}])j", R"j([null])j"},
    {"two same-asset sales: ambiguous even with an exact-wear third",
     R"j([{"result_asset_id": "A1", "output_wear": "0.2"}])j",
     R"j([{"order_id": "S1", "asset_id": "A1"}, {"order_id": "S2", "asset_id": "A1"},
         {"order_id": "S3", "float_value": 0.2}])j",
     R"j([null])j"},
    {"two near orders, one exact: bound to the exact one", R"j([{"output_wear": "0.2"}])j",
     R"j([{"order_id": "S1", "float_value": 0.20000005}, {"order_id": "S2", "float_value": 0.2000000001}])j",
     R"j(["S2"])j"},
    {"two exact orders: ambiguous", R"j([{"output_wear": "0.2"}])j",
     R"j([{"order_id": "S1", "float_value": 0.2}, {"order_id": "S2", "float_value": 0.2000000001}])j", R"j([null])j"},
    {"single near order binds at tier 2", R"j([{"output_wear": "0.2"}])j",
     R"j([{"order_id": "S1", "float_value": 0.20000009}])j", R"j(["S1"])j"},
    {"sale 301 s before the furnace is ignored", R"j([{"output_wear": "0.2"}])j",
     R"j([{"order_id": "S1", "float_value": 0.2, "sold_at": "2024-05-06 11:54:59"}])j", R"j([null])j"},
    {"sale 300 s before the furnace passes", R"j([{"output_wear": "0.2"}])j",
     R"j([{"order_id": "S1", "float_value": 0.2, "sold_at": "2024-05-06 11:55:00"}])j", R"j(["S1"])j"},
    {"the time rule applies to the same asset too", R"j([{"result_asset_id": "A1"}])j",
     R"j([{"order_id": "S1", "asset_id": "A1", "sold_at": "2024-05-01 00:00:00"}])j", R"j([null])j"},
    {"occurred_at equal to created_at: no time rule",
     R"j([{"output_wear": "0.2", "occurred_at": "2024-05-06 12:00:00", "created_at": "2024-05-06 12:00:00"}])j",
     R"j([{"order_id": "S1", "float_value": 0.2, "sold_at": "2024-05-05 12:00:00"}])j", R"j(["S1"])j"},
    {"two furnaces, one order at the same tier: neither",
     R"j([{"output_wear": "0.2"}, {"output_wear": "0.2000000001"}])j",
     R"j([{"order_id": "S1", "float_value": 0.20000000005}])j", R"j([null, null])j"},
    {"tier 0 beats tier 1 for the same order",
     R"j([{"output_wear": "0.2"}, {"result_asset_id": "A1", "output_wear": "0.5"}])j",
     R"j([{"order_id": "S1", "asset_id": "A1", "float_value": 0.2}])j", R"j([null, "S1"])j"},
    {"an ambiguous furnace blocks another's single candidate",
     R"j([{"output_wear": "0.2", "output_name_d": "Redline"}, {"output_wear": "0.2"}])j",
     R"j([{"order_id": "S1", "float_value": 0.2, "item_name": "M4 | Redline"},
         {"order_id": "S2", "float_value": 0.2}])j",
     R"j([null, null])j"},
    {"an ambiguous furnace at a worse tier does not block",
     R"j([{"output_wear": "0.2"}, {"output_wear": "0.20000005"}])j",
     R"j([{"order_id": "S1", "float_value": 0.2}, {"order_id": "S2", "float_value": 0.20000008}])j",
     R"j(["S1", null])j"},
    {"locked output_sold_f: never bound and claims nothing",
     R"j([{"output_wear": "0.2", "user_locked_fields": "[\"output_sold_f\"]"}, {"output_wear": "0.2"}])j",
     R"j([{"order_id": "S1", "float_value": 0.2}])j", R"j([null, "S1"])j"},
    {"settled but cancelled is not eligible", R"j([{"output_wear": "0.2"}])j",
     R"j([{"order_id": "S1", "float_value": 0.2, "raw_json": "{\"statusCode\": 11}"}])j", R"j([null])j"},
    {"unsettled is not eligible", R"j([{"output_wear": "0.2"}])j",
     R"j([{"order_id": "S1", "float_value": 0.2, "status": "处理中"}])j", R"j([null])j"},
    {"an order bound earlier is not eligible", R"j([{"output_wear": "0.2"}])j",
     R"j([{"order_id": "S1", "float_value": 0.2, "matched_furnace_id": 999}])j", R"j([null])j"},
    {"no name and no hash: only the asset binds", R"j([{"output_wear": "0.2", "output_name_d": ""}])j",
     R"j([{"order_id": "S1", "float_value": 0.2}])j", R"j([null])j"},
    {"a consumed output is not for sale", R"j([{"output_wear": "0.2", "reinvested_to_furnace_id": 1}])j",
     R"j([{"order_id": "S1", "float_value": 0.2}])j", R"j([null])j"},
};

TEST(SellMatching, WorkedExamples) {
  for (const auto& c : SELL_CASES) {
    SCOPED_TRACE(c.label);
    // A fresh ledger for each case, since a bound order or settled furnace would change what the
    // next case finds.
    reuse_test::Ledger ledger;
    std::vector<std::int64_t> ids;
    // Ids are collected in list order, so ids[i] and expected[i] speak of the same furnace.
    for (const auto& f : J(c.furnaces)) ids.push_back(ledger.furnace(pending(f)));
    for (const auto& o : J(c.orders)) ledger.sell_order(order(o));
    const Json expected = J(c.expected);
    // The function returns how many furnaces it bound, which is the number of non-null entries in
    // the expected list.
    std::int64_t bound = 0;
    for (const auto& e : expected) bound += e.is_null() ? 0 : 1;
    EXPECT_EQ(sync_service::_auto_match_sell_orders(ledger.conn()), bound);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(ledger.furnace_value(ids[i], "matched_sell_order_id"), expected[i]) << "furnace " << i;
      if (expected[i].is_null()) {
        EXPECT_EQ(ledger.furnace_value(ids[i], "sale_status"), "pending_sale");
      } else {
        EXPECT_EQ(ledger.furnace_value(ids[i], "sale_status"), "settled");
        // The link is written on both sides. The order's matched_furnace_id is also what makes it
        // ineligible in a later run.
        EXPECT_EQ(ledger.value("raw_sell_orders", "matched_furnace_id", "order_id", expected[i]), ids[i]);
      }
    }
  }
}

// The net price is used whenever it is not null, even when it is 0 or the unreadable "abc", which
// becomes 0; the gross price steps in only for a null. Dollar amounts are multiplied by the stored
// rate: 10.0 * 7.1 = 71.0 by the "[USD]" in the status, and 2.0 * 7.1 = 14.2 by the CSFLOAT
// platform with no such mark.
TEST(SellMatching, PriceIsNetElseGrossInCny) {
  struct Row {
    Json order;
    double expected;
  } rows[] = {
      {{{"net_price", 0.0}, {"gross_price", 12.5}}, 0.0},
      {{{"net_price", nullptr}, {"gross_price", 12.5}}, 12.5},
      {{{"net_price", 10.0}, {"status", "success [USD]"}}, 71.0},
      {{{"net_price", nullptr}, {"gross_price", 2.0}, {"platform", "CSFLOAT"}, {"status", "verified"}}, 14.2},
      {{{"net_price", "abc"}, {"gross_price", 5.0}}, 0.0},
  };
  for (const auto& row : rows) {
    reuse_test::Ledger ledger;
    // Pins the rate so that the products in the table hold whatever value the settings contained
    // before.
    ledger.conn().execute("INSERT OR REPLACE INTO app_settings(key, value) VALUES ('usd_cny_rate', '7.1')");
    ledger.conn().commit();
    // Sharing asset A1 binds furnace and order at tier 0, so no wear or name can disturb a test
    // about prices.
    const auto id = ledger.furnace(pending({{"result_asset_id", "A1"}}));
    Json o = order(row.order);
    o["order_id"] = "S1";
    o["asset_id"] = "A1";
    ledger.sell_order(o);
    // Must stop the test on failure: an unbound furnace has no sold price, and reading a null as a
    // double would throw.
    ASSERT_EQ(sync_service::_auto_match_sell_orders(ledger.conn()), 1) << row.order;
    EXPECT_DOUBLE_EQ(ledger.furnace_value(id, "output_sold_f").get<double>(), row.expected) << row.order;
  }
}

TEST(SellMatching, NothingPendingReadsNoOrders) {
  reuse_test::Ledger ledger;
  ledger.furnace({{"sale_status", "settled"}, {"output_wear", "0.2"}});
  // With nothing pending the order table is never read, so even a missing one does not fail.
  ledger.conn().execute("DROP TABLE raw_sell_orders");
  EXPECT_EQ(sync_service::_auto_match_sell_orders(ledger.conn()), 0);
}

TEST(SellMatching, OutputConsumedThroughRawEcoMarkerIsNotSold) {
  reuse_test::Ledger ledger;
  const auto consumer = ledger.furnace({{"output_name_d", "x"}});
  // The overlay has no reinvested_to_furnace_id of its own. Its eco_furnace_id, R1, is the only
  // thing tying it to the marker in the consumer's slot; without that check its wear of 0.2 would
  // bind S1.
  const auto overlay = ledger.furnace(pending({{"output_wear", "0.2"}, {"eco_furnace_id", "R1"}}));
  ledger.slot(consumer, 1, {{"purchase_order_id", "RAWECO#R1"}, {"match_status", "reinvested"}});
  ledger.sell_order(order({{"order_id", "S1"}, {"float_value", 0.2}}));
  EXPECT_EQ(sync_service::_auto_match_sell_orders(ledger.conn()), 0);
  EXPECT_TRUE(ledger.furnace_value(overlay, "matched_sell_order_id").is_null());
}

// The SQL condition selects exactly the slots the text reading takes for markers, through the
// schema's index of marker slots.
TEST(SlotMarkers, SqlSelectsWhatTheTextReadingReads) {
  reuse_test::Ledger ledger;
  const auto furnace = ledger.furnace({{"output_name_d", "x"}});
  // Covers mixed case, a leading space, a space after the #, a bare prefix, other prefixes and an
  // underscore in place of the #. The list does not say which are markers; the SQL and the text
  // reading have to agree on each one.
  const std::vector<std::string> texts = {"FURNACE#1", "furnace#2", "FuRnAcE#3", " FURNACE#4", "RAWECO#a",
                                          "raweco# b", "RAWECO", "REINVEST#5", "PO-6", "", "FURNACE_7"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The slot index follows the list position, so ORDER BY slot_index returns the texts in list
    // order and the two vectors can be compared directly.
    ledger.slot(furnace, static_cast<std::int64_t>(i + 1), {{"purchase_order_id", texts[i]}});
  }
  std::vector<std::string> selected;
  const std::string sql = "SELECT purchase_order_id FROM furnace_materials WHERE " + sync_service::any_slot_marker_sql();
  ledger.conn().for_each_row(sql + " ORDER BY slot_index", {}, [&](const db::Row& row) {
    selected.push_back(row[0].get<std::string>());
    return true;
  });
  std::vector<std::string> read;
  for (const std::string& text : texts) {
    if (sync_service::read_slot_marker(text)) read.push_back(text);
  }
  EXPECT_EQ(selected, read);
  // SQLite can drop an index when a condition is reworded, even if the same rows are selected. The
  // plan is therefore checked as well as the result; its fourth column holds the description that
  // names the index.
  const auto plan = ledger.conn().execute("EXPLAIN QUERY PLAN " + sql);
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(common::text_form(plan.back()[3]).find("idx_furnace_mat_reuse_marker"), std::string::npos)
      << common::text_form(plan.back()[3]);
}

TEST(SellMatching, SecondPassBindsWhatTheFirstLeftUnique) {
  reuse_test::Ledger ledger;
  // Furnace A owns S1 by asset; B is ambiguous between S1 and S2 at tier 1, so B binds nothing in
  // the first pass and S2 in the second.
  const auto a = ledger.furnace(pending({{"result_asset_id", "A1"}, {"output_wear", "0.5"}}));
  const auto b = ledger.furnace(pending({{"output_wear", "0.2"}}));
  ledger.sell_order(order({{"order_id", "S1"}, {"asset_id", "A1"}, {"float_value", 0.2}}));
  ledger.sell_order(order({{"order_id", "S2"}, {"float_value", 0.2}}));
  // One call makes one pass and does not go on until nothing changes. B still sees S1 as a
  // candidate here, because candidates are judged before A's binding takes effect.
  EXPECT_EQ(sync_service::_auto_match_sell_orders(ledger.conn()), 1);
  EXPECT_EQ(ledger.furnace_value(a, "matched_sell_order_id"), "S1");
  EXPECT_TRUE(ledger.furnace_value(b, "matched_sell_order_id").is_null());
  // S1 now carries a matched furnace and is no longer eligible, which leaves S2 as B's single
  // candidate.
  EXPECT_EQ(sync_service::_auto_match_sell_orders(ledger.conn()), 1);
  EXPECT_EQ(ledger.furnace_value(b, "matched_sell_order_id"), "S2");
  // Both furnaces are settled, so a further run finds nothing to bind and can be repeated without
  // effect.
  EXPECT_EQ(sync_service::_auto_match_sell_orders(ledger.conn()), 0);
}

}  // namespace
