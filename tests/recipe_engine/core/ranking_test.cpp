/*
 * Checks the grouping of furnace records into recipes and the filter that goes back from a recipe
 * key to its records. Records are matched by id to the material slots in the ledger, which decide
 * the bucket: a recipe, the mixed bucket, or the one for furnaces without slots. Ranking then
 * merges each bucket's money figures with its likely output and returns them with totals. The
 * fixture must write the furnaces first, since the records carry the ids it gets back.
 */
#include "ledger_backend/recipe_engine/ranking.h"

#include <gtest/gtest.h>

#include "ledger_backend/recipe_engine/recipe_filter.h"
#include "recipe_engine/core/recipe_fixture.h"

namespace recipe_engine {
namespace {

using testing::RecipeLedger;

// Makes a settled record whose fields agree with each other. A profit of exactly 0 counts as a
// hit, and the markup is 0 unless both cost and value are above 0: with cost 50 and value 0 it is
// 0, not -50.
common::Json enriched(std::int64_t id, double realized_profit, double cost_b = 80.0, double value_c = 100.0) {
  return common::Json{{"id", id},
                      {"sale_status", "settled"},
                      {"hit_status", realized_profit >= 0 ? "出货" : "炸炉"},
                      {"cost_b", cost_b},
                      {"value_c", value_c},
                      {"markup_cb", (value_c > 0 && cost_b > 0) ? value_c - cost_b : 0.0},
                      {"realized_profit", realized_profit},
                      {"settlement_excel_raw", realized_profit},
                      {"computed_fee_g", 1.0},
                      {"is_non_standard_fee", false},
                      {"needs_note", false}};
}

class RecipeRanking : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each collection covers one case: A has an output with a price, B an output without one, and
    // C only a covert skin, which serves as material.
    ledger.skin("A Classified", "甲", "A收藏品", "保密级");
    ledger.skin("A Covert", "甲金", "A收藏品", "隐秘级");
    ledger.skin("B Classified", "乙", "B收藏品", "保密级");
    ledger.skin("B Covert", "乙金", "B收藏品", "隐秘级");
    ledger.skin("C Covert", "丙金", "C收藏品", "隐秘级");
    ledger.price("A Covert", "Factory New", 42.5);
    // a1 names the skin with a wear and a2 without, yet both must land in one recipe. Bare
    // furnaces are placed between the others so that grouping can't rely on neighbouring records.
    a1 = ledger.furnace_with({"A Classified (Field-Tested)"});
    bare1 = ledger.furnace();
    a2 = ledger.furnace_with({"A Classified"});
    // The name isn't in the catalogue, so the furnace has slots but can't be assigned to a recipe.
    mixed = ledger.furnace_with({"Unknown Skin"});
    b = ledger.furnace_with({"B Classified"});
    c = ledger.furnace_with({"C Covert"});
    bare2 = ledger.furnace();
    ledger.commit();
    // Profits are chosen to tie: A earns 10 + 20 = 30, while B and C earn 30 each.
    records = {enriched(a1, 10.0), enriched(bare1, -5.0), enriched(a2, 20.0, 50.0, 0.0), enriched(mixed, 1.0),
               enriched(b, 30.0, 80.0, 90.5), enriched(c, 30.0), enriched(bare2, 2.0)};
  }

  RecipeLedger ledger;
  std::int64_t a1 = 0, a2 = 0, b = 0, c = 0, mixed = 0, bare1 = 0, bare2 = 0;
  std::vector<common::Json> records;
};

TEST_F(RecipeRanking, EntriesRankedWithSummaryOutputsAndMeta) {
  ::testing::internal::CaptureStderr();
  auto [ranking, meta] = build_recipe_ranking_v2(ledger.conn(), records);
  ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(ranking.size(), 5u);
  std::vector<std::string> order;
  for (const auto& entry : ranking) order.push_back(entry["title"]);
  // A and B tie on profit (30): A has more furnaces. B and C tie on both: titles decide.
  EXPECT_EQ(order, (std::vector<std::string>{"A（保密级）", "B（保密级）", "C（隐秘级）", "未分类/混合材料",
                                             "未拆解历史记录（无材料明细）"}));

  // Recipe entries and the two special ones must carry the same fields in the same order.
  const std::vector<std::string> expected_keys = {
      "recipe_key", "title", "collections", "material_rarity", "is_stattrak", "possibly_best", "possibly_best_en",
      "possibly_best_usd", "is_covert_material", "is_gold_output", "missing_price_skins", "furnace_ids",
      "is_unclassified", "bucket_type", "count", "settled_count", "pending_count", "in_progress_count",
      "hit_count", "boom_count", "win_rate", "total_cost_b", "settled_cost_b", "pending_cost_b", "avg_markup_cb",
      "total_fee_g", "realized_profit", "unrealized_est_profit", "true_total_profit", "true_roi", "realized_roi",
      "excel_raw_profit"};
  for (const auto& entry : ranking) {
    std::vector<std::string> keys;
    for (const auto& item : entry.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, expected_keys) << entry["title"];
  }

  const auto& a = ranking[0];
  EXPECT_EQ(a["recipe_key"], "保密级|NM|[\"A收藏品\"]");
  EXPECT_EQ(a["collections"], common::Json::array({"A收藏品"}));
  // Ids follow the order of the input records, although another furnace lies between the two.
  EXPECT_EQ(a["furnace_ids"], common::Json::array({a1, a2}));
  EXPECT_EQ(a["possibly_best"], "甲金");
  EXPECT_EQ(a["possibly_best_en"], "A Covert");
  EXPECT_EQ(a["possibly_best_usd"], 42.5);
  EXPECT_EQ(a["count"], 2);
  EXPECT_EQ(a["true_total_profit"], 30.0);
  // 80 for a1 plus 50 for a2. The cost includes a2 even though the average markup leaves it out.
  EXPECT_EQ(a["total_cost_b"], 130.0);
  EXPECT_EQ(a["avg_markup_cb"], 20.0);  // the record with value_c 0 stays out of the average
  EXPECT_EQ(a["bucket_type"], "recipe");
  // 90.5 - 80, from the only record in B.
  EXPECT_EQ(ranking[1]["avg_markup_cb"], 10.5);
  EXPECT_EQ(ranking[1]["missing_price_skins"], common::Json::array({"乙金"}));

  // The materials are already covert, so this entry gets the fixed result instead of a search for
  // a higher rarity.
  const auto& covert = ranking[2];
  EXPECT_EQ(covert["possibly_best"], "手套或刀（待补映射）");
  EXPECT_EQ(covert["is_covert_material"], true);
  EXPECT_EQ(covert["is_gold_output"], true);

  // A fixed key takes the place of rarity, flag and collections, and the output fields stay empty
  // because no recipe is known.
  const auto& mixed_entry = ranking[3];
  EXPECT_EQ(mixed_entry["recipe_key"], "__mixed__");
  EXPECT_EQ(mixed_entry["furnace_ids"], common::Json::array({mixed}));
  EXPECT_EQ(mixed_entry["possibly_best"], "");
  EXPECT_EQ(mixed_entry["possibly_best_usd"], 0.0);
  EXPECT_EQ(mixed_entry["missing_price_skins"], common::Json::array());
  EXPECT_EQ(mixed_entry["collections"], common::Json::array());
  EXPECT_EQ(ranking[4]["recipe_key"], "__unmaterialized__");
  EXPECT_EQ(ranking[4]["count"], 2);  // more records than the mixed entry, still after it
  EXPECT_EQ(ranking[4]["furnace_ids"], common::Json::array({bare1, bare2}));

  // The three groups add up to the total: 4 + 2 + 1 = 7. The recipe count is 3, not 4, because a1
  // and a2 share a recipe, and the special buckets aren't counted as recipes.
  EXPECT_EQ(meta, (common::Json{{"total_count", 7}, {"classified_count", 4}, {"unmaterialized_count", 2},
                                {"mixed_count", 1}, {"recipe_count", 3}}));
  // Pins the serialized text, including the order of the keys.
  EXPECT_EQ(meta.dump(), R"({"total_count":7,"classified_count":4,"unmaterialized_count":2,"mixed_count":1,"recipe_count":3})");
}

TEST_F(RecipeRanking, FilterKeepsRecordsOfOneBucketInOrder) {
  ::testing::internal::CaptureStderr();
  // Takes the same key that the ranking puts in recipe_key, so both functions must assign buckets
  // alike.
  auto kept = filter_records_by_recipe_key(ledger.conn(), records, "保密级|NM|[\"A收藏品\"]");
  ASSERT_EQ(kept.size(), 2u);
  // Whole records are compared, so the filter must pass them on unchanged and in input order.
  EXPECT_EQ(kept[0], records[0]);
  EXPECT_EQ(kept[1], records[2]);
  auto mixed_only = filter_records_by_recipe_key(ledger.conn(), records, "__mixed__");
  ASSERT_EQ(mixed_only.size(), 1u);
  EXPECT_EQ(mixed_only[0]["id"], mixed);
  EXPECT_EQ(filter_records_by_recipe_key(ledger.conn(), records, "__unmaterialized__").size(), 2u);
  // A well-formed key that matches no bucket gives an empty list, not an error.
  EXPECT_TRUE(filter_records_by_recipe_key(ledger.conn(), records, "保密级|NM|[\"Z\"]").empty());
  ::testing::internal::GetCapturedStderr();
}

TEST_F(RecipeRanking, EmptyListAndNoSlots) {
  auto [ranking, meta] = build_recipe_ranking_v2(ledger.conn(), {});
  EXPECT_EQ(ranking, common::Json::array());
  EXPECT_EQ(meta, (common::Json{{"total_count", 0}, {"classified_count", 0}, {"unmaterialized_count", 0},
                                {"mixed_count", 0}, {"recipe_count", 0}}));
  EXPECT_TRUE(filter_records_by_recipe_key(ledger.conn(), {}, "__mixed__").empty());

  // With only bare furnaces there is a single entry: buckets without records don't appear in the
  // ranking, and no recipe is counted.
  std::vector<common::Json> bare = {enriched(bare1, 1.0), enriched(bare2, 2.0)};
  auto [only, only_meta] = build_recipe_ranking_v2(ledger.conn(), bare);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0]["recipe_key"], "__unmaterialized__");
  EXPECT_EQ(only[0]["title"], "未拆解历史记录（无材料明细）");
  EXPECT_EQ(only_meta["unmaterialized_count"], 2);
  EXPECT_EQ(only_meta["recipe_count"], 0);
}

TEST_F(RecipeRanking, RecordThatCannotBeComparedFailsTheCall) {
  // A string where a number is expected. The exception must reach the caller; the bad record is
  // neither skipped nor counted as 0.
  records[0]["value_c"] = "lots";
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(build_recipe_ranking_v2(ledger.conn(), records), std::invalid_argument);
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace recipe_engine
