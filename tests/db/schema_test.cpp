/*
 * Checks the ledger's tables at three levels: the text of the generated CREATE statements, the
 * objects SQLite lists after the schema script has run, and how keys and ids behave under real
 * inserts. Tests of the script itself run SCHEMA_SQL on a bare connection, while those of
 * behaviour start from init_db. Each database is in memory and belongs to one test, so no state
 * passes between them. The order tables' key on platform and order id recurs throughout: in the
 * statement text, in the stored SQL, in the pattern that recognises it and in the upsert that
 * relies on it.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "db/db_test_util.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/db/schema.h"

namespace {

using db_test::column_names;

// The text is compared character by character, so a change to a column, a default or the layout
// has to be made here too.
TEST(Schema, OrderTableStatementText) {
  EXPECT_EQ(db::order_table_sql("raw_purchase_orders"),
            "CREATE TABLE IF NOT EXISTS raw_purchase_orders (\n"
            "    order_id TEXT NOT NULL,\n"
            "    platform TEXT NOT NULL DEFAULT '',\n"
            "    item_name TEXT NOT NULL DEFAULT '',\n"
            "    market_hash_name TEXT NOT NULL DEFAULT '',\n"
            "    float_value REAL,\n"
            "    price REAL NOT NULL DEFAULT 0.0,\n"
            "    asset_id TEXT NOT NULL DEFAULT '',\n"
            "    ordered_at TEXT NOT NULL DEFAULT '',\n"
            "    status TEXT NOT NULL DEFAULT '',\n"
            "    raw_json TEXT NOT NULL DEFAULT '{}',\n"
            "    synced_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),\n"
            "    PRIMARY KEY (platform, order_id)\n"
            ")");
  // The second argument leaves out IF NOT EXISTS and the third names the table whose columns are
  // used, so a differently named table can be given the sell orders' layout.
  std::string staging =
      db::order_table_sql("raw_sell_orders__platform_pk", false, std::string("raw_sell_orders"));
  // A search from the end limited to position 0 can match only at the start, which makes this a
  // prefix test.
  EXPECT_EQ(staging.rfind("CREATE TABLE raw_sell_orders__platform_pk (\n", 0), 0u) << staging;
  // The opening line, the 13 columns and the key each end in a newline, 1 + 13 + 1 = 15; the
  // closing bracket has none after it.
  EXPECT_EQ(std::count(staging.begin(), staging.end(), '\n'), 15);  // 13 columns, key, ")"
  EXPECT_NE(staging.find("matched_furnace_id INTEGER,\n"), std::string::npos);
  // An empty source name counts as no source: the columns are then those of the table itself.
  EXPECT_EQ(db::order_table_sql("raw_sell_orders", true, std::string()),
            db::order_table_sql("raw_sell_orders"));
  // With no source given, the staging name itself is looked up; it has no column list, so the
  // lookup throws.
  EXPECT_THROW(db::order_table_sql("raw_sell_orders__platform_pk"), std::out_of_range);
}

TEST(Schema, ScriptCreatesExactlyItsObjectsAndIsIdempotent) {
  auto conn = db::get_connection(":memory:");
  conn.execute_script(db::SCHEMA_SQL);
  const std::string first = db_test::snapshot(conn);
  // The second run must neither fail on existing objects nor alter them, since the snapshot is
  // compared with the one before it.
  conn.execute_script(db::SCHEMA_SQL);
  EXPECT_EQ(db_test::snapshot(conn), first);

  std::set<std::pair<std::string, std::string>> made;
  // Leaves out the objects SQLite makes for itself, such as the automatic indexes behind keys and
  // the sqlite_sequence table.
  for (const auto& row : conn.execute(
           "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'")) {
    made.emplace(row[0].get<std::string>(), row[1].get<std::string>());
  }
  std::set<std::pair<std::string, std::string>> listed(db::_SCHEMA_OBJECTS.begin(),
                                                       db::_SCHEMA_OBJECTS.end());
  // Set equality works both ways: an object the script creates but the list lacks fails, and so
  // does a listed one that is not created.
  EXPECT_EQ(made, listed);
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](auto& o) { return o.first == "table"; }),
            14);
  EXPECT_EQ(db::SCHEMA_SQL.find("%("), std::string::npos);
}

TEST(Schema, ColumnCountsAndStoredOrderTableKeys) {
  auto conn = db::get_connection(":memory:");
  conn.execute_script(db::SCHEMA_SQL);
  // Adding or removing a column means changing the number here as well.
  const std::pair<const char*, std::size_t> tables[] = {
      {"periods", 4},          {"furnace_records", 33},   {"raw_purchase_orders", 11},
      {"raw_sell_orders", 13}, {"raw_contract_records", 12}, {"raw_eco_furnaces", 19},
      {"raw_eco_materials", 11}, {"furnace_materials", 20}, {"purchase_order_claims", 4},
      {"sync_logs", 8},        {"app_settings", 2},       {"skin_collections2", 7},
      {"skin_price", 5},       {"recipe_titles", 12},
  };
  for (const auto& [table, n] : tables) EXPECT_EQ(column_names(conn, table).size(), n) << table;
  for (const char* table : {"raw_purchase_orders", "raw_sell_orders"}) {
    // SQLite keeps the text of each CREATE statement in sqlite_master but drops IF NOT EXISTS from
    // it. The rest is stored as written, so the key clause is there for the pattern to find.
    auto sql = (*conn.query_one("SELECT sql FROM sqlite_master WHERE name = ?", {table}))[0]
                   .get<std::string>();
    EXPECT_EQ(sql.find("IF NOT EXISTS"), std::string::npos) << sql;
    EXPECT_TRUE(std::regex_search(sql, db::_PLATFORM_PK_RE)) << sql;
  }
}

// The pattern allows for any letter case and for spaces and line breaks around the names, but it
// insists on the column order and on a gap between the two keywords.
TEST(Schema, PlatformKeyPattern) {
  const std::pair<const char*, bool> cases[] = {
      {"PRIMARY KEY (platform, order_id)", true},
      {"primary key(platform,order_id)", true},
      {"Primary\n  Key (\n platform ,\n order_id )", true},
      {"PRIMARY KEY (order_id, platform)", false},
      {"order_id TEXT PRIMARY KEY", false},
      {"PRIMARYKEY (platform, order_id)", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(std::regex_search(std::string(text), db::_PLATFORM_PK_RE), expected) << text;
  }
}

TEST(Schema, KeysAndUniqueIndexesRefuseDuplicates) {
  auto conn = db::init_db(":memory:");
  // NULL eco ids and workbook rows repeat freely; equal non-NULL values are refused.
  conn.execute("INSERT INTO furnace_records(period_name, recipe_name) VALUES ('p', 'r')");
  // The same row again, with both optional keys NULL: a unique index in SQLite treats NULLs as
  // different from each other.
  conn.execute("INSERT INTO furnace_records(period_name, recipe_name) VALUES ('p', 'r')");
  struct Case {
    const char* first;
    const char* second;
  };
  // In each pair the first statement must succeed and the second must fail. The pairs share one
  // database, and the material and claim rows refer to the furnace records inserted above. The
  // claim differs just in its furnace, so platform and order id alone form the key. The last pair
  // tests a missing period_name, not a duplicate.
  const Case refused[] = {
      {"INSERT INTO furnace_records(period_name, recipe_name, eco_furnace_id) VALUES ('p','r','E1')",
       "INSERT INTO furnace_records(period_name, recipe_name, eco_furnace_id) VALUES ('p','r','E1')"},
      {"INSERT INTO furnace_records(period_name, recipe_name, excel_row_num) VALUES ('p','r',7)",
       "INSERT INTO furnace_records(period_name, recipe_name, excel_row_num) VALUES ('p','r',7)"},
      {"INSERT INTO periods(name) VALUES ('第五期')", "INSERT INTO periods(name) VALUES ('第五期')"},
      {"INSERT INTO purchase_order_claims VALUES ('BUFF', 'o1', 1, 't')",
       "INSERT INTO purchase_order_claims VALUES ('BUFF', 'o1', 2, 't')"},
      {"INSERT INTO furnace_materials(furnace_record_id, slot_index) VALUES (1, 0)",
       "INSERT INTO furnace_materials(furnace_record_id, slot_index) VALUES (1, 0)"},
      {"INSERT INTO furnace_records(period_name, recipe_name) VALUES ('p', 'r')",
       "INSERT INTO furnace_records(recipe_name) VALUES ('r')"},
  };
  for (const auto& c : refused) {
    conn.execute(c.first);
    // ADD_FAILURE records a failure without throwing, so the remaining pairs still run. The
    // is_constraint check keeps a mere SQL mistake from passing as a refusal.
    try {
      conn.execute(c.second);
      ADD_FAILURE() << "accepted: " << c.second;
    } catch (const db::DatabaseError& e) {
      EXPECT_TRUE(e.is_constraint()) << c.second << ": " << e.what();
    }
  }
  // One order id on two platforms is two rows; the conflict target updates in place.
  const char* upsert =
      "INSERT INTO raw_purchase_orders(order_id, platform, price) VALUES (?, ?, ?) "
      "ON CONFLICT(platform, order_id) DO UPDATE SET price = excluded.price";
  // The third row hits the key of the first and raises its price from 1.0 to 3.0, while the C5 row
  // keeps 2.0, which leaves two rows.
  conn.execute_many(upsert, {{"o1", "BUFF", 1.0}, {"o1", "C5", 2.0}, {"o1", "BUFF", 3.0}});
  auto rows = conn.execute("SELECT platform, price FROM raw_purchase_orders ORDER BY platform");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["price"], 3.0);
  EXPECT_EQ(rows[1]["price"], 2.0);
}

// Inserts two rows, deletes the newer and inserts again. A plain INTEGER PRIMARY KEY would hand
// out the deleted highest id once more; AUTOINCREMENT goes on to last + 1.
TEST(Schema, IdsAreNeverReused) {
  auto conn = db::init_db(":memory:");
  // furnace_records comes first because the materials inserted next refer to record 1, which
  // survives: just the second record is deleted.
  for (const char* table : {"furnace_records", "furnace_materials", "sync_logs", "periods"}) {
    std::string insert = std::string("INSERT INTO ") + table;
    if (std::string(table) == "furnace_records") {
      insert += "(period_name, recipe_name) VALUES ('p', 'r')";
    } else if (std::string(table) == "furnace_materials") {
      // The slot is drawn at random because record and slot together are unique and the same
      // statement runs three times.
      insert += "(furnace_record_id, slot_index) VALUES (1, abs(random() % 1000000))";
    } else if (std::string(table) == "sync_logs") {
      insert += "(source, started_at, finished_at, status) VALUES ('s', 'a', 'b', 'ok')";
    } else {
      // Period names are unique too, so each run makes a new random one.
      insert += "(name) VALUES (hex(randomblob(8)))";
    }
    conn.execute(insert);
    conn.execute(insert);
    std::int64_t last = conn.last_insert_rowid();
    conn.execute(std::string("DELETE FROM ") + table + " WHERE id = ?", {last});
    conn.execute(insert);
    EXPECT_EQ(conn.last_insert_rowid(), last + 1) << table;
  }
}

}  // namespace
