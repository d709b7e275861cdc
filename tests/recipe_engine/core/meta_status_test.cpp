/*
 * Runs get_recipe_meta_status on small ledgers and compares the JSON it returns: row counts, seed
 * versions, newest time stamps and the last refresh. The first test works in three stages on one
 * ledger, so each stage builds on the rows and settings the stage before left behind. The other
 * two tests take a ledger without skins or prices and a database that has no schema at all.
 */
#include "ledger_backend/recipe_engine/meta_status.h"

#include <gtest/gtest.h>

#include "recipe_engine/core/recipe_fixture.h"

namespace recipe_engine {
namespace {

using testing::RecipeLedger;

// Inserts the key or overwrites its value, so one test can set the same key twice, as happens
// below with the refresh status: first empty, then "ok".
void set_setting(db::LedgerConnection& conn, const std::string& key, const std::string& value) {
  conn.execute("INSERT INTO app_settings(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
               {key, value});
  conn.commit();
}

TEST(RecipeMetaStatus, CountsVersionsAndFallbacks) {
  RecipeLedger ledger;
  db::LedgerConnection& conn = ledger.conn();
  // With the recipe settings gone, the first status can draw only on table rows and defaults:
  // stored versions read as "" and the refresh status as "seed".
  conn.execute("DELETE FROM app_settings WHERE key LIKE 'recipe_%'");
  conn.execute_script(
      "INSERT INTO skin_collections2(en_name, updated_at) VALUES ('A', '2025-01-02 00:00:00'), "
      "('B', '2025-03-04 05:06:07');"
      "INSERT INTO skin_price(en_name, wear, price_usd, source, updated_at) VALUES "
      "('A', 'Factory New', 1.0, 'supplement', '2025-06-01 00:00:00');"
      "INSERT INTO recipe_titles(recipe_key) VALUES ('k');");

  common::Json status = get_recipe_meta_status(conn);
  std::vector<std::string> keys;
  for (const auto& item : status.items()) keys.push_back(item.key());
  // Comparing vectors makes the order of the keys part of the check, not just their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"collections_count", "prices_count", "base_prices_count",
                                            "supplement_count", "recipe_titles_count", "seed_expected",
                                            "seed_versions", "collections_updated_at", "prices_updated_at",
                                            "last_refresh_at", "last_refresh_status", "last_refresh_message"}));
  EXPECT_EQ(status["collections_count"], 2);
  EXPECT_EQ(status["prices_count"], 1);
  EXPECT_EQ(status["base_prices_count"], 0);
  EXPECT_EQ(status["supplement_count"], 1);
  EXPECT_EQ(status["recipe_titles_count"], 1);
  // All zero because the fixture points the seed directory at a folder without seed files.
  EXPECT_EQ(status["seed_expected"], (common::Json{{"collections", 0}, {"base_prices", 0}, {"supplement", 0}}));
  EXPECT_EQ(status["seed_versions"],
            (common::Json{{"collections", ""},
                          {"prices", ""},
                          {"supplement", ""},
                          {"expected", {{"collections", "v1.2-3"}, {"prices", "v1.2-2"}, {"supplement", "v1.2-2"}}}}));
  EXPECT_EQ(status["collections_updated_at"], "2025-03-04 05:06:07");
  // Only supplement rows: the newest of all price rows stands in.
  EXPECT_EQ(status["prices_updated_at"], "2025-06-01 00:00:00");
  EXPECT_EQ(status["last_refresh_at"], "2025-06-01 00:00:00");
  EXPECT_EQ(status["last_refresh_status"], "seed");
  EXPECT_EQ(status["last_refresh_message"], "");

  conn.execute(
      "INSERT INTO skin_price(en_name, wear, price_usd, source, updated_at) VALUES "
      "('B', 'Factory New', 2.0, 'steam', '2025-05-01 00:00:00')");
  conn.commit();
  set_setting(conn, "recipe_meta_last_refresh_status", "");
  set_setting(conn, "recipe_price_seed_version", "v1.0");
  status = get_recipe_meta_status(conn);
  // The steam row is dated May and the supplement row June, yet May is reported: once a base price
  // exists, supplement rows no longer count for this time.
  EXPECT_EQ(status["prices_updated_at"], "2025-05-01 00:00:00");
  // No refresh time is stored yet, so the price time is reported here too and moves back from June
  // to May with it.
  EXPECT_EQ(status["last_refresh_at"], "2025-05-01 00:00:00");
  EXPECT_EQ(status["last_refresh_status"], "seed");  // stored empty counts as missing
  EXPECT_EQ(status["seed_versions"]["prices"], "v1.0");

  // Once stored, all three refresh values replace the fallbacks, although the price rows haven't
  // changed.
  set_setting(conn, "recipe_meta_last_refresh_at", "2025-07-07 07:07:07");
  set_setting(conn, "recipe_meta_last_refresh_status", "ok");
  set_setting(conn, "recipe_meta_last_refresh_message", "已更新");
  status = get_recipe_meta_status(conn);
  EXPECT_EQ(status["last_refresh_at"], "2025-07-07 07:07:07");
  EXPECT_EQ(status["last_refresh_status"], "ok");
  EXPECT_EQ(status["last_refresh_message"], "已更新");
}

TEST(RecipeMetaStatus, EmptyTablesGiveEmptyTimeStamps) {
  RecipeLedger ledger;
  db::LedgerConnection& conn = ledger.conn();
  conn.execute("DELETE FROM app_settings WHERE key LIKE 'recipe_meta_%'");
  conn.commit();
  common::Json status = get_recipe_meta_status(conn);
  EXPECT_EQ(status["prices_count"], 0);
  EXPECT_EQ(status["collections_updated_at"], "");
  EXPECT_EQ(status["prices_updated_at"], "");
  EXPECT_EQ(status["last_refresh_at"], "");
}

TEST(RecipeMetaStatus, MissingTableReachesCaller) {
  // Opened without init_db, so the tables that the status queries don't exist.
  db::LedgerConnection conn = db::get_connection(":memory:");
  EXPECT_THROW(get_recipe_meta_status(conn), db::DatabaseError);
}

}  // namespace
}  // namespace recipe_engine
