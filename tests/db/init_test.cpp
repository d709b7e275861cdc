/*
 * Runs the ledger set-up and its migration steps against new, old, hand-written and broken
 * databases, and checks the schema, rows, settings and transaction state they leave. A starting
 * layout is built through get_connection, which opens a file without setting it up; init_db then
 * brings it up to date, and the result is read back with plain SQL. Two rules run through the
 * tests: a second set-up changes no row, and a current file is recognised by reading alone, even
 * while another connection holds the write lock. Migration steps called directly show when they
 * commit open work and that a failed rebuild leaves the old tables whole.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "db/db_test_util.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/db/schema.h"
#include "ledger_backend/db/seed.h"

namespace {

using db::LedgerConnection;
using db_test::column_names;
using db_test::setting;
using test_support::TempDir;

bool has_index(LedgerConnection& conn, const char* name) { return db::_index_present(conn, name); }

// SQLite keeps the text of a CREATE TABLE statement, so comparing it before and after a step shows
// whether the table was rebuilt. An absent table gives an empty string.
std::string table_sql(LedgerConnection& conn, const std::string& table) {
  auto row = conn.query_one("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
  return row ? (*row)[0].get<std::string>() : std::string();
}

// A database as an earlier version left it: no later columns, no later indexes, order tables and
// skin_price keyed otherwise.
void make_old_database(const std::string& path) {
  auto conn = db::get_connection(path);
  // The rows carry what the migration has to settle: slots 5 and 9 share record 1 and slot 0, one
  // sell order and one price are NULL, legacy_note has no place in the current layout, and the fee
  // rate differs from its default.
  conn.execute_script(R"SQL(
    CREATE TABLE furnace_records (
      id INTEGER PRIMARY KEY AUTOINCREMENT, period_name TEXT NOT NULL, recipe_name TEXT NOT NULL,
      eco_furnace_id TEXT, excel_row_num INTEGER, sale_status TEXT NOT NULL DEFAULT 'settled');
    CREATE TABLE furnace_materials (
      id INTEGER PRIMARY KEY AUTOINCREMENT, furnace_record_id INTEGER NOT NULL,
      slot_index INTEGER NOT NULL DEFAULT 0, purchase_order_id TEXT NOT NULL DEFAULT '');
    CREATE TABLE raw_purchase_orders (order_id TEXT PRIMARY KEY, platform TEXT NOT NULL DEFAULT '',
      price REAL NOT NULL DEFAULT 0.0);
    CREATE TABLE raw_sell_orders (order_id TEXT PRIMARY KEY, gross_price REAL, asset_id TEXT,
      matched_furnace_id INTEGER, legacy_note TEXT);
    CREATE TABLE skin_price (en_name TEXT PRIMARY KEY, price_usd REAL);
    CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
    INSERT INTO furnace_records(period_name, recipe_name) VALUES ('第一期', 'r1');
    INSERT INTO furnace_materials(id, furnace_record_id, slot_index) VALUES (5, 1, 0), (9, 1, 0), (11, 1, 1);
    INSERT INTO raw_purchase_orders VALUES ('p1', 'BUFF', 3.5);
    INSERT INTO raw_sell_orders VALUES ('s1', NULL, 'a1', 1, 'x'), ('s2', 12.0, 'a2', NULL, 'y');
    INSERT INTO skin_price VALUES ('AK', 12.5), ('M4', NULL);
    INSERT INTO app_settings VALUES ('est_sell_fee_rate', '0.03');
  )SQL");
}

using InitDb = db_test::LedgerFileTest;

TEST_F(InitDb, FreshDatabaseIsCompleteAndASecondRunChangesNothing) {
  {
    auto conn = db::init_db(path_);
    EXPECT_FALSE(conn.in_transaction());
    for (const auto& [type, name] : db::_SCHEMA_OBJECTS) {
      EXPECT_TRUE(conn.query_one("SELECT 1 FROM sqlite_master WHERE type = ? AND name = ?",
                                 {type, name}))
          << name;
    }
    for (const char* index : {"idx_furnace_reinvested", "idx_furnace_mat_src", "idx_furnace_mat_slot"}) {
      EXPECT_TRUE(has_index(conn, index)) << index;
    }
    EXPECT_EQ(setting(conn, "est_sell_fee_rate"), "0.025");
    EXPECT_EQ(setting(conn, "default_period"), "auto");
    EXPECT_EQ(setting(conn, "usd_cny_rate"), "6.7097");
    // No seed files: only the supplement version is recorded.
    EXPECT_EQ(setting(conn, "recipe_collections_seed_version"), "<absent>");
    EXPECT_EQ(setting(conn, "recipe_price_seed_version"), "<absent>");
    EXPECT_EQ(setting(conn, "recipe_supplement_version"), db::RECIPE_SUPPLEMENT_VERSION);
  }
  // Read through a plain connection that closes when the lambda returns, so the text shows what
  // the first run committed, before the second run can touch the file.
  std::string before = [&] {
    auto c = db::get_connection(path_);
    return db_test::snapshot(c);
  }();
  auto again = db::init_db(path_);
  // total_changes counts only rows written by this connection; the snapshot comparison after it
  // also covers the schema text, which that count leaves out.
  EXPECT_EQ(again.total_changes(), 0);
  EXPECT_EQ(db_test::snapshot(again), before);
}

TEST_F(InitDb, MemoryDatabaseGetsTheWholeSchema) {
  auto conn = db::init_db(":memory:");
  // The complete table has 33 columns, so adding or removing one means changing this number too.
  EXPECT_EQ(column_names(conn, "furnace_records").size(), 33u);
  EXPECT_EQ(setting(conn, "usd_cny_rate"), "6.7097");
}

TEST_F(InitDb, UpToDateDatabaseNeverTakesTheWriteLock) {
  db::init_db(path_).close();
  auto writer = db::get_connection(path_);
  // IMMEDIATE takes the write lock at once instead of at the first write, and it is held until the
  // rollback at the end, across both set-ups.
  writer.execute("BEGIN IMMEDIATE");
  writer.execute("INSERT INTO sync_logs(source, started_at, finished_at, status) VALUES ('x','a','b','ok')");
  // With no busy wait at all, any attempt to write would fail at once. A connection closing locks
  // the file for a moment against one opening then, which would fail the same way: the two stay
  // open until both are set up.
  std::vector<std::thread> readers;
  // Each thread writes its own element without a lock. That is sound for int, while neighbouring
  // elements of a vector<bool> may share a byte and would race.
  std::vector<int> ok(2, 0);
  std::vector<std::optional<LedgerConnection>> opened(2);
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes i while the threads run; the vectors
    // are captured by reference and outlive the threads, which are joined below.
    readers.emplace_back([&, i] {
      // An exception that left the thread's function would end the whole process through
      // std::terminate, so it is turned into a test failure here.
      try {
        opened[i].emplace(db::init_db(path_, 0.0));
        ok[i] = opened[i]->in_transaction() ? 0 : 1;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "reader " << i << ": " << e.what();
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(ok, (std::vector<int>{1, 1}));
  opened.clear();
  writer.rollback();
}

TEST_F(InitDb, ConnectionsSettingUpOneNewFileTogetherAllSucceed) {
  // The first requests after a start may all find the file new at once.
  for (int round = 0; round < 5; ++round) {
    // Each round needs a new file, because the race exists only while the schema has not been
    // created yet.
    const std::string path = dir_.file("fresh" + std::to_string(round) + ".db");
    // Holds the threads in a spin until all six exist, so that their set-ups start as close
    // together as possible instead of one after another.
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        try {
          // Uses the default busy wait, unlike the 0.0 in the write lock tests: here the threads
          // do have to write, and may wait for one another.
          db::init_db(path).close();
        } catch (const std::exception& e) {
          ADD_FAILURE() << "round " << round << ": " << e.what();
          ++failures;
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_EQ(failures.load(), 0) << "round " << round;
    auto conn = db::init_db(path);
    EXPECT_TRUE(has_index(conn, "idx_furnace_mat_slot"));
  }
}

TEST_F(InitDb, CurrentDatabaseWrittenByHandStillNeedsNoWriteLock) {
  // Keys in another spelling than the schema's own text are judged by the detailed checks.
  db::init_db(path_).close();
  {
    auto conn = db::get_connection(path_);
    // Both keys have the right columns in the right order, but differ from the schema's text in
    // case and spacing. Dropping a table also drops its indexes, so idx_raw_purchase_order_id is
    // created again by hand to keep the file complete.
    conn.execute_script(R"SQL(
      DROP TABLE raw_purchase_orders;
      CREATE TABLE raw_purchase_orders (order_id TEXT NOT NULL, platform TEXT NOT NULL DEFAULT '',
        price REAL NOT NULL DEFAULT 0.0, primary key(platform,order_id));
      CREATE INDEX idx_raw_purchase_order_id ON raw_purchase_orders(order_id);
      DROP TABLE skin_price;
      CREATE TABLE skin_price (en_name TEXT NOT NULL, wear TEXT NOT NULL DEFAULT '',
        price_usd REAL NOT NULL DEFAULT 0, source TEXT NOT NULL DEFAULT 'steam',
        updated_at TEXT NOT NULL DEFAULT '', PRIMARY KEY(en_name,wear));
    )SQL");
  }
  auto writer = db::get_connection(path_);
  writer.execute("BEGIN IMMEDIATE");
  // With the write lock taken above and no busy wait, a rebuild started over mere spelling would
  // throw here.
  auto conn = db::init_db(path_, 0.0);
  EXPECT_EQ(conn.total_changes(), 0);
  EXPECT_EQ(column_names(conn, "raw_purchase_orders").size(), 3u);  // not rebuilt
}

TEST_F(InitDb, MigratesAnOldLayoutInPlace) {
  make_old_database(path_);
  auto conn = db::init_db(path_);

  // A column added to an existing table goes to its end, so the last name shows that the column
  // was added in place.
  EXPECT_EQ(column_names(conn, "furnace_records").back(), "reinvested_to_furnace_id");
  auto record = *conn.query_one("SELECT output_wear, output_hash_name, reinvested_to_furnace_id FROM furnace_records");
  EXPECT_EQ(record[0], "");
  EXPECT_EQ(record[1], "");
  EXPECT_TRUE(record[2].is_null());
  auto slot = *conn.query_one(
      "SELECT source_furnace_id, reinvest_synthetic, reinvest_cost_added FROM furnace_materials WHERE id = 9");
  EXPECT_TRUE(slot[0].is_null());
  EXPECT_EQ(slot[1], 0);
  EXPECT_EQ(slot[2], 0);

  // Duplicate slots: the highest id of each (record, slot) remains, and the pair is now unique.
  auto ids = conn.execute("SELECT id FROM furnace_materials ORDER BY id");
  // Of ids 5, 9 and 11, the first two both hold slot 0 of record 1; 5 is removed and 9 stays,
  // while 11 is alone on slot 1.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0][0], 9);
  EXPECT_EQ(ids[1][0], 11);
  EXPECT_THROW(conn.execute("INSERT INTO furnace_materials(furnace_record_id, slot_index) VALUES (1, 0)"),
               db::DatabaseError);
  // The connection opens a transaction by itself before a write, and the failed insert can leave
  // it open, so it is ended before the test goes on.
  conn.rollback();

  // Settings: a stored value is kept, missing defaults are added.
  EXPECT_EQ(setting(conn, "est_sell_fee_rate"), "0.03");
  EXPECT_EQ(setting(conn, "usd_cny_rate"), "6.7097");

  // skin_price rebuilt onto (en_name, wear) with its recipe-metadata columns.
  EXPECT_EQ(column_names(conn, "skin_price"),
            (std::vector<std::string>{"en_name", "wear", "price_usd", "source", "updated_at"}));
  auto prices = conn.execute("SELECT en_name, wear, price_usd, source, updated_at FROM skin_price ORDER BY en_name");
  ASSERT_EQ(prices.size(), 2u);
  EXPECT_EQ(prices[0].to_object().dump(), R"({"en_name":"AK","wear":"","price_usd":12.5,"source":"steam","updated_at":""})");
  // The old NULL price of M4 becomes 0.0, because the rebuilt table's values may not stay NULL
  // here.
  EXPECT_EQ(prices[1]["price_usd"], 0.0);

  // Order tables rebuilt onto (platform, order_id); rows, values and bindings survive.
  for (const char* table : {"raw_purchase_orders", "raw_sell_orders"}) {
    EXPECT_TRUE(db::_platform_pk_present(conn, table)) << table;
  }
  EXPECT_EQ(column_names(conn, "raw_sell_orders").size(), 13u);  // legacy_note is gone
  auto sells = conn.execute("SELECT order_id, platform, gross_price, asset_id, matched_furnace_id FROM raw_sell_orders ORDER BY order_id");
  ASSERT_EQ(sells.size(), 2u);
  // The old table had no platform and s1 had a NULL gross_price; the rebuild fills in the empty
  // text and 0.0 and keeps the furnace binding 1.
  EXPECT_EQ(sells[0].to_object().dump(), R"({"order_id":"s1","platform":"","gross_price":0.0,"asset_id":"a1","matched_furnace_id":1})");
  EXPECT_EQ(sells[1]["gross_price"], 12.0);
  EXPECT_EQ((*conn.query_one("SELECT platform, price FROM raw_purchase_orders"))[1], 3.5);
  EXPECT_TRUE(has_index(conn, "idx_raw_sell_asset"));
  EXPECT_TRUE(has_index(conn, "idx_raw_sell_matched"));
  // SQLite rejects ON CONFLICT(platform, order_id) unless a unique key covers exactly these
  // columns, so the statement itself proves the new key. The pair ('', 's1') exists already, so
  // its price is updated and the count stays at 2.
  conn.execute(
      "INSERT INTO raw_sell_orders(order_id, platform, gross_price) VALUES ('s1', '', 5.0) "
      "ON CONFLICT(platform, order_id) DO UPDATE SET gross_price = excluded.gross_price");
  conn.commit();
  EXPECT_EQ(conn.query_one("SELECT COUNT(*) FROM raw_sell_orders")->values()[0], 2);
  conn.close();

  auto again = db::init_db(path_);
  EXPECT_EQ(again.total_changes(), 0);
}

TEST_F(InitDb, AnIndexComesOnlyOnceTheColumnsItNamesExist) {
  // A ledger from before the reuse columns: its slots have a status and a source but no producer.
  {
    LedgerConnection conn = db::get_connection(path_);
    conn.execute_script(R"SQL(
      CREATE TABLE furnace_materials (
        id INTEGER PRIMARY KEY AUTOINCREMENT, furnace_record_id INTEGER NOT NULL,
        slot_index INTEGER NOT NULL DEFAULT 0, purchase_order_id TEXT NOT NULL DEFAULT '',
        match_source TEXT NOT NULL DEFAULT '', match_status TEXT NOT NULL DEFAULT 'unmatched');
      INSERT INTO furnace_materials(furnace_record_id, slot_index, match_status) VALUES (1, 0, 'matched'),
        (1, 1, 'unmatched');
    )SQL");
  }
  {
    auto conn = db::init_db(path_);
    EXPECT_TRUE(has_index(conn, "idx_furnace_mat_open"));
    EXPECT_TRUE(has_index(conn, "idx_furnace_mat_src"));  // on a column the set-up added
    // INDEXED BY makes the statement fail if the index cannot serve the query, so this also checks
    // that OPEN_SLOT_CONDITION fits the index. Slot 0 is matched, which leaves only slot 1.
    const auto open = conn.execute("SELECT slot_index FROM furnace_materials INDEXED BY idx_furnace_mat_open WHERE " +
                                   std::string(db::OPEN_SLOT_CONDITION));
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0][0], 1);
  }
  EXPECT_EQ(db::init_db(path_).total_changes(), 0);

  // Slots without the columns the index names: the ledger upgrades without it, and a later set-up
  // still finds nothing to do.
  const std::string bare = dir_.file("bare.db");
  // The slots of this layout have neither match_source nor match_status.
  make_old_database(bare);
  {
    auto conn = db::init_db(bare);
    EXPECT_FALSE(has_index(conn, "idx_furnace_mat_open"));
    EXPECT_TRUE(has_index(conn, "idx_furnace_mat_slot"));
  }
  // The kept connection makes its own check on a lease. It too must accept that this index is
  // absent, or each lease on such a ledger would find work to do.
  db::KeptConnection kept(bare);
  EXPECT_EQ(kept.lease().total_changes(), 0);
  EXPECT_EQ(db::init_db(bare).total_changes(), 0);
}

TEST_F(InitDb, DeletedDefaultSettingComesBack) {
  db::init_db(path_).close();
  {
    auto conn = db::get_connection(path_);
    conn.execute("DELETE FROM app_settings WHERE key = 'usd_cny_rate'");
    conn.execute("UPDATE app_settings SET value = '0.04' WHERE key = 'est_sell_fee_rate'");
    // The two writes run in a transaction the connection opened by itself; without the commit they
    // would be lost when it closes.
    conn.commit();
  }
  auto conn = db::init_db(path_);
  EXPECT_EQ(setting(conn, "usd_cny_rate"), "6.7097");
  EXPECT_EQ(setting(conn, "est_sell_fee_rate"), "0.04");
}

TEST_F(InitDb, SkinPriceKeyRebuildKeepsThePositiveThenNewestRow) {
  // Both layouts have all five columns and need a rebuild for their key alone: the first has none,
  // the second has the right columns in the wrong order.
  const char* layouts[] = {
      "CREATE TABLE skin_price (en_name TEXT, wear TEXT, price_usd REAL, source TEXT, updated_at TEXT)",
      "CREATE TABLE skin_price (en_name TEXT, wear TEXT, price_usd REAL, source TEXT, updated_at TEXT, "
      "PRIMARY KEY (wear, en_name))",
  };
  for (const char* layout : layouts) {
    TempDir dir;
    const std::string path = dir.file("ledger.db");
    {
      auto conn = db::get_connection(path);
      conn.execute(layout);
      const bool keyed = std::string(layout).find("PRIMARY KEY") != std::string::npos;
      conn.execute_many("INSERT INTO skin_price VALUES (?, ?, ?, ?, ?)",
                        {{"AK", "FN", 0.0, "steam", "2024-02-01 00:00:00"},
                         {"AK", "FT", 12.5, "", "2024-01-01 00:00:00"},
                         {"M4", "FN", 3.0, nullptr, nullptr}});
      // Only the table without a key can hold these duplicates. For AK in FT the 0 from 2025 loses
      // although it is newest, since it is not positive, and 12.5 from 2024 beats 9.0 from 2023.
      // For M4, 4.0 has a date and beats 3.0, which has none. The row P shows NULLs turning into
      // the defaults.
      if (!keyed) {
        // Rows that fall on one key: a positive price wins, then the newest updated_at.
        conn.execute_many("INSERT INTO skin_price VALUES (?, ?, ?, ?, ?)",
                          {{"M4", "FN", 4.0, "x", "2024-03-01 00:00:00"},
                           {"AK", "FT", 9.0, "old", "2023-01-01 00:00:00"},
                           {"AK", "FT", 0, "new", "2025-01-01 00:00:00"},
                           {"P", nullptr, nullptr, nullptr, nullptr}});
      }
      conn.commit();
    }
    auto conn = db::init_db(path);
    // In table_info, pk is a column's position within the key counted from 1, or 0 outside it, so
    // this order tells (en_name, wear) from (wear, en_name).
    auto pk = conn.execute("SELECT name FROM pragma_table_info('skin_price') WHERE pk > 0 ORDER BY pk");
    ASSERT_EQ(pk.size(), 2u) << layout;
    EXPECT_EQ(pk[0][0], "en_name");
    EXPECT_EQ(pk[1][0], "wear");
    std::string rows;
    for (const auto& row : conn.execute("SELECT * FROM skin_price ORDER BY en_name, wear")) {
      rows += common::dump_json(row.values(), {true}) + "\n";
    }
    const bool keyed = std::string(layout).find("PRIMARY KEY") != std::string::npos;
    std::string expected =
        "[\"AK\",\"FN\",0.0,\"steam\",\"2024-02-01 00:00:00\"]\n"
        "[\"AK\",\"FT\",12.5,\"steam\",\"2024-01-01 00:00:00\"]\n";
    expected += keyed ? "[\"M4\",\"FN\",3.0,\"steam\",\"\"]\n"
                      : "[\"M4\",\"FN\",4.0,\"x\",\"2024-03-01 00:00:00\"]\n[\"P\",\"\",0.0,\"steam\",\"\"]\n";
    EXPECT_EQ(rows, expected) << layout;
    // The rebuild's working table must not outlive it.
    EXPECT_FALSE(conn.query_one("SELECT 1 FROM sqlite_master WHERE name = 'skin_price__composite_pk'"));
  }
}

TEST_F(InitDb, FailedSkinPriceRebuildLeavesTheOldTable) {
  auto conn = db::get_connection(":memory:");
  // The key on en_name alone calls for a rebuild, and the missing price column makes that rebuild
  // fail.
  conn.execute("CREATE TABLE skin_price (en_name TEXT PRIMARY KEY, wear TEXT)");  // no price_usd
  conn.execute("INSERT INTO skin_price VALUES ('AK', '')");
  conn.execute("INSERT INTO skin_price VALUES ('M4', '')");  // open: committed before the rebuild
  EXPECT_THROW(db::_migrate_skin_price_pk(conn), db::DatabaseError);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(column_names(conn, "skin_price"), (std::vector<std::string>{"en_name", "wear"}));
  // Both rows survive because the open inserts were committed before the rebuild began; rolled
  // back along with it, they would be gone.
  EXPECT_EQ(conn.execute("SELECT * FROM skin_price").size(), 2u);
  EXPECT_FALSE(conn.query_one("SELECT 1 FROM sqlite_master WHERE name = 'skin_price__composite_pk'"));
}

TEST_F(InitDb, CurrentSkinPriceKeyTouchesNoTransaction) {
  auto conn = db::init_db(":memory:");
  conn.execute("INSERT INTO sync_logs(source, started_at, finished_at, status) VALUES ('x','a','b','ok')");
  db::_migrate_skin_price_pk(conn);
  // With the key already right, the step returns without committing, so the caller's insert is
  // still open and can still be rolled back.
  EXPECT_TRUE(conn.in_transaction());
}

TEST_F(InitDb, OrderTableDetection) {
  auto conn = db::get_connection(":memory:");
  // Case, spaces and line breaks in the key clause do not matter, but the order of the columns
  // does: (order_id, platform) counts as the old key.
  const std::pair<const char*, bool> cases[] = {
      {"CREATE TABLE raw_sell_orders (order_id TEXT, platform TEXT, primary key ( platform ,\n order_id ))", true},
      {"CREATE TABLE raw_sell_orders (order_id TEXT, platform TEXT, PRIMARY KEY (order_id, platform))", false},
      {"CREATE TABLE raw_sell_orders (order_id TEXT PRIMARY KEY, platform TEXT)", false},
  };
  for (const auto& [sql, present] : cases) {
    conn.execute("DROP TABLE IF EXISTS raw_sell_orders");
    conn.execute(sql);
    EXPECT_EQ(db::_platform_pk_present(conn, "raw_sell_orders"), present) << sql;
  }
  // A table that does not exist counts as current, so the migration has nothing to rebuild for it.
  EXPECT_TRUE(db::_platform_pk_present(conn, "raw_purchase_orders"));  // absent table
}

TEST_F(InitDb, OnlyTheOldOrderTableIsRebuilt) {
  auto conn = db::init_db(":memory:");
  const std::string purchase_sql = table_sql(conn, "raw_purchase_orders");
  conn.execute("DROP TABLE raw_sell_orders");
  // The column PRIMARY_NOTE has the word PRIMARY in its name, yet the table must still be seen as
  // having the old key and be rebuilt.
  conn.execute(
      "CREATE TABLE raw_sell_orders (order_id TEXT PRIMARY KEY, platform TEXT NOT NULL DEFAULT '', "
      "matched_furnace_id INTEGER, PRIMARY_NOTE TEXT)");
  conn.execute("INSERT INTO raw_sell_orders VALUES ('s1', 'BUFF', 4, 'n')");  // left open on purpose
  db::_migrate_order_tables_to_platform_pk(conn);
  // When there is a rebuild to do, the step commits the caller's open insert first, which is why
  // s1 is still there below, and it leaves no transaction of its own open.
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(table_sql(conn, "raw_purchase_orders"), purchase_sql);
  const std::string created = db::order_table_sql("raw_sell_orders");
  // The renamed table is stored by SQLite with its name in quotes, so only the opening differs.
  // The text from after the first "(\n" on has to match the schema's own character for character.
  EXPECT_EQ(table_sql(conn, "raw_sell_orders"),
            "CREATE TABLE \"raw_sell_orders\" (\n" + created.substr(created.find("(\n") + 2));
  auto row = *conn.query_one("SELECT platform, matched_furnace_id, gross_price FROM raw_sell_orders");
  EXPECT_EQ(row.to_object().dump(), R"({"platform":"BUFF","matched_furnace_id":4,"gross_price":0.0})");
}

TEST_F(InitDb, FailedOrderTableRebuildRollsBackBothTables) {
  auto conn = db::init_db(":memory:");
  conn.execute("DROP TABLE raw_purchase_orders");
  conn.execute("DROP TABLE raw_sell_orders");
  conn.execute("CREATE TABLE raw_purchase_orders (order_id TEXT PRIMARY KEY, price REAL)");
  conn.execute("CREATE TABLE raw_sell_orders (order_id TEXT, asset_id TEXT, matched_furnace_id INTEGER)");
  conn.execute("INSERT INTO raw_purchase_orders VALUES ('p1', 1.0)");
  conn.execute("INSERT INTO raw_sell_orders VALUES (NULL, 'a', 1)");  // NULL order id cannot be copied
  // Fixes the starting rows, so that the rollback under test can undo only the migration's own
  // work.
  conn.commit();
  const std::string before = db_test::snapshot(conn);
  EXPECT_THROW(db::_migrate_order_tables_to_platform_pk(conn), db::DatabaseError);
  EXPECT_FALSE(conn.in_transaction());
  // The purchase table could be rebuilt without trouble, but both tables share one transaction, so
  // the failure on the sell orders must leave it with its old key as well.
  EXPECT_EQ(db_test::snapshot(conn), before);
}

TEST_F(InitDb, FailedSeedDiscardsTheSetUpTransaction) {
  // The JSON breaks off in the middle of an array, so reading this seed file fails while the
  // set-up is under way.
  test_support::write_file((seeds_.path() / "supplement_prices.json").string(), "[[\"AK\", ");
  EXPECT_THROW(db::init_db(path_), std::runtime_error);
  // Opened without set-up, since another init_db would try to complete the file and hide what the
  // failed run left behind.
  auto conn = db::get_connection(path_);
  EXPECT_TRUE(has_index(conn, "idx_furnace_mat_src"));               // made before the transaction
  EXPECT_EQ(conn.execute("SELECT * FROM app_settings").size(), 0u);  // defaults were discarded
  // This index is made within the transaction, unlike idx_furnace_mat_src, and so it disappears
  // with the default settings.
  EXPECT_FALSE(has_index(conn, "idx_furnace_mat_slot"));
}

// Whether the addition is in the database, read without the set-up's own helpers.
bool addition_present(LedgerConnection& conn, const db::SchemaAddition& addition) {
  if (addition.check == db::SchemaAddition::Check::Index) return has_index(conn, std::string(addition.name).c_str());
  const std::vector<std::string> columns = column_names(conn, std::string(addition.table));
  return std::find(columns.begin(), columns.end(), addition.name) != columns.end();
}

// Drops the added column (with the indexes over it) or index, as an older layout lacks it.
void drop_addition(LedgerConnection& conn, const db::SchemaAddition& addition) {
  const std::string table(addition.table);
  const std::string name(addition.name);
  if (addition.check == db::SchemaAddition::Check::Index) {
    conn.execute("DROP INDEX " + name);
    return;
  }
  // SQLite refuses to drop a column that an index still uses, so each index of the table that
  // names the column goes first.
  for (const auto& index : conn.execute("PRAGMA index_list(" + table + ")")) {
    const std::string index_name = index["name"].get<std::string>();
    for (const auto& column : conn.execute("PRAGMA index_info(" + index_name + ")")) {
      if (column["name"] == name) conn.execute("DROP INDEX " + index_name);
    }
  }
  conn.execute("ALTER TABLE " + table + " DROP COLUMN " + name);
}

// The set-up and the kept connection's fast check read the one list of additions: each one
// dropped alone makes the next init_db, and the next lease, restore it.
TEST_F(InitDb, EachSchemaAdditionDroppedAloneIsRestoredByTheNextRequest) {
  // With an empty list the loop below would pass without having checked anything.
  ASSERT_FALSE(db::_SCHEMA_ADDITIONS.empty());
  db::init_db(path_).close();
  db::KeptConnection kept(path_);
  // The first lease is taken and returned while the file is complete, so later leases have to
  // notice damage done since then by another connection.
  kept.lease().close();
  for (const db::SchemaAddition& addition : db::_SCHEMA_ADDITIONS) {
    // The addition is dropped twice: init_db has to restore it in the first pass, and the lease in
    // the second.
    for (const bool through_lease : {false, true}) {
      const std::string label = std::string(addition.name) + (through_lease ? " (lease)" : " (init_db)");
      {
        auto conn = db::get_connection(path_);
        drop_addition(conn, addition);
        ASSERT_FALSE(addition_present(conn, addition)) << label;
      }
      auto conn = through_lease ? kept.lease() : db::init_db(path_);
      EXPECT_FALSE(conn.in_transaction()) << label;
      // All additions are checked, not just the dropped one, because dropping a column can take
      // listed indexes with it, and those have to come back too.
      for (const db::SchemaAddition& each : db::_SCHEMA_ADDITIONS) {
        EXPECT_TRUE(addition_present(conn, each)) << label << ": " << each.name;
      }
    }
  }
}

TEST(SamePath, ComparesComponents) {
  // Empty and "." components are ignored, as is a trailing slash. Nothing else is resolved:
  // "/a/c/../b" is not folded into "/a/b", a relative path does not match an absolute one, and
  // case counts.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/a/b/ledger.db", "/a/b/ledger.db", true},
      {"/a//b/ledger.db", "/a/b/ledger.db", true},
      {"/a/./b/ledger.db", "/a/b/ledger.db", true},
      {"/a/b/", "/a/b", true},
      {"ledger.db", "./ledger.db", true},
      {"/a/c/../b/ledger.db", "/a/b/ledger.db", false},
      {"a/ledger.db", "/a/ledger.db", false},
      {"/a/B/ledger.db", "/a/b/ledger.db", false},
      {":memory:", "/a/ledger.db", false},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(db::_same_path(a, b), same) << a << " vs " << b;
}

}  // namespace
