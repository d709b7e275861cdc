#pragma once
// Ledgers that reach every part of the reconcile page: sell candidates with shared, partial and
// missing names, asset ids, wears and tied sale times; outputs consumed through a link or a
// "RAWECO#" slot; ECO furnaces without a cost, with and without a contract; bound, cancelled and
// unsettled orders; an audit set past its first 120 rows; and texts and numbers that are awkward
// to write. Every time a default would stamp is set, so that a builder always gives the same bytes.

#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "reuse_test_ledger.h"

namespace reconcile_page_test {

using common::Json;

// Stamps every "now" default with one fixed time.
inline void fix_times(db::LedgerConnection& conn) {
  for (const char* sql : {"UPDATE furnace_records SET created_at = '2024-06-01 00:00:00', updated_at = '2024-06-01 00:00:00'",
                          "UPDATE furnace_materials SET updated_at = '2024-06-01 00:00:00'",
                          "UPDATE raw_sell_orders SET synced_at = '2024-06-01 00:00:00' WHERE synced_at > '2024-07'",
                          "UPDATE raw_purchase_orders SET synced_at = '2024-06-01 00:00:00'",
                          "UPDATE raw_contract_records SET synced_at = '2024-06-01 00:00:00'"}) {
    conn.execute(sql);
  }
  conn.commit();
}

// The small ledger of the page's own test: one pending output, seven partial-name orders, an exact
// asset match, a cancelled and a bound order.
inline void small_page(reuse_test::Ledger& ledger) {
  ledger.furnace({{"sale_status", "pending_sale"}, {"source", "eco_sync"},
                                               {"eco_furnace_id", "E1"}, {"output_name_d", "AK-47 | 红线"},
                                               {"result_asset_id", "A1"}, {"cost_b", 5.0},
                                               {"occurred_at", "2024-05-01 10:00:00"}});
  const std::int64_t later = ledger.furnace({{"occurred_at", "2024-05-02 10:00:00"}, {"sale_status", "settled"},
                                             {"output_sold_f", 3.0}});
  ledger.slot(later, 1, {{"match_status", "unmatched"}, {"item_name", "AK-47 | 红线 (久经沙场)"}});
  for (int i = 0; i < 7; ++i) {
    ledger.sell_order({{"order_id", "S" + std::to_string(i)}, {"item_name", "AK-47 | 红线 (久经沙场)"},
                       {"sold_at", "2024-05-0" + std::to_string(i + 2) + " 00:00:00"}});
  }
  ledger.sell_order({{"order_id", "EXACT"}, {"asset_id", "A1"}, {"platform", "buff163"}});
  ledger.sell_order({{"order_id", "OFF"}, {"asset_id", "A1"}, {"status", "cancelled"}});
  ledger.sell_order({{"order_id", "MINE"}, {"matched_furnace_id", later}});
  ledger.conn().execute("UPDATE furnace_records SET matched_sell_order_id = 'MINE' WHERE id = ?", {later});
  ledger.conn().commit();
  fix_times(ledger.conn());
}

// A generated ledger of `furnaces` records with every kind of row the page reads.
inline void generated(reuse_test::Ledger& ledger, unsigned seed, int furnaces) {
  std::mt19937 rng(seed);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* names[] = {"AK-47 | 红线", "AK-47 | 红线 (久经沙场)", "AK-47 | 红线 (崭新出厂)", "红线", "AWP | 二西莫夫",
                         "AWP | 二西莫夫 (略有磨损)", "M4A4 | 皇后", "M4A1-S | 火蛇 (久经沙场)", ""};
  const char* wears[] = {"", "0.15", "0.1500000001", "0.31", "abc"};
  const char* statuses[] = {"pending_sale", "pending_sale", "settled", "in_progress", "pending_sale"};
  const char* platforms[] = {"BUFF", "buff163", "C5", "youpin", " ECO ", "", "weird"};
  db::LedgerConnection& conn = ledger.conn();
  conn.execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('usd_cny_rate', '7.05')");
  conn.commit();
  std::vector<std::int64_t> ids;
  for (int i = 0; i < furnaces; ++i) {
    char occurred[32];
    const int second = pick(3);  // one draw per statement: argument order is unspecified
    const int day = 1 + pick(20);
    std::snprintf(occurred, sizeof occurred, "2024-05-%02d 10:00:%02d", day, second);
    const bool eco = pick(3) == 0;
    const int status = pick(5);
    Json fields = {{"sale_status", statuses[status]},
                   {"output_name_d", names[pick(9)]},
                   {"output_wear", wears[pick(5)]},
                   {"result_asset_id", pick(4) == 0 ? Json("A" + std::to_string(pick(10))) : Json(nullptr)},
                   {"output_value_e", pick(3) == 0 ? 0.0 : 50.0 + pick(100)},
                   {"value_c", pick(4) == 0 ? 0.0 : 80.0 + pick(60)},
                   {"cost_b", pick(3) == 0 ? (pick(2) == 0 ? 0.0 : -1.0) : 10.0 + pick(90)},
                   {"recipe_name", pick(2) == 0 ? "AK-47 | 红线 收藏品" : "AWP 配方"},
                   {"source", eco ? "eco_sync" : (pick(2) == 0 ? "manual" : "excel")},
                   {"occurred_at", occurred}};
    if (eco) {
      fields["eco_furnace_id"] = "E" + std::to_string(i);
      if (pick(3) == 0) fields["eco_formula_id"] = pick(2) == 0 ? " F1 " : "F9";
    }
    if (pick(6) == 0) fields["output_sold_f"] = 12.5;
    if (pick(9) == 0) fields["output_hash_name"] = "AK-47 | Redline (Field-Tested)";
    ids.push_back(ledger.furnace(fields));
  }
  // Outputs consumed as a material: through a link (also one stored as empty text) and through a
  // "RAWECO#" slot.
  for (int k = 0; k < furnaces / 12; ++k) {
    const std::int64_t source = ids[static_cast<std::size_t>(pick(furnaces))];
    const std::int64_t target = ids[static_cast<std::size_t>(pick(furnaces))];
    conn.execute("UPDATE furnace_records SET reinvested_to_furnace_id = ? WHERE id = ?",
                 {k % 5 == 0 ? Json("") : Json(target), source});
  }
  // Slot indexes are unique per furnace; each furnace's next one, counted down so that the
  // inserts do not come in slot order.
  std::map<std::int64_t, int> next_index;
  const auto index_of = [&](std::int64_t owner) { return 50 - next_index[owner]++; };
  for (int k = 0; k < furnaces; k += 7) {
    const std::int64_t taker = ids[static_cast<std::size_t>(pick(furnaces))];
    ledger.slot(taker, index_of(taker),
                {{"purchase_order_id", "RAWECO#E" + std::to_string(k)}, {"match_status", "reinvested"}});
  }
  // Slots: free ones for reuse suggestions, matched and self slots, unknown states.
  const char* slot_statuses[] = {"matched", "self_slot", "unmatched", "reinvested", "odd"};
  for (int k = 0; k < furnaces * 2; ++k) {
    const std::int64_t owner = ids[static_cast<std::size_t>(pick(furnaces))];
    ledger.slot(owner, index_of(owner),
                {{"item_name", names[pick(9)]},
                 {"paint_wear", wears[pick(5)]},
                 {"match_status", slot_statuses[pick(5)]},
                 {"match_source", pick(4) == 0 ? "contract_snapshot" : ""},
                 {"eco_ref_price", 5.0 + pick(50)}});
  }
  for (int i = 0; i < furnaces * 6; ++i) {
    char sold[32];
    std::snprintf(sold, sizeof sold, "2024-05-%02d 00:00:00", 1 + pick(25));
    const int bound = pick(12);
    ledger.sell_order({{"order_id", "S" + std::to_string(i)},
                       {"platform", platforms[pick(7)]},
                       {"item_name", names[pick(9)]},
                       {"market_hash_name", pick(3) == 0 ? names[pick(9)] : ""},
                       {"asset_id", pick(6) == 0 ? "A" + std::to_string(pick(10)) : ""},
                       {"float_value", pick(2) == 0 ? Json(nullptr) : Json(0.10 + pick(10) * 0.01)},
                       {"gross_price", 20.0 + pick(200)},
                       {"net_price", pick(3) == 0 ? Json(nullptr) : Json(18.0 + pick(200))},
                       {"sold_at", pick(30) == 0 ? Json("") : Json(sold)},
                       {"synced_at", "2024-06-0" + std::to_string(1 + pick(3)) + " 00:00:00"},
                       {"status", pick(15) == 0 ? "cancelled" : (pick(20) == 0 ? "pending" : "success")},
                       {"matched_furnace_id", bound == 0 ? Json(ids[static_cast<std::size_t>(pick(furnaces))]) : Json(nullptr)}});
  }
  for (int i = 0; i < 45; ++i) {
    char ordered[32];
    std::snprintf(ordered, sizeof ordered, "2024-04-%02d 08:00:00", 1 + pick(28));
    ledger.insert("raw_purchase_orders", {{"platform", platforms[pick(7)]},
                                          {"order_id", "P" + std::to_string(i)},
                                          {"item_name", names[pick(9)]},
                                          {"price", 3.0 + pick(40)},
                                          {"ordered_at", ordered},
                                          {"status", pick(4) == 0 ? "cancelled" : "success"}});
  }
  for (int i = 0; i < 12; ++i) {
    char created[32];
    std::snprintf(created, sizeof created, "2024-04-%02d 09:00:00", 1 + pick(28));
    ledger.insert("raw_contract_records", {{"record_id", "C" + std::to_string(i)},
                                           {"contract_name", pick(2) == 0 ? "AK-47 | 红线" : "AWP"},
                                           {"eco_formula_id", pick(3) == 0 ? "F1" : ""},
                                           {"total_cost", pick(5) == 0 ? Json(nullptr) : Json(70.0 + pick(80))},
                                           {"created_at", created}});
  }
  fix_times(conn);
}

// Values that are awkward to write: quotes, backslashes, control characters, characters beyond the
// basic plane, bytes that are no UTF-8, number-like texts, extreme and non-finite numbers, a blob,
// texts in number columns, nulls where the schema allows them.
inline void awkward(reuse_test::Ledger& ledger) {
  const std::string texts[] = {
      "say \"hi\" \\ back\\slash", "ctl\x01\x02\x1f\x7f tab\t nl\n cr\r ff\f bs\b",
      "emoji 😀 𝄞 and 中文", "bad \xff\xfe utf8", "NaN", "Infinity", "-0", "1e999", "  padded  "};
  const double numbers[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                            1e308, -1e-320, 0.1 + 0.2, 1e16, 1e-5, 123456789.125, -0.0};
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 9; ++i) {
    const std::string& text = texts[i];
    ids.push_back(ledger.furnace({{"sale_status", "pending_sale"},
                                  {"source", i % 2 == 0 ? "eco_sync" : text},
                                  {"eco_furnace_id", i % 3 == 0 ? Json(nullptr) : Json("E" + text)},
                                  {"eco_formula_id", i % 4 == 0 ? Json(text) : Json(nullptr)},
                                  {"output_name_d", "AK-47 | 红线 " + text},
                                  {"output_wear", i == 4 ? "NaN" : (i == 5 ? "0.25" : "")},
                                  {"result_asset_id", i == 6 ? Json("A\"1") : Json(nullptr)},
                                  {"output_value_e", numbers[i]},
                                  {"value_c", i == 2 ? Json(text) : Json(numbers[(i + 3) % 9])},
                                  {"cost_b", i % 2 == 0 ? Json(text) : Json(numbers[i])},
                                  {"note", text},
                                  {"recipe_name", text},
                                  {"period_name", text},
                                  {"occurred_at", i == 7 ? Json(text) : Json("2024-05-0" + std::to_string(i + 1) + " 10:00:00")}}));
  }
  db::LedgerConnection& conn = ledger.conn();
  // Numbers beyond a double's or a 64-bit integer's range, and a blob, stored as they come.
  conn.execute("UPDATE furnace_records SET self_ratio = 9223372036854775807, extra_adjust = -9223372036854775808, "
               "manual_settlement_override = 1e999 WHERE id = ?",
               {ids[0]});
  conn.execute("UPDATE furnace_records SET cd_label = x'00ff10', output_hash_name = 18446744073709551616 WHERE id = ?",
               {ids[1]});
  for (int i = 0; i < 9; ++i) {
    ledger.slot(ids[static_cast<std::size_t>(i)], i % 3,
                {{"item_name", texts[i]}, {"paint_wear", texts[(i + 1) % 9]}, {"match_status", i % 2 == 0 ? "unmatched" : texts[i]},
                 {"eco_ref_price", numbers[i]}});
    ledger.sell_order({{"order_id", texts[i]}, {"platform", texts[(i + 2) % 9]}, {"item_name", "AK-47 | 红线 " + texts[i]},
                       {"market_hash_name", texts[i]}, {"asset_id", i == 6 ? "A\"1" : ""}, {"gross_price", numbers[i]},
                       {"float_value", i == 5 ? Json(0.25) : Json(texts[i])}, {"sold_at", texts[(i + 4) % 9]},
                       {"raw_json", texts[i]}, {"synced_at", "2024-06-01 00:00:00"}});
    ledger.insert("raw_purchase_orders", {{"platform", texts[i]}, {"order_id", "P" + texts[i]}, {"price", numbers[i]},
                                          {"item_name", texts[i]}, {"ordered_at", texts[i]}, {"status", "success"}});
    ledger.insert("raw_contract_records", {{"record_id", texts[i]}, {"contract_name", "AK-47 | 红线"},
                                           {"eco_formula_id", texts[i]}, {"total_cost", 1.0 + i},
                                           {"output_name", texts[i]}, {"created_at", texts[i]}});
  }
  ledger.sell_order({{"order_id", "bound"}, {"platform", texts[0]}, {"item_name", texts[1]}, {"gross_price", numbers[0]},
                     {"matched_furnace_id", ids[3]}, {"status", texts[2]}, {"synced_at", "2024-06-01 00:00:00"}});
  conn.execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('usd_cny_rate', '0')");
  conn.commit();
  fix_times(conn);
}

// One ledger of the set, made by its builder in a fresh temporary directory.
struct NamedLedger {
  const char* name;
  std::unique_ptr<reuse_test::Ledger> ledger;
};

// The set, built once per test program: nothing the tests run writes to them.
inline std::vector<NamedLedger>& reference_ledgers() {
  static std::vector<NamedLedger> set = [] {
    std::vector<NamedLedger> made;
    const auto add = [&](const char* name, auto build) {
      auto ledger = std::make_unique<reuse_test::Ledger>();
      // Every insert commits: without waiting for the disk the set builds in a fraction of the time.
      ledger->conn().execute_script("PRAGMA synchronous = OFF");
      build(*ledger);
      made.push_back({name, std::move(ledger)});
    };
    add("empty", [](reuse_test::Ledger&) {});
    add("small page", small_page);
    add("generated 60", [](reuse_test::Ledger& l) { generated(l, 7, 60); });
    add("generated 200", [](reuse_test::Ledger& l) { generated(l, 11, 200); });
    add("awkward", awkward);
    return made;
  }();
  return set;
}

}  // namespace reconcile_page_test
