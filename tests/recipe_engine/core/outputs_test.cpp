/*
 * Checks how resolve_recipe_output picks the most valuable skin a recipe can yield. The fixture
 * fills a catalogue index and a price map, and resolve passes both on together with the rarity,
 * flag and collections of the materials. Candidates come from the next rarity up in those
 * collections; each gets one price, and the highest wins. Candidates without a price are reported
 * by label. Tests may change the price map between calls, since the fixture is rebuilt for each
 * test.
 */
#include "ledger_backend/recipe_engine/outputs.h"

#include <gtest/gtest.h>

#include <memory>

namespace recipe_engine {
namespace {

SkinItemRef item(const std::string& en, const std::string& zh, const std::string& collection,
                 const std::string& rarity) {
  return std::make_shared<SkinCatalogItem>(SkinCatalogItem{en, zh, collection, rarity, "", 0});
}

class ResolveRecipeOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    // "B Covert" and "B Same" share the label 乙 but only the first has a price, and "A Covert Two"
    // has no Chinese name. The tests below rest on both oddities.
    add(item("A Covert", "甲", "A收藏品", "隐秘级"));
    add(item("A Covert Two", "", "A收藏品", "隐秘级"));
    add(item("B Covert", "乙", "B收藏品", "隐秘级"));
    add(item("B Same", "乙", "B收藏品", "隐秘级"));
    add(item("A Industrial", "工", "A收藏品", "工业级"));
    prices["A Covert"] = {{"Minimal Wear", 7.0}, {"Factory New", 5.0}};
    prices["A Covert Two"] = {{"Minimal Wear", 3.2}, {"Field-Tested", 2.1}};
    prices["B Covert"] = {{"Field-Tested", 5.0}};
    prices["A Industrial"] = {{"Factory New", 0.125}};
  }
  // Skins stay in the order they were added within a collection and rarity, which fixes the order
  // of the missing-price list.
  void add(SkinItemRef skin) { index[CollRarityKey{skin->collection_name, skin->rarity_name}].push_back(skin); }
  RecipeOutput resolve(std::string_view rarity, bool stattrak, std::vector<std::string> collections) {
    return resolve_recipe_output(rarity, stattrak, collections, index, prices);
  }

  CollRarityIndex index;
  PriceMap prices;
};

TEST_F(ResolveRecipeOutput, FixedResultsForCovertAndUnlistedRarities) {
  for (bool stattrak : {false, true}) {
    // Covert materials give the fixed glove-or-knife result even with no collections, so neither
    // index nor prices matter here.
    RecipeOutput covert = resolve("隐秘级", stattrak, {});
    EXPECT_EQ(covert.possibly_best, "手套或刀（待补映射）");
    EXPECT_EQ(covert.possibly_best_en, "");
    EXPECT_EQ(covert.possibly_best_usd, 0.0);
    EXPECT_TRUE(covert.is_covert_material);
    EXPECT_TRUE(covert.is_gold_output);
    EXPECT_TRUE(covert.missing_price_skins.empty());
  }
  // The rarity isn't trimmed, so " 隐秘级" counts as unlisted and doesn't get the covert result.
  for (const char* rarity : {"", "神秘级", " 隐秘级"}) {
    RecipeOutput none = resolve(rarity, false, {"A收藏品"});
    EXPECT_EQ(none.possibly_best, "") << rarity;
    EXPECT_FALSE(none.is_covert_material) << rarity;
    EXPECT_FALSE(none.is_gold_output) << rarity;
    EXPECT_TRUE(none.missing_price_skins.empty()) << rarity;
  }
}

TEST_F(ResolveRecipeOutput, FactoryNewPriceWinsThenHighestWearThenFirstMet) {
  RecipeOutput a = resolve("保密级", false, {"A收藏品"});
  EXPECT_EQ(a.possibly_best, "甲");  // 5.0 (Factory New) beats 3.2, though Minimal Wear is 7.0
  EXPECT_EQ(a.possibly_best_en, "A Covert");
  EXPECT_EQ(a.possibly_best_usd, 5.0);
  EXPECT_FALSE(a.is_covert_material);

  // B Covert ties at 5.0 with A Covert, which is met first (A收藏品 sorts first).
  RecipeOutput ab = resolve("保密级", false, {" B收藏品", "A收藏品 ", "", "A收藏品"});
  EXPECT_EQ(ab.possibly_best_en, "A Covert");
  EXPECT_EQ(ab.missing_price_skins, std::vector<std::string>{"乙"});  // B Same, listed once by label

  // Without its price "A Covert" can only be reported as missing. "A Covert Two" has no Factory
  // New price, so its highest wear counts: 3.2 rather than 2.1.
  prices.erase("A Covert");
  RecipeOutput fallback = resolve("保密级", false, {"A收藏品"});
  EXPECT_EQ(fallback.possibly_best, "A Covert Two");  // no Chinese name: English name twice
  EXPECT_EQ(fallback.possibly_best_en, "A Covert Two");
  EXPECT_EQ(fallback.possibly_best_usd, 3.2);
  EXPECT_EQ(fallback.missing_price_skins, std::vector<std::string>{"甲"});
}

TEST_F(ResolveRecipeOutput, StatTrakRecipesReadOnlyStatTrakPrices) {
  // StatTrak prices have their own keys with the prefix "StatTrak™ ". The plain prices of both
  // skins are ignored, and a collection unknown to the index adds nothing.
  RecipeOutput st = resolve("保密级", true, {"A收藏品", "Nowhere收藏品"});
  EXPECT_EQ(st.possibly_best, "");
  EXPECT_EQ(st.possibly_best_en, "");
  EXPECT_EQ(st.possibly_best_usd, 0.0);
  EXPECT_EQ(st.missing_price_skins, (std::vector<std::string>{"甲", "A Covert Two"}));

  prices["StatTrak™ A Covert Two"] = {{"Battle-Scarred", 12.345}};
  RecipeOutput priced = resolve("保密级", true, {"A收藏品"});
  EXPECT_EQ(priced.possibly_best_en, "A Covert Two");
  // The name is returned without the prefix. As a double, 12.345 lies just above the midpoint, so
  // it rounds up to 12.35.
  EXPECT_EQ(priced.possibly_best_usd, 12.35);
}

TEST_F(ResolveRecipeOutput, LowerRaritiesAndHalfEvenRounding) {
  RecipeOutput consumer = resolve("消费级", false, {"A收藏品"});
  EXPECT_EQ(consumer.possibly_best, "工");
  // 0.125 is exact in binary and so a true tie; half-even rounding gives 0.12, where rounding half
  // up would give 0.13.
  EXPECT_EQ(consumer.possibly_best_usd, 0.12);
  EXPECT_TRUE(consumer.missing_price_skins.empty());
  // Reading a map with operator[] would insert missing keys and change these sizes.
  EXPECT_EQ(index.size(), 3u);  // lookups add nothing
  EXPECT_EQ(prices.size(), 4u);
}

}  // namespace
}  // namespace recipe_engine
