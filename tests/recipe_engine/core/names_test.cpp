/*
 * Checks the text rules for skin and recipe names with tables of inputs and expected results. Raw
 * market or display names are reduced to a base skin and a StatTrak flag; rarity, flag and
 * collections are then turned into a recipe key and a readable title. Key and title clean the
 * collection list in the same way, but the title also shortens each name. The loops use EXPECT and
 * print the row's text, so one bad row doesn't hide the others.
 */
#include "ledger_backend/recipe_engine/names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace recipe_engine {
namespace {

// The hash name is used first, and the item name only when the hash name is blank or a placeholder
// such as 配方材料 #3. An expected nullopt means that neither field gave a usable name.
struct ParseRow {
  const char* hash_name;
  const char* item_name;
  std::optional<std::pair<std::string, bool>> expected;
};

TEST(ParseMaterialName, ReducesNamesToBaseSkinAndStatTrakFlag) {
  using P = std::pair<std::string, bool>;
  // Only one wear suffix is removed, only at the end and only in its exact letter case: "X
  // (Factory New) (Field-Tested)" becomes "X (Factory New)". Half-width and full-width brackets
  // may be mixed. Removing a marker inside a name leaves the blanks on both sides, hence the two
  // spaces in "Glock-18  | Fade". Unicode blanks are trimmed, U+0085 included, but a lone byte
  // \x85 isn't valid UTF-8 and stays in the name.
  const std::vector<ParseRow> rows = {
      {"StatTrak™ AK-47 | Redline (Field-Tested)", "", P{"AK-47 | Redline", true}},
      {"StatTrak™AK-47 | Redline", "", P{"AK-47 | Redline", true}},
      {"★ StatTrak™ Karambit | Doppler (Factory New)", "", P{"★ Karambit | Doppler", true}},
      {"Souvenir AWP | Dragon Lore (Factory New)", "", P{"AWP | Dragon Lore", false}},
      {"", "（StatTrak™）AK-47 | 红线（略有磨损）", P{"AK-47 | 红线", true}},
      {"", "M4A4 | 龙王 (纪念品) (久经沙场)", P{"M4A4 | 龙王", false}},
      {"（StatTrak™）AK-47 | 红线（略有磨损）", "", P{"AK-47 | 红线", true}},
      {"M4A4 | 龙王 (纪念品) (久经沙场)", "", P{"M4A4 | 龙王", false}},
      {"配方材料 #3", "AK-47 | Redline (Minimal Wear)", P{"AK-47 | Redline", false}},
      {"", "AWP | Asiimov (Battle-Scarred)", P{"AWP | Asiimov", false}},
      {"配方材料 #3", "", std::nullopt},
      {"配方材料#12", "配方材料 #1", std::nullopt},
      {"合股自留槽位", "", std::nullopt},
      {"\u00a0 \u3000", "\t", std::nullopt},
      {"配方材料 # 3", "", P{"配方材料 # 3", false}},
      {"配方材料\u3000#３", "", std::nullopt},  // Unicode blank and full-width digit still a placeholder
      {"(Factory New)", "", std::nullopt},
      {"StatTrak™", "", std::nullopt},
      {"X (Factory New) Y", "", P{"X (Factory New) Y", false}},
      {"X (Factory New) (Field-Tested)", "", P{"X (Factory New)", false}},
      {"X （Factory New)", "", P{"X", false}},
      {"X (factory new)", "", P{"X (factory new)", false}},
      {"  AK-47 | Redline (Well-Worn)\u3000", "ignored", P{"AK-47 | Redline", false}},
      {"Glock-18 (StatTrak™) | Fade", "", P{"Glock-18  | Fade", true}},
      // White space at the ends and before the wear, ASCII next to other blanks and stray bytes.
      {"\u3000 AK-47 | Redline \u2003(Field-Tested) \t", "", P{"AK-47 | Redline", false}},
      {"StatTrak™ \u00a0X | Y (Minimal Wear)\u00a0", "", P{"X | Y", true}},
      {"X (Field-Tested)\t \u3000 ", "", P{"X", false}},
      {"X \u0085(Factory New)", "", P{"X", false}},
      {"X \x85(Factory New)", "", P{"X \x85", false}},
      {" \x85 X", "", P{"\x85 X", false}},
      {"X \x85 ", "", P{"X \x85", false}},
      {" \t ", "\u3000AWP | Asiimov\u3000", P{"AWP | Asiimov", false}},
  };
  for (const ParseRow& row : rows) {
    EXPECT_EQ(parse_material_name(row.hash_name, row.item_name), row.expected)
        << "hash=" << row.hash_name << " item=" << row.item_name;
  }
}

TEST(RecipeKey, CanonicalCollectionsAsOneLineJsonArray) {
  struct Row {
    const char* rarity;
    bool stattrak;
    std::vector<std::string> collections;
    const char* expected;
  };
  // Collections are trimmed, emptied of blanks and duplicates, and sorted, so the same set gives
  // the same key in any order. The rarity is copied as it is, leading space included. Inner spaces
  // count: "A 收藏品" and "A收藏品" stay two entries, with the space sorting first.
  const std::vector<Row> rows = {
      {"受限级", false, {}, "受限级|NM|[]"},
      {"保密级", true, {"梦魇收藏品", "反冲 收藏品"}, "保密级|ST|[\"反冲 收藏品\", \"梦魇收藏品\"]"},
      {"受限级", false, {"梦魇收藏品", " 反冲 收藏品 ", "梦魇收藏品", "", "  "},
       "受限级|NM|[\"反冲 收藏品\", \"梦魇收藏品\"]"},
      {" 保密级", false, {"A收藏品", "A 收藏品"}, " 保密级|NM|[\"A 收藏品\", \"A收藏品\"]"},
      {"军规级", false, {"Say \"hi\"\\", "tab\there"}, "军规级|NM|[\"Say \\\"hi\\\"\\\\\", \"tab\\there\"]"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(make_recipe_key(row.rarity, row.stattrak, row.collections), row.expected) << row.expected;
  }
}

TEST(RecipeTitle, ShortNamesJoinedWithRarityInFullWidthParentheses) {
  struct Row {
    const char* rarity;
    bool stattrak;
    std::vector<std::string> collections;
    const char* expected;
  };
  // Duplicates are dropped by full name before shortening. "A收藏品" and " A收藏品 " merge, "A 收藏品"
  // remains, and both survivors shorten to A, giving "A+A". Different keys can therefore share a
  // title.
  const std::vector<Row> rows = {
      {"保密级", true, {"梦魇收藏品", "反冲 收藏品"}, "StatTrak™ 反冲+梦魇（保密级）"},
      {"受限级", false, {}, "（受限级）"},
      {"保密级", false, {"A收藏品", "A 收藏品", " A收藏品 "}, "A+A（保密级）"},
      {"工业级", false, {"The Dust 2 Collection"}, "The Dust 2 Collection（工业级）"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(format_recipe_title(row.rarity, row.stattrak, row.collections), row.expected) << row.expected;
  }
}

TEST(ShortCollectionName, DropsTrailingCollectionWord) {
  // Blanks are trimmed again after the suffix is cut, so "  X  收藏品  " ends as "X". A name that is
  // only the suffix becomes empty.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"梦魇收藏品", "梦魇"}, {"反冲 收藏品", "反冲"},       {"  X  收藏品  ", "X"},
      {"收藏品", ""},         {"The Dust 2 Collection", "The Dust 2 Collection"}, {"", ""},
  };
  for (const auto& [input, expected] : rows) EXPECT_EQ(_short_collection_name(input), expected) << input;
}

TEST(RarityNext, TopAndUnlistedRaritiesHaveNoNext) {
  // The match is exact, without trimming, and an empty string stands for no next rarity.
  EXPECT_EQ(_next_rarity("保密级"), "隐秘级");
  EXPECT_EQ(_next_rarity("消费级"), "工业级");
  EXPECT_EQ(_next_rarity("隐秘级"), "");
  EXPECT_EQ(_next_rarity(" 保密级"), "");
  EXPECT_EQ(_next_rarity(""), "");
}

}  // namespace
}  // namespace recipe_engine
