// A fresh data directory with the shipped seed data, through HTTP: the recipe-metadata status
// counts the seeded catalogue and prices, and furnaces of real skins come back from the analytics
// endpoint as ranked recipes with Chinese titles and priced best outputs.
#include <gtest/gtest.h>

#include "server/records/test_server.h"

namespace {

using common::Json;
using records_test::Response;
using records_test::TestServer;

TEST(SeededRecipes, FreshDataDirectoryReportsTheShippedCounts) {
  TestServer server;
  Response r = server.get("/api/recipe-meta/status");
  ASSERT_EQ(r.status, 200) << r.body;
  Json status = r.json();
  const Json& expected = status["seed_expected"];
  EXPECT_GT(expected["collections"].get<std::int64_t>(), 1000);
  EXPECT_GT(expected["base_prices"].get<std::int64_t>(), 10000);
  EXPECT_EQ(status["collections_count"], expected["collections"]);
  EXPECT_EQ(status["base_prices_count"], expected["base_prices"]);
  EXPECT_EQ(status["supplement_count"], expected["supplement"]);
  EXPECT_EQ(status["last_refresh_status"], "seed");
}

TEST(SeededRecipes, AnalyticsRanksFurnacesOfRealSkins) {
  TestServer server;
  // Furnaces as the platform sync leaves them: the record, then its ten material slots with the
  // market hash name and the Chinese display name.
  auto furnace = [&server](const std::string& body, const std::string& hash, const std::string& item) {
    Response r = server.post("/api/records", body);
    EXPECT_EQ(r.status, 201) << r.body;
    const std::int64_t id = r.json()["id"];
    auto conn = server.connect();
    for (int slot = 0; slot < 10; ++slot) {
      conn.execute(
          "INSERT INTO furnace_materials(furnace_record_id, slot_index, hash_name, item_name, match_status) "
          "VALUES (?, ?, ?, ?, 'matched')",
          {id, slot, hash, item});
    }
    conn.commit();
    return id;
  };
  const std::int64_t winner = furnace(
      R"({"cost_b": 120, "value_c": 135, "output_name_d": "AK-47 | 夜愿", "output_value_e": 300, "output_sold_f": 290})",
      "Dual Berettas | Melondrama (Field-Tested)", "双持贝瑞塔 | 瓜瓜 (久经沙场)");
  const std::int64_t loser = furnace(
      R"({"cost_b": 80, "value_c": 90, "output_name_d": "P250 | 迷人幻象", "output_value_e": 40, "output_sold_f": 38})",
      "", "M249（StatTrak™） | 闹市区 (略有磨损)");

  Response r = server.get("/api/analytics");
  ASSERT_EQ(r.status, 200) << r.body;
  Json report = r.json();
  EXPECT_EQ(report["recipe_v2_meta"]["classified_count"], 2);
  const Json& ranking = report["recipe_ranking_v2"];
  ASSERT_EQ(ranking.size(), 2u);

  const struct {
    std::int64_t id;
    const char* title;
  } expected[] = {{winner, "梦魇（保密级）"}, {loser, "StatTrak™ 反冲（受限级）"}};
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& entry = ranking[i];
    SCOPED_TRACE(expected[i].title);
    EXPECT_EQ(entry["title"], expected[i].title);
    EXPECT_EQ(entry["furnace_ids"], Json::array({expected[i].id}));
    EXPECT_FALSE(entry["possibly_best"].get<std::string>().empty());
    EXPECT_GT(entry["possibly_best_usd"].get<double>(), 1.0);
    EXPECT_EQ(entry["missing_price_skins"], Json::array());

    auto conn = server.connect();
    auto best = conn.query_one("SELECT zh_name FROM skin_collections2 WHERE en_name = ?", {entry["possibly_best_en"]});
    ASSERT_TRUE(best) << entry["possibly_best_en"];
    EXPECT_EQ(entry["possibly_best"], (*best)["zh_name"]);
  }
}

}  // namespace
