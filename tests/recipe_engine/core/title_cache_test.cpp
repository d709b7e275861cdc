#include "ledger_backend/recipe_engine/title_cache.h"

#include <gtest/gtest.h>

#include "recipe_engine/core/recipe_fixture.h"

namespace recipe_engine {
namespace {

using testing::RecipeLedger;

std::vector<common::Json> title_rows(db::LedgerConnection& conn) {
  std::vector<common::Json> rows;
  for (const db::Row& row : conn.execute("SELECT * FROM recipe_titles ORDER BY recipe_key")) {
    rows.push_back(row.to_object());
  }
  return rows;
}

class RecipeTitleCache : public ::testing::Test {
 protected:
  void SetUp() override {
    ledger.skin("A Classified", "甲", "A 收藏品", "保密级");
    ledger.skin("A Covert", "甲金", "A 收藏品", "隐秘级");
    ledger.skin("A Covert Two", "", "A 收藏品", "隐秘级");
    ledger.skin("B Restricted", "乙", "B收藏品", "受限级");
    ledger.skin("C Covert", "丙金", "C收藏品", "隐秘级");
    ledger.price("A Covert", "Minimal Wear", 12.345);
  }
  RecipeLedger ledger;
};

TEST_F(RecipeTitleCache, OneRowPerRecipeBucketOnly) {
  ledger.furnace_with({"A Classified"});
  ledger.furnace_with({"A Classified (Factory New)", "A Classified"});
  ledger.furnace_with({"C Covert"});
  ledger.furnace_with({"Unknown"});                      // mixed
  ledger.furnace_with({"A Classified", "B Restricted"});  // mixed
  ledger.furnace_with({"配方材料 #1"});                   // unmaterialized
  ledger.furnace();                                      // no slots at all
  ledger.commit();

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(refresh_recipe_titles(ledger.conn()), 2);
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ledger.conn().in_transaction());

  std::vector<common::Json> rows = title_rows(ledger.conn());
  ASSERT_EQ(rows.size(), 2u);
  common::Json a = rows[0];  // keys sort by code point: 保 before 隐
  const std::string stamp = a["updated_at"];
  EXPECT_EQ(a, (common::Json{{"recipe_key", "保密级|NM|[\"A 收藏品\"]"},
                             {"title", "A（保密级）"},
                             {"material_collections", "[\"A 收藏品\"]"},
                             {"material_rarity", "保密级"},
                             {"is_stattrak", 0},
                             {"output_name", "甲金"},
                             {"output_value", 12.35},
                             {"is_covert_material", 0},
                             {"is_gold_output", 0},
                             {"missing_price_skins", "[\"A Covert Two\"]"},
                             {"resolved_by", "static"},
                             {"updated_at", stamp}}));
  common::Json covert = rows[1];
  EXPECT_EQ(covert["recipe_key"], "隐秘级|NM|[\"C收藏品\"]");
  EXPECT_EQ(covert["output_name"], "手套或刀（待补映射）");
  EXPECT_EQ(covert["output_value"], 0.0);
  EXPECT_EQ(covert["is_covert_material"], 1);
  EXPECT_EQ(covert["is_gold_output"], 1);
  EXPECT_EQ(covert["missing_price_skins"], "[]");
  EXPECT_EQ(covert["updated_at"], stamp);
}

TEST_F(RecipeTitleCache, OverwritesRowsAndNeverDeletes) {
  std::int64_t id = ledger.furnace_with({"A Classified"});
  ledger.commit();
  ledger.conn().execute(
      "INSERT INTO recipe_titles(recipe_key, title, resolved_by, updated_at) VALUES "
      "('保密级|NM|[\"A 收藏品\"]', 'stale', 'manual', '2000-01-01 00:00:00'), ('gone', 'old', 'static', 'x')");
  ledger.commit();
  EXPECT_EQ(refresh_recipe_titles(ledger.conn()), 1);
  std::vector<common::Json> rows = title_rows(ledger.conn());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["recipe_key"], "gone");
  EXPECT_EQ(rows[1]["title"], "A（保密级）");
  EXPECT_EQ(rows[1]["resolved_by"], "static");
  EXPECT_NE(rows[1]["updated_at"], "2000-01-01 00:00:00");

  // Without slots no recipe remains; the old rows stay and nothing is written.
  ledger.conn().execute("DELETE FROM furnace_materials WHERE furnace_record_id = ?", {id});
  ledger.commit();
  EXPECT_EQ(refresh_recipe_titles(ledger.conn()), 0);
  EXPECT_EQ(title_rows(ledger.conn()).size(), 2u);
}

TEST_F(RecipeTitleCache, InTheCallersScopeTheCallerCanRollBack) {
  ledger.furnace_with({"A Classified"});
  ledger.commit();
  {
    db::ImmediateTransaction scope(ledger.conn());
    EXPECT_EQ(refresh_recipe_titles_in_scope(scope), 1);
    EXPECT_TRUE(ledger.conn().in_transaction());
  }  // the caller's scope ends without committing
  EXPECT_TRUE(title_rows(ledger.conn()).empty());
}

}  // namespace
}  // namespace recipe_engine
