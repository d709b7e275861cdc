// The reconcile page's scores: a sell order against a furnace's output, later furnaces as the
// consumer of an output, and the page assembled from a small ledger.
#include <gtest/gtest.h>

#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "reuse_test_ledger.h"

namespace {

using common::Json;

// Each case varies one sell order against the same furnace, so a changed score comes from the
// order alone. An asset ID match gives 0.99 and a wear match 0.98; without either, an equal name
// gives 0.9 and a partial one 0.7. A sale time or a close price by itself scores 0 and leaves no
// reason, as the last case shows.
TEST(SellScore, ReachableScoresAndReasons) {
  // The wear is stored as text and still compared as a number: 0.12345684 lies about 5e-8 away and
  // matches, 0.1234570 lies about 2e-7 away and does not.
  const Json furnace = {{"result_asset_id", "A1"}, {"output_wear", "0.123456789"}, {"output_name_d", "AK-47 | 红线"},
                        {"output_value_e", 100.0}, {"occurred_at", "2024-05-01 10:00:00"}};
  const struct {
    const char* name;
    // A price moves only the partial-name score: 112 against the estimate of 100 raises 0.7 to
    // 0.78, 160 lowers it to 0.5. A net price of 0 is still taken as the price, so the fitting
    // gross price of 100 is not used and the score stays 0.7.
    Json order;
    double score;
    // The order of the reasons counts, since the whole vector is compared: the identity reason
    // comes before the price or time reason.
    std::vector<std::string> reasons;
  } cases[] = {
      {"asset only", {{"asset_id", "A1"}}, 0.99, {"资产ID完全一致"}},
      {"asset and later sale",
       {{"asset_id", "A1"}, {"sold_at", "2024-05-02 00:00:00"}},
       1.0,
       {"资产ID完全一致", "售出时间不早于合炉时间"}},
      {"iso sale time is a time", {{"asset_id", "A1"}, {"sold_at", "2024-05-01T10:00:00"}}, 1.0,
       {"资产ID完全一致", "售出时间不早于合炉时间"}},
      {"earlier iso sale", {{"asset_id", "A1"}, {"sold_at", "2024-04-30T23:59:59"}}, 0.99, {"资产ID完全一致"}},
      {"unreadable sale time", {{"asset_id", "A1"}, {"sold_at", "1714600000"}}, 0.99, {"资产ID完全一致"}},
      {"wear within tolerance",
       {{"asset_id", "B2"}, {"float_value", 0.12345684}, {"item_name", "AK-47 | 红线 (久经沙场)"}},
       0.98,
       {"磨损精确一致", "物品名部分匹配"}},
      {"wear too far", {{"float_value", 0.1234570}, {"item_name", "M4A4"}}, 0.0, {}},
      {"name equal", {{"item_name", "ak-47 红线"}, {"market_hash_name", "AK-47 | Redline"}}, 0.9, {"物品名完全一致"}},
      {"partial, price close", {{"item_name", "AK-47 | 红线 (久经沙场)"}, {"gross_price", 112.0}}, 0.78,
       {"物品名部分匹配", "价格接近估值"}},
      {"partial, price far", {{"item_name", "AK-47 | 红线 (久经沙场)"}, {"gross_price", 160.0}}, 0.5,
       {"物品名部分匹配"}},
      {"partial, net 0 skips price", {{"item_name", "AK-47 | 红线 (久经沙场)"}, {"net_price", 0}, {"gross_price", 100.0}},
       0.7, {"物品名部分匹配"}},
      {"usd price", {{"item_name", "AK-47 | 红线 (久经沙场)"}, {"gross_price", 15.0}, {"status", "success [USD]"}}, 0.78,
       {"物品名部分匹配", "价格接近估值"}},
      {"nothing", {{"item_name", "AWP"}, {"gross_price", 100.0}, {"sold_at", "2024-06-01 00:00:00"}}, 0.0, {}},
  };
  for (const auto& c : cases) {
    // 7.0 is the rate for orders whose status marks them as USD: 15.0 * 7.0 = 105, close to the
    // estimate of 100. Unconverted, 15 would be far off.
    const auto [score, reasons] = sync_service::_score_sell_candidate(furnace, c.order, 7.0);
    EXPECT_DOUBLE_EQ(score, c.score) << c.name;
    EXPECT_EQ(reasons, c.reasons) << c.name;
  }
}

// Builds a target that is eligible by default: settled and not linked onward. Tests override the
// status or the link to rule it out.
Json furnace_row(std::int64_t id, const char* occurred, const char* status = "settled") {
  return {{"id", id}, {"sale_status", status}, {"occurred_at", occurred}, {"recipe_name", "r"}, {"period_name", "p"},
          {"reinvested_to_furnace_id", nullptr}};
}

// Times that do not both read as times are compared as texts: a sale known by its date alone.
TEST(SellScore, SaleTimeBonusComparesTextsWhereATimeDoesNotParse) {
  const struct {
    const char* occurred_at;
    Json sold_at;
    // Text comparison puts a date before the same date with a time, as the shorter text is a
    // prefix of the longer; equal texts earn the bonus. The last case shows why parsing comes
    // first: as text, "T" sorts after a space, so 09:00 would wrongly pass as later than 10:00.
    bool bonus;
  } cases[] = {
      {"2024-05-01 10:00:00", "2024-05-02", true},
      {"2024-05-01 10:00:00", "2024-05-01", false},  // the same day sorts before any time of it
      {"2024-05-01 10:00:00", "2024-04-30", false},
      {"2024-05-01", "2024-05-01 08:00:00", true},
      {"2024-05-01", "2024-05-01", true},
      {"2024-05-01 10:00:00", 0, false},  // a numeric zero is no time
      {"2024-05-01 10:00:00", "", false},
      {"", "2024-05-02", false},
      {"2024-05-01 10:00:00", "2024-05-01T09:00:00", false},  // both times: compared as times
  };
  for (const auto& c : cases) {
    const Json furnace = {{"result_asset_id", "A1"}, {"occurred_at", c.occurred_at}};
    const auto [score, reasons] =
        sync_service::_score_sell_candidate(furnace, Json{{"asset_id", "A1"}, {"sold_at", c.sold_at}});
    EXPECT_EQ(score, c.bonus ? 1.0 : 0.99) << c.occurred_at << " / " << c.sold_at.dump();
    // The asset ID reason is present in both outcomes, so a count of two means that the time
    // reason was added.
    EXPECT_EQ(reasons.size(), c.bonus ? 2u : 1u) << c.occurred_at << " / " << c.sold_at.dump();
  }
}

// Eight furnaces go in and three come out: the exact asset slot first, then the two weaker
// suggestions by time, although furnace 5 occurs after furnace 3.
TEST(ReinvestTargets, BestSlotFirstThenTheEarliestLaterFurnaces) {
  const Json source = {{"id", 1}, {"result_asset_id", "A1"}, {"output_name_d", "AK-47 | 红线"},
                       {"occurred_at", "2024-05-01 10:00:00"}};
  Json furnaces = Json::array();
  furnaces.push_back(furnace_row(2, "2024-04-30 10:00:00"));           // earlier: never
  furnaces.push_back(furnace_row(1, "2024-05-01 10:00:00"));           // the producer itself
  furnaces.push_back(furnace_row(3, "2024-05-01 10:00:00"));           // same time, a free slot
  furnaces.push_back(furnace_row(4, "2024-05-02 10:00:00", "in_progress"));
  furnaces.push_back(furnace_row(5, "2024-05-03 10:00:00"));           // the asset's slot
  furnaces.push_back(furnace_row(6, "2024-05-04 10:00:00"));           // later, no slot
  Json looped = furnace_row(7, "2024-05-05 10:00:00");
  looped["reinvested_to_furnace_id"] = 1;                             // its output went into the producer
  furnaces.push_back(looped);
  furnaces.push_back(furnace_row(8, "bad time"));                      // no time, no slot: never
  // Slots are keyed by the furnace id as text. Furnaces 2, 4 and 7 each get a free slot holding
  // A1, so what excludes them is their time, status or link and not a missing match.
  Json mats = Json::object();
  mats["2"] = Json::array({{{"slot_index", 1}, {"match_status", "unmatched"}, {"slot_asset_id", "A1"}}});
  // Slot 1 is already matched, so the suggestion must point to slot 2. That slot holds another
  // asset, which leaves only the weak reason of a free slot.
  mats["3"] = Json::array({{{"slot_index", 1}, {"match_status", "matched"}, {"purchase_order_id", "P"}},
                           {{"slot_index", 2}, {"match_status", "unmatched"}, {"slot_asset_id", "Z9"}, {"item_name", "x"}}});
  mats["4"] = Json::array({{{"slot_index", 1}, {"match_status", "unmatched"}, {"slot_asset_id", "A1"}}});
  mats["5"] = Json::array({{{"slot_index", 3}, {"match_status", "unmatched"}, {"slot_asset_id", "A1"}, {"item_name", "y"}}});
  mats["7"] = Json::array({{{"slot_index", 1}, {"match_status", "unmatched"}, {"slot_asset_id", "A1"}}});

  const Json result = sync_service::_score_reinvest_targets(source, furnaces, mats);
  ASSERT_EQ(result.size(), 3u) << result.dump();
  EXPECT_EQ(result[0]["target_furnace_id"], 5);
  EXPECT_EQ(result[0]["confidence"], 0.99);
  EXPECT_EQ(result[0]["slot_index"], 3);
  EXPECT_EQ(result[0]["match_reasons"], Json::array({"产物资产ID完全一致"}));
  EXPECT_EQ(result[1]["target_furnace_id"], 3);
  EXPECT_EQ(result[1]["slot_index"], 2);
  EXPECT_EQ(result[1]["match_reasons"], Json::array({"更新的炉子存在未匹配材料槽位"}));
  EXPECT_EQ(result[2]["target_furnace_id"], 6);
  // Furnace 6 has no entry in the slot map; it is suggested on its time alone, with a null slot
  // index.
  EXPECT_TRUE(result[2]["slot_index"].is_null());
  EXPECT_EQ(result[2]["match_reasons"], Json::array({"时间上晚于当前产物，可能二次合成"}));

  // A producer whose output is already bound gets no suggestions, not even the furnace it is bound
  // to.
  Json bound = source;
  bound["reinvested_to_furnace_id"] = 5;
  EXPECT_TRUE(sync_service::_score_reinvest_targets(bound, furnaces, mats).empty());
  // A name alone does not identify a physical item, and a wear of 0 counts as no wear, so this
  // output cannot be traced.
  const Json untraceable = {{"id", 1}, {"output_name_d", "AK-47 | 红线"}, {"output_wear", 0}};
  EXPECT_TRUE(sync_service::_score_reinvest_targets(untraceable, furnaces, mats).empty());
}

TEST(ReinvestTargets, SevenWeakSuggestionsKeepTheFiveEarliest) {
  // The text wear is enough identity here, and the empty time rules out none of the targets.
  const Json source = {{"id", 1}, {"output_wear", "0.3"}, {"occurred_at", ""}};
  Json furnaces = Json::array();
  // Ids run downwards so that list order and id order differ: keeping 9, 8, 7, 6, 5 shows that
  // ties are not sorted by id.
  for (int id = 9; id >= 3; --id) furnaces.push_back(furnace_row(id, "2024-05-01 10:00:00"));
  const Json result = sync_service::_score_reinvest_targets(source, furnaces, Json::object());
  ASSERT_EQ(result.size(), 5u);
  EXPECT_EQ(result[0]["target_furnace_id"], 9);  // equal times keep the list's order
  EXPECT_EQ(result[4]["target_furnace_id"], 5);
}

TEST(ReconcilePage, PendingOutputsWithTheirCandidatesAndTheAudit) {
  reuse_test::Ledger ledger;
  // The cost is set so that this furnace stays out of pending_cost, which is counted as 0 below.
  const std::int64_t pending = ledger.furnace({{"sale_status", "pending_sale"}, {"source", "eco_sync"},
                                               {"eco_furnace_id", "E1"}, {"output_name_d", "AK-47 | 红线"},
                                               {"result_asset_id", "A1"}, {"cost_b", 5.0},
                                               {"occurred_at", "2024-05-01 10:00:00"}});
  const std::int64_t later = ledger.furnace({{"occurred_at", "2024-05-02 10:00:00"}, {"sale_status", "settled"},
                                             {"output_sold_f", 3.0}});
  // The slot has no asset ID or wear, so the reinvest confidence of 0.85 rests on its item name,
  // which differs from the output's by the exterior in brackets.
  ledger.slot(later, 1, {{"match_status", "unmatched"}, {"item_name", "AK-47 | 红线 (久经沙场)"}});
  // Seven equal partial matches, sold from 2 to 8 May, overfill the list of five. Each scores 0.7
  // plus 0.02 for a sale after the furnace.
  for (int i = 0; i < 7; ++i) {
    ledger.sell_order({{"order_id", "S" + std::to_string(i)}, {"item_name", "AK-47 | 红线 (久经沙场)"},
                       {"sold_at", "2024-05-0" + std::to_string(i + 2) + " 00:00:00"}});
  }
  // Inserted after the seven and without a sale time, it must still lead the list on its asset ID,
  // at 0.99 with no time bonus.
  ledger.sell_order({{"order_id", "EXACT"}, {"asset_id", "A1"}, {"platform", "buff163"}});
  // The cancelled order has the same asset ID, so it would rank at the top if its status were
  // ignored.
  ledger.sell_order({{"order_id", "OFF"}, {"asset_id", "A1"}, {"status", "cancelled"}});
  ledger.sell_order({{"order_id", "MINE"}, {"matched_furnace_id", later}});
  // The link is written on both sides, order and furnace, so the order leaves the unmatched ones
  // and the furnace counts as sell-matched.
  ledger.conn().execute("UPDATE furnace_records SET matched_sell_order_id = 'MINE' WHERE id = ?", {later});
  ledger.conn().commit();

  const Json page = sync_service::get_reconcile_candidates(ledger.conn());
  ASSERT_EQ(page["pending_sell"].size(), 1u);
  const Json& entry = page["pending_sell"][0];
  EXPECT_EQ(entry["id"], pending);
  ASSERT_EQ(entry["candidates"].size(), 5u);
  EXPECT_EQ(entry["candidates"][0]["order_id"], "EXACT");
  EXPECT_EQ(entry["candidates"][0]["platform"], "BUFF");
  EXPECT_EQ(entry["best_confidence"], 0.99);
  EXPECT_EQ(entry["candidates"][1]["order_id"], "S0");  // equal scores: the earlier sale first
  EXPECT_EQ(entry["candidates"][1]["confidence"], 0.72);
  ASSERT_EQ(entry["reinvest_candidates"].size(), 1u);
  EXPECT_EQ(entry["reinvest_candidates"][0]["target_furnace_id"], later);
  EXPECT_EQ(entry["reinvest_candidates"][0]["confidence"], 0.85);
  // The eight unmatched orders are S0 to S6 and EXACT; OFF is cancelled and MINE is bound. The
  // count covers all eight although the entry lists only five.
  EXPECT_EQ(page["counts"], Json({{"pending_sell", 1}, {"pending_cost", 0}, {"action_needed", 0},
                                   {"unmatched_sell_orders", 8}}));
  EXPECT_EQ(page["summary"]["furnace_count"], 2);
  EXPECT_EQ(page["summary"]["outputs_sell_matched"], 1);
  EXPECT_EQ(page["summary"]["outputs_unsold"], 1);
  EXPECT_EQ(page["reconcile_rows"][0]["id"], later);
  EXPECT_EQ(page["reconcile_rows"][0]["matched_sell_order"]["order_id"], "MINE");
  EXPECT_EQ(page["reconcile_rows"][0]["material_unmatched_count"], 1);
}

}  // namespace
