// The shipped seed data: its rows fit the name, collection and rarity rules the recipes rest on, a
// fresh ledger takes it whole, and furnaces of real skins rank with titles and prices from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "ledger_backend/db/init.h"
#include "ledger_backend/db/seed.h"
#include "ledger_backend/recipe_engine/meta_status.h"
#include "ledger_backend/recipe_engine/names.h"
#include "ledger_backend/recipe_engine/price_parser.h"
#include "ledger_backend/recipe_engine/ranking.h"
#include "support/shipped_seeds.h"
#include "support/temp_dir.h"

namespace {

using common::Json;

// Points the seed loader at the shipped files for the length of each test and resets it
// afterwards, so other tests in the same program aren't affected.
class ShippedSeeds : public ::testing::Test {
 protected:
  void SetUp() override { db::_set_seed_data_dir_for_testing(test_support::shipped_seed_dir()); }
  void TearDown() override { db::_set_seed_data_dir_for_testing({}); }

  static const db::SeedRows& catalogue() { return *db::_load_seed_rows("skin_collections2.json.gz"); }
  static const db::SeedRows& prices() { return *db::_load_seed_rows("skin_price.json.gz"); }
};

std::int64_t count(db::LedgerConnection& conn, const std::string& sql) {
  // Expects a query that yields a row, as COUNT(*) does even on an empty table; the result is
  // dereferenced without a check.
  return (*conn.query_one(sql))[0].get<std::int64_t>();
}

TEST_F(ShippedSeeds, CatalogueNamesReduceToThemselvesFromEveryPlatformForm) {
  const db::SeedRows& rows = catalogue();
  // An empty or cut-off file would let the loop below pass without checking anything, so the test
  // stops here.
  ASSERT_GT(rows.size(), 1000u);
  const std::set<std::string> rarities(recipe_engine::RARITY_ORDER.begin(), recipe_engine::RARITY_ORDER.end());
  std::set<std::string> lower_names, zh_names, collections;
  for (const db::Params& row : rows) {
    // ASSERT rather than EXPECT, because the code below reads columns up to index 6.
    ASSERT_EQ(row.size(), 7u) << common::dump_json(row);
    ASSERT_TRUE(std::all_of(row.begin(), row.begin() + 5, [](const Json& v) { return v.is_string(); }))
        << common::dump_json(row);
    const std::string en = row[0], zh = row[1], collection = row[2], rarity = row[3];
    SCOPED_TRACE(en);

    using Parsed = std::optional<std::pair<std::string, bool>>;
    // The position where a Chinese name splits into weapon and skin. Without the bar, the substr
    // calls below would throw, so its absence ends the test.
    const std::size_t bar = zh.find(" | ");
    ASSERT_NE(bar, std::string::npos) << zh;
    // Three forms come through the hash name and three through the display name. The markers go
    // before the bar: "AK-47 | 红线" becomes "AK-47（StatTrak™） | 红线 (略有磨损)" and must come back as
    // the plain name with the flag set. Souvenir forms reduce the same way but leave the flag
    // false.
    const struct {
      std::string hash, item;
      Parsed expected;
    } forms[] = {
        {en + " (Field-Tested)", "", Parsed({en, false})},
        {"StatTrak™ " + en + " (Factory New)", "", Parsed({en, true})},
        {"Souvenir " + en + " (Battle-Scarred)", "", Parsed({en, false})},
        {"", zh + " (久经沙场)", Parsed({zh, false})},
        {"", zh.substr(0, bar) + "（StatTrak™）" + zh.substr(bar) + " (略有磨损)", Parsed({zh, true})},
        {"", zh.substr(0, bar) + "（纪念品）" + zh.substr(bar) + " (崭新出厂)", Parsed({zh, false})},
    };
    for (const auto& form : forms) {
      EXPECT_EQ(recipe_engine::parse_material_name(form.hash, form.item), form.expected) << form.hash << form.item;
    }

    // A rarity outside this list would have no next tier, so its recipes could have no output.
    EXPECT_TRUE(rarities.count(rarity)) << rarity;
    EXPECT_TRUE(collection.ends_with("收藏品") || collection == "限定物品") << collection;
    // An empty short name would leave a gap in the recipe title.
    EXPECT_NE(recipe_engine::_short_collection_name(collection), "");
    EXPECT_TRUE(row[5] == 0 || row[5] == 1) << row[5];
    EXPECT_TRUE(row[6].is_string() && !row[6].get<std::string>().empty());
    // Lookups by lower-cased English and by Chinese name must find exactly this skin.
    std::string lower = en;
    // Converting through unsigned char matters: the names can hold UTF-8 bytes, and tolower is
    // undefined for negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // insert reports false for a name already present, so a second skin with the same lower-case
    // name fails here.
    EXPECT_TRUE(lower_names.insert(lower).second);
    EXPECT_TRUE(zh_names.insert(zh).second) << zh;
    collections.insert(collection);
  }
  EXPECT_GT(collections.size(), 80u);
}

TEST_F(ShippedSeeds, PricesAreBasePricesPerSkinAndWearCoveringTheCatalogue) {
  const db::SeedRows& rows = prices();
  ASSERT_GT(rows.size(), 10000u);
  // A wear spelled differently from this list wouldn't be recognised as one of the price wears.
  const std::set<std::string> wears(std::begin(recipe_engine::PRICE_WEARS), std::end(recipe_engine::PRICE_WEARS));
  std::set<std::pair<std::string, std::string>> keys;
  std::set<std::string> priced;
  for (const db::Params& row : rows) {
    ASSERT_EQ(row.size(), 5u) << common::dump_json(row);
    SCOPED_TRACE(common::dump_json(row));
    ASSERT_TRUE(row[0].is_string() && row[1].is_string() && row[2].is_number() && row[3].is_string());
    const std::string en = row[0], wear = row[1];
    EXPECT_FALSE(en.empty());
    EXPECT_TRUE(wears.count(wear));
    const double usd = row[2].get<double>();
    EXPECT_TRUE(std::isfinite(usd) && usd > 0);
    // Holds only for prices in whole cents: 12.34 comes back as itself, while 12.345 would come
    // back as 12.35 and fail.
    EXPECT_DOUBLE_EQ(std::round(usd * 100) / 100, usd);
    // Supplement rows are counted apart from base prices, so one in this file would upset the
    // counts checked in the next test.
    EXPECT_NE(row[3], "supplement");
    // A skin may occur once per wear; a second row for the same pair would make its price
    // ambiguous.
    EXPECT_TRUE(keys.insert({en, wear}).second);
    priced.insert(en);
  }
  std::size_t catalogue_priced = 0;
  // count on a set is 0 or 1, so this adds up the catalogue skins that have at least one price.
  for (const db::Params& row : catalogue()) catalogue_priced += priced.count(row[0].get<std::string>());
  // Integer division rounds the bound down: for 1001 skins it is 950, so at least 951 must have a
  // price.
  EXPECT_GT(catalogue_priced, catalogue().size() * 95 / 100);
}

TEST_F(ShippedSeeds, FreshLedgerTakesEverythingOnceAndTheStatusCountsIt) {
  test_support::TempDir dir;
  const std::string path = dir.file("ledger.db");
  // Expected numbers come from the seed files themselves, so the test needs no change when the
  // data grows.
  const auto skins = static_cast<std::int64_t>(catalogue().size());
  const auto base = static_cast<std::int64_t>(prices().size());
  {
    // The block closes this connection before the ledger is opened a second time.
    auto conn = db::init_db(path);
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM skin_collections2"), skins);
    // Equality shows that no price row was dropped or merged on the way into the table.
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM skin_price WHERE price_usd > 0"), base);
    Json status = recipe_engine::get_recipe_meta_status(conn);
    EXPECT_EQ(status["collections_count"], skins);
    EXPECT_EQ(status["prices_count"], base);
    EXPECT_EQ(status["base_prices_count"], base);
    EXPECT_EQ(status["supplement_count"], 0);
    EXPECT_EQ(status["seed_expected"], (Json{{"collections", skins}, {"base_prices", base}, {"supplement", 0}}));
    EXPECT_FALSE(status["collections_updated_at"].get<std::string>().empty());
  }
  auto again = db::init_db(path);
  // The new connection has changed no rows, so opening an already filled ledger doesn't seed it
  // again.
  EXPECT_EQ(again.total_changes(), 0);
}

// A settled furnace as the records API enriches it, with the fields the ranking summarises.
Json settled(std::int64_t id, double profit) {
  // Cost, value and markup agree (110 - 100 = 10) and are the same for each furnace, which leaves
  // the profit to set the ranking order.
  return Json{{"id", id},         {"sale_status", "settled"},      {"hit_status", profit >= 0 ? "出货" : "炸炉"},
              {"cost_b", 100.0},  {"value_c", 110.0},              {"markup_cb", 10.0},
              {"realized_profit", profit}, {"settlement_excel_raw", profit}, {"computed_fee_g", 1.0},
              {"is_non_standard_fee", false}, {"needs_note", false}};
}

TEST_F(ShippedSeeds, FurnacesOfRealSkinsRankWithChineseTitlesAndSeedPrices) {
  test_support::TempDir dir;
  auto conn = db::init_db(dir.file("ledger.db"));
  // Adds one furnace with a slot for each pair of hash name and display name, and returns its id.
  // An empty list writes no slots.
  auto furnace = [&conn](const std::vector<std::pair<std::string, std::string>>& slots) {
    conn.execute("INSERT INTO furnace_records(period_name, recipe_name, source) VALUES ('2025-06', '', 'eco_sync')");
    const std::int64_t id = conn.last_insert_rowid();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      conn.execute(
          "INSERT INTO furnace_materials(furnace_record_id, slot_index, hash_name, item_name, match_status) "
          "VALUES (?, ?, ?, ?, 'matched')",
          {id, static_cast<std::int64_t>(i), slots[i].first, slots[i].second});
    }
    return id;
  };
  std::vector<std::pair<std::string, std::string>> classified, stattrak, covert;
  // Five rounds give ten slots for each of the first two furnaces and five for the covert one. The
  // two classified skins share a collection, while the StatTrak pair spans two, so its title must
  // join both names.
  for (int i = 0; i < 5; ++i) {
    classified.push_back({"Dual Berettas | Melondrama (Field-Tested)", "双持贝瑞塔 | 瓜瓜 (久经沙场)"});
    classified.push_back({"MP7 | Abyssal Apparition (Minimal Wear)", "MP7 | 幽幻深渊 (略有磨损)"});
    stattrak.push_back({"StatTrak™ M4A1-S | Night Terror (Field-Tested)", ""});
    stattrak.push_back({"", "P90（StatTrak™） | 给爷冲 (略有磨损)"});  // only the display name is known
    covert.push_back({"USP-S | Printstream (Well-Worn)", "USP消音版 | 印花集 (破损不堪)"});
  }
  const std::int64_t f_classified = furnace(classified), f_stattrak = furnace(stattrak), f_covert = furnace(covert);
  // The first slot names a real skin, but the second has only a display name that stands for no
  // existing one. A single such slot is enough to keep the furnace out of the recipes.
  const std::int64_t f_mixed = furnace({{"AK-47 | Redline (Field-Tested)", ""}, {"", "AK-47 | 不存在的皮肤 (久经沙场)"}});
  const std::int64_t f_bare = furnace({});
  conn.commit();

  ::testing::internal::CaptureStderr();
  // Profits fall from 30 to 1 in the order the titles are expected, so the ranking involves no
  // ties.
  auto [ranking, meta] = recipe_engine::build_recipe_ranking_v2(
      conn, {settled(f_classified, 30.0), settled(f_stattrak, 20.0), settled(f_covert, 10.0), settled(f_mixed, 5.0),
             settled(f_bare, 1.0)});
  ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(meta, (Json{{"total_count", 5}, {"classified_count", 3}, {"unmaterialized_count", 1}, {"mixed_count", 1},
                        {"recipe_count", 3}}));
  ASSERT_EQ(ranking.size(), 5u);
  std::vector<std::string> titles;
  for (const Json& entry : ranking) titles.push_back(entry["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"梦魇（保密级）", "StatTrak™ 反冲+梦魇（受限级）", "反冲（隐秘级）",
                                              "未分类/混合材料", "未拆解历史记录（无材料明细）"}));

  // The best output is an output-tier skin of the recipe's collections, named and priced from the seed.
  const struct {
    // index is the place in the ranking. price_prefix is used only to find the price row, since
    // StatTrak prices are stored under the prefixed name while the catalogue and the result use
    // the plain one.
    std::size_t index;
    std::string key, price_prefix;
    std::set<std::string> collections;
    std::string output_rarity;
  } priced_rows[] = {
      {0, R"(保密级|NM|["梦魇收藏品"])", "", {"梦魇收藏品"}, "隐秘级"},
      {1, R"(受限级|ST|["反冲收藏品", "梦魇收藏品"])", "StatTrak™ ", {"反冲收藏品", "梦魇收藏品"}, "保密级"},
  };
  for (const auto& row : priced_rows) {
    const Json& entry = ranking[row.index];
    SCOPED_TRACE(entry["title"].get<std::string>());
    EXPECT_EQ(entry["recipe_key"], row.key);
    // Empty means that each possible output of the recipe has a price in the seed.
    EXPECT_EQ(entry["missing_price_skins"], Json::array());
    const std::string best_en = entry["possibly_best_en"];
    // The test doesn't name the expected skin. It looks up whichever one was chosen and checks
    // that its collection and rarity fit, so changed seed prices may pick another winner.
    auto skin = conn.query_one("SELECT zh_name, collection_name, rarity_name FROM skin_collections2 WHERE en_name = ?",
                               {best_en});
    ASSERT_TRUE(skin) << best_en;
    EXPECT_EQ(entry["possibly_best"], (*skin)["zh_name"]);
    EXPECT_TRUE(row.collections.count((*skin)["collection_name"].get<std::string>()));
    EXPECT_EQ((*skin)["rarity_name"], row.output_rarity);
    // A Factory New price takes precedence over other wears, so that row must hold the reported
    // amount.
    auto price = conn.query_one(
        "SELECT price_usd, source FROM skin_price WHERE en_name = ? AND wear = 'Factory New'", {row.price_prefix + best_en});
    ASSERT_TRUE(price) << best_en;
    // The reported price is rounded to cents, and seed prices already are whole cents, so the two
    // can be compared exactly.
    EXPECT_EQ(entry["possibly_best_usd"], (*price)["price_usd"]);
    EXPECT_EQ((*price)["source"], "price_tracker_seed");
    EXPECT_GT(entry["possibly_best_usd"].get<double>(), 1.0);
  }
  // Covert materials take the fixed label, so nothing is looked up in the seed for this entry.
  EXPECT_EQ(ranking[2]["possibly_best"], "手套或刀（待补映射）");
  EXPECT_EQ(ranking[2]["is_gold_output"], true);
  // The known first slot doesn't pull the furnace into a recipe; its id appears in the mixed
  // bucket.
  EXPECT_EQ(ranking[3]["furnace_ids"], Json::array({f_mixed}));
}

}  // namespace
