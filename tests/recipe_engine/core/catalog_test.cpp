/*
 * Checks the loaders that turn the skin, price and furnace slot tables into in-memory maps. A test
 * opens an in-memory ledger, fills it with a few rows, runs a loader and compares the maps, so
 * tests share no data and need no order between them. The cases cover NULL and empty values, keys
 * that collide, row order, values that cannot be read and tables that are absent.
 */
#include "ledger_backend/recipe_engine/catalog.h"

#include <gtest/gtest.h>

#include "ledger_backend/common/errors.h"

namespace recipe_engine {
namespace {

// Loose tables (NULLs allowed) so the loaders' NULL handling can be shown.
db::LedgerConnection loose_ledger() {
  // Each ":memory:" connection has a database of its own that ends with it. In SQLite a TEXT
  // PRIMARY KEY without NOT NULL accepts NULL, which is what lets a test store a row without
  // en_name.
  db::LedgerConnection conn = db::get_connection(":memory:");
  conn.execute_script(
      "CREATE TABLE skin_collections2 (en_name TEXT PRIMARY KEY, zh_name TEXT, collection_name TEXT, "
      "rarity_name TEXT, category TEXT, is_souvenir INTEGER);"
      "CREATE TABLE skin_price (en_name TEXT NOT NULL, wear TEXT NOT NULL DEFAULT '', price_usd REAL, "
      "PRIMARY KEY (en_name, wear));"
      "CREATE TABLE furnace_materials (id INTEGER PRIMARY KEY, furnace_record_id INTEGER NOT NULL, "
      "slot_index INTEGER, item_name TEXT, hash_name TEXT, match_status TEXT);");
  return conn;
}

TEST(Loaders, EmptyTablesGiveEmptyMaps) {
  db::LedgerConnection conn = loose_ledger();
  SkinCatalog catalog = _load_skin_catalog(conn);
  EXPECT_TRUE(catalog.by_en.empty());
  EXPECT_TRUE(catalog.by_en_lower.empty());
  EXPECT_TRUE(catalog.by_zh.empty());
  // The index is held by pointer and must exist even for an empty table; the next line reads
  // through it.
  ASSERT_NE(catalog.by_coll_rarity, nullptr);
  EXPECT_TRUE(catalog.by_coll_rarity->empty());
  EXPECT_TRUE(_load_price_map(conn).empty());
  EXPECT_TRUE(_load_furnace_materials_map(conn).empty());
}

TEST(Loaders, CatalogMapsShareItemsAndLaterRowsWinOnCollisions) {
  db::LedgerConnection conn = loose_ledger();
  conn.execute_script(
      "INSERT INTO skin_collections2 VALUES ('AK-47 | X', '红线', 'C1', '保密级', 'rifle', 1);"
      "INSERT INTO skin_collections2 VALUES ('ak-47 | x', '红线', 'C1', '保密级', '', 0);"
      "INSERT INTO skin_collections2 VALUES ('Nulls', NULL, NULL, NULL, NULL, NULL);"
      "INSERT INTO skin_collections2 VALUES ('Blank', '', 'C2', '受限级', '', 0);");
  SkinCatalog catalog = _load_skin_catalog(conn);

  // The exact names differ in letter case, so by_en keeps all four rows. In lower case the first
  // two share "ak-47 | x", and they share "红线" too, so in both other maps the second row replaces
  // the first.
  EXPECT_EQ(catalog.by_en.size(), 4u);
  EXPECT_EQ(catalog.by_en_lower.at("ak-47 | x")->en_name, "ak-47 | x");
  EXPECT_EQ(catalog.by_zh.at("红线")->en_name, "ak-47 | x");
  // An empty Chinese name is not indexed; otherwise Nulls and Blank would collide under "".
  EXPECT_EQ(catalog.by_zh.count(""), 0u);
  EXPECT_EQ(catalog.by_en.at("AK-47 | X")->is_souvenir, 1);
  EXPECT_EQ(catalog.by_en.at("AK-47 | X")->category, "rifle");

  const SkinCatalogItem& nulls = *catalog.by_en.at("Nulls");
  EXPECT_EQ(nulls.zh_name, "");
  EXPECT_EQ(nulls.collection_name, "");
  EXPECT_EQ(nulls.rarity_name, "");
  EXPECT_EQ(nulls.category, "");
  EXPECT_EQ(nulls.is_souvenir, 0);
  const auto& index = *catalog.by_coll_rarity;
  // NULL collection and rarity read as "" and still form a key. It holds just Nulls, since Blank
  // belongs to C2.
  ASSERT_EQ(index.at(CollRarityKey{"", ""}).size(), 1u);
  EXPECT_EQ(index.at(CollRarityKey{"", ""})[0].get(), &nulls);
  const auto& c1 = index.at(CollRarityKey{"C1", "保密级"});
  // Unlike the name maps, this index keeps both colliding rows, in row order, and points at the
  // same item objects as by_en.
  ASSERT_EQ(c1.size(), 2u);
  EXPECT_EQ(c1[0]->en_name, "AK-47 | X");
  EXPECT_EQ(c1[1]->en_name, "ak-47 | x");
  EXPECT_EQ(c1[0].get(), catalog.by_en.at("AK-47 | X").get());
}

// Values stored as other than text (or the flag as other than an integer) are converted as texts
// are shown, also when plain rows come before them.
TEST(Loaders, CatalogValuesOfOtherTypesReadAsTheirTexts) {
  db::LedgerConnection conn = loose_ledger();
  conn.execute_script(
      "INSERT INTO skin_collections2 VALUES ('Plain', '', 'C1', '保密级', '', 0);"
      "INSERT INTO skin_collections2 VALUES (42, 1.5, 'C1', '保密级', NULL, '1');");
  SkinCatalog catalog = _load_skin_catalog(conn);
  EXPECT_EQ(catalog.by_en.size(), 2u);
  EXPECT_EQ(catalog.by_zh.at("1.5")->en_name, "42");
  EXPECT_EQ(catalog.by_en.at("42")->is_souvenir, 1);
  const auto& c1 = catalog.by_coll_rarity->at(CollRarityKey{"C1", "保密级"});
  ASSERT_EQ(c1.size(), 2u);
  EXPECT_EQ(c1[0]->en_name, "Plain");
  EXPECT_EQ(c1[1].get(), catalog.by_en.at("42").get());
}

TEST(Loaders, CatalogRowWithoutEnglishNameFails) {
  db::LedgerConnection conn = loose_ledger();
  conn.execute("INSERT INTO skin_collections2(en_name) VALUES (NULL)");
  EXPECT_THROW(_load_skin_catalog(conn), std::invalid_argument);
}

TEST(Loaders, PriceMapKeepsOnlyFinitePositivePrices) {
  db::LedgerConnection conn = loose_ledger();
  conn.execute_script(
      "INSERT INTO skin_price VALUES ('A', 'Factory New', 5.0);"
      "INSERT INTO skin_price VALUES ('A', 'Minimal Wear', 0);"
      "INSERT INTO skin_price VALUES ('A', 'Field-Tested', -1);"
      "INSERT INTO skin_price VALUES ('A', 'Well-Worn', NULL);"
      "INSERT INTO skin_price VALUES ('B', 'Factory New', 0);"
      "INSERT INTO skin_price VALUES ('StatTrak™ A', 'Battle-Scarred', 2);"
      "INSERT INTO skin_price VALUES ('T', 'Factory New', ' 3.25 ');");
  PriceMap prices = _load_price_map(conn);
  // A, StatTrak™ A and T remain. A loses its zero, negative and NULL prices, and B, whose one
  // price is 0, gets no entry at all rather than an empty one.
  EXPECT_EQ(prices.size(), 3u);
  EXPECT_EQ(prices.at("A"), (WearPrices{{"Factory New", 5.0}}));
  EXPECT_EQ(prices.count("B"), 0u);
  EXPECT_EQ(prices.at("StatTrak™ A"), (WearPrices{{"Battle-Scarred", 2.0}}));
  EXPECT_EQ(prices.at("T"), (WearPrices{{"Factory New", 3.25}}));
}

TEST(Loaders, UnreadablePriceTextFails) {
  db::LedgerConnection conn = loose_ledger();
  // A REAL column in SQLite keeps text that is not a number as text, so 'cheap' reaches the loader
  // unchanged.
  conn.execute("INSERT INTO skin_price VALUES ('A', 'Factory New', 'cheap')");
  EXPECT_THROW(_load_price_map(conn), common::ValueError);
}

TEST(Loaders, SlotsGroupedByFurnaceInIndexOrder) {
  db::LedgerConnection conn = loose_ledger();
  conn.execute_script(
      "INSERT INTO furnace_materials(furnace_record_id, slot_index, item_name, hash_name, match_status) VALUES "
      "(7, 3, 'c', 'C', 'matched'), (9, 0, NULL, NULL, NULL), (7, 1, 'a', 'A', 'self_slot'), (7, 2, 'b', 'B', ''), "
      "(7, 2, 'b2', 'B2', '');");
  MaterialsMap slots = _load_furnace_materials_map(conn);
  ASSERT_EQ(slots.size(), 2u);
  const auto& seven = slots.by_furnace.at(7);
  // Furnace 7 was stored with indexes 3, 1, 2, 2 and comes back as 1, 2, 2, 3; the row of furnace
  // 9 stored in between stays out.
  ASSERT_EQ(seven.size(), 4u);
  EXPECT_EQ(seven[0].slot_index, 1);
  EXPECT_EQ(seven[0].hash_name, "A");
  EXPECT_EQ(seven[0].match_status, "self_slot");
  EXPECT_EQ(seven[1].item_name, "b");  // equal indexes keep storage order
  EXPECT_EQ(seven[2].item_name, "b2");
  EXPECT_EQ(seven[3].slot_index, 3);
  const SlotView& blank = slots.slots_of(9).at(0);
  EXPECT_EQ(blank.item_name, "");
  EXPECT_EQ(blank.hash_name, "");
  EXPECT_EQ(blank.match_status, "");
  EXPECT_TRUE(slots.slots_of(8).empty());
  EXPECT_EQ(slots.by_furnace.count(8), 0u);  // looking up adds no entry
}

TEST(Loaders, MissingTableReachesCaller) {
  // Opened without loose_ledger(), so no table exists. An absent table must raise an error and not
  // look like an empty one.
  db::LedgerConnection conn = db::get_connection(":memory:");
  EXPECT_THROW(_load_skin_catalog(conn), db::DatabaseError);
  EXPECT_THROW(_load_price_map(conn), db::DatabaseError);
  EXPECT_THROW(_load_furnace_materials_map(conn), db::DatabaseError);
}

}  // namespace
}  // namespace recipe_engine
