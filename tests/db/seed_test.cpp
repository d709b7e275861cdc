/*
 * Exercises the merging of seed files into the catalogue and price tables: which rows are written,
 * which are left alone, when a stored version makes a file count as done, and what the loader
 * remembers between calls. Each test writes its files into a temporary directory before the call
 * that should read them. init_db runs the whole set-up, while get_connection with SCHEMA_SQL gives
 * bare tables on which a merge can be called directly. The directory override and the loader's
 * cache belong to the process, not to a connection, so a second connection can meet what the first
 * one loaded.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "db/db_test_util.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/db/schema.h"
#include "ledger_backend/db/seed.h"

namespace {

using db::LedgerConnection;
using db_test::setting;
using test_support::TempDir;

// The seed directory starts out empty, so a test sees just the files it writes and can leave some
// out on purpose.
class Seeds : public ::testing::Test {
 protected:
  void SetUp() override { db::_set_seed_data_dir_for_testing(seeds_.path()); }
  void TearDown() override { db::_set_seed_data_dir_for_testing({}); }

  void write_gz(const std::string& name, const std::string& json) {
    test_support::write_file((seeds_.path() / name).string(), db_test::gzip(json));
  }
  void write_plain(const std::string& name, const std::string& json) {
    test_support::write_file((seeds_.path() / name).string(), json);
  }
  // The three files overlap deliberately. The Knight's 0 is to be filled with 900.0, Howl exists
  // in the supplement alone, and Redline already has 12.5, so the supplement's 99.0 must lose.
  void write_all() {
    write_gz("skin_collections2.json.gz",
             R"([["AK-47 | Redline","AK-47 | 红线","Phoenix","Classified","Rifle",0,"2024-01-01 00:00:00"],
                 ["M4A1-S | Knight","M4A1-S | 骑士","Assault","Covert","Rifle",1,"2024-01-01 00:00:00"]])");
    write_gz("skin_price.json.gz",
             R"([["AK-47 | Redline","Field-Tested",12.5,"steam","2024-01-01 00:00:00"],
                 ["M4A1-S | Knight","Factory New",0,"steam","2024-01-01 00:00:00"]])");
    write_plain("supplement_prices.json",
                R"([["M4A1-S | Knight","Factory New",900.0,"supplement","2024-02-01 00:00:00"],
                    ["Howl","Minimal Wear",3000.0,"supplement","2024-02-01 00:00:00"],
                    ["AK-47 | Redline","Field-Tested",99.0,"supplement","2024-02-01 00:00:00"]])");
  }
  // Gives one line of JSON per row, sorted by name and wear so that the text does not depend on
  // insertion order. The time stamp is left out.
  std::string prices(LedgerConnection& conn) {
    std::string out;
    for (const auto& row : conn.execute("SELECT en_name, wear, price_usd, source FROM skin_price ORDER BY en_name, wear")) {
      out += common::dump_json(row.values(), {true}) + "\n";
    }
    return out;
  }

  TempDir dir_;
  TempDir seeds_;
  // Members are initialised in the order of their declaration, so this has to stay below dir_.
  std::string path_ = dir_.file("ledger.db");
};

TEST_F(Seeds, FreshDatabaseTakesEveryFileThenASecondRunWritesNothing) {
  write_all();
  {
    auto conn = db::init_db(path_);
    EXPECT_EQ(conn.execute("SELECT * FROM skin_collections2").size(), 2u);
    EXPECT_EQ(prices(conn),
              "[\"AK-47 | Redline\",\"Field-Tested\",12.5,\"steam\"]\n"
              "[\"Howl\",\"Minimal Wear\",3000.0,\"supplement\"]\n"
              "[\"M4A1-S | Knight\",\"Factory New\",900.0,\"supplement\"]\n");
    EXPECT_EQ(setting(conn, "recipe_collections_seed_version"), db::RECIPE_COLLECTIONS_SEED_VERSION);
    EXPECT_EQ(setting(conn, "recipe_price_seed_version"), db::RECIPE_PRICE_SEED_VERSION);
    EXPECT_EQ(setting(conn, "recipe_supplement_version"), db::RECIPE_SUPPLEMENT_VERSION);
  }
  auto again = db::init_db(path_);
  // With the versions stored and the supplement pairs all priced, the second set-up must not
  // change a single row on its connection.
  EXPECT_EQ(again.total_changes(), 0);
  // The counts are those of the files, not of the tables: the supplement counts 3 although just
  // two of its rows were used.
  EXPECT_EQ(db::get_seed_expected_counts().dump(),
            R"({"collections":2,"base_prices":2,"supplement":3})");
}

TEST_F(Seeds, CatalogueMergeFillsOnlyBlankColumns) {
  write_gz("skin_collections2.json.gz",
           R"([["A","甲","ColA","Covert","Rifle",1,"2024-05-05 00:00:00"],
               ["B","乙","ColB","Classified","Pistol",1,"2024-05-05 00:00:00"],
               ["C","丙","ColC","Mil-Spec","SMG",0,"2024-05-05 00:00:00"]])");
  auto conn = db::init_db(":memory:");  // takes the file before the rows below exist
  conn.execute("DELETE FROM skin_collections2");
  // The stored version has to go along with the rows; while it matches, the catalogue file counts
  // as merged and would not be applied again.
  conn.execute("DELETE FROM app_settings WHERE key = 'recipe_collections_seed_version'");
  // In A the weapon is two spaces, which counts as blank and becomes "Rifle". Its 0 is a value and
  // stays although the file says 1. B is complete and stays as it is, and C is added whole.
  conn.execute_many("INSERT INTO skin_collections2 VALUES (?, ?, ?, ?, ?, ?, ?)",
                    {{"A", "自己的", "Mine", "Rare", "  ", 0, "2020-01-01 00:00:00"},
                     {"B", "x", "y", "z", "w", 0, "2020-01-01 00:00:00"}});
  db::seed_recipe_metadata(conn);
  std::string rows;
  for (const auto& row : conn.execute("SELECT * FROM skin_collections2 ORDER BY en_name")) {
    rows += common::dump_json(row.values(), {true}) + "\n";
  }
  EXPECT_EQ(rows,
            "[\"A\",\"自己的\",\"Mine\",\"Rare\",\"Rifle\",0,\"2020-01-01 00:00:00\"]\n"
            "[\"B\",\"x\",\"y\",\"z\",\"w\",0,\"2020-01-01 00:00:00\"]\n"
            "[\"C\",\"丙\",\"ColC\",\"Mil-Spec\",\"SMG\",0,\"2024-05-05 00:00:00\"]\n");
}

TEST_F(Seeds, PriceMergeFillsOnlyMissingPrices) {
  write_gz("skin_price.json.gz",
           R"([["A","FN",5.0,"steam","2024-05-05 00:00:00"],
               ["B","FN",6.0,"steam","2024-05-05 00:00:00"],
               ["C","FN",7.0,"steam","2024-05-05 00:00:00"]])");
  // A bare connection is used because init_db would merge the file before the rows below could be
  // inserted.
  auto conn = db::get_connection(":memory:");
  conn.execute_script(db::SCHEMA_SQL);
  // A has a price of 0.0, which counts as missing and takes 5.0 along with the file's source. B
  // keeps its 1.5, and C is new.
  conn.execute_many("INSERT INTO skin_price VALUES (?, ?, ?, ?, ?)",
                    {{"A", "FN", 0.0, "old", "2020"}, {"B", "FN", 1.5, "old", "2020"}});
  db::seed_recipe_metadata(conn);
  EXPECT_EQ(prices(conn),
            "[\"A\",\"FN\",5.0,\"steam\"]\n[\"B\",\"FN\",1.5,\"old\"]\n[\"C\",\"FN\",7.0,\"steam\"]\n");
}

TEST_F(Seeds, MissingFileIsLookedForAgainAndSupplementVersionIsStillStored) {
  {
    auto conn = db::init_db(path_);
    EXPECT_EQ(conn.execute("SELECT * FROM skin_collections2").size(), 0u);
    // No version is stored for a file that was not there, which is what lets a later connection
    // pick it up.
    EXPECT_EQ(setting(conn, "recipe_collections_seed_version"), "<absent>");
    EXPECT_EQ(setting(conn, "recipe_supplement_version"), db::RECIPE_SUPPLEMENT_VERSION);
    EXPECT_EQ(db::apply_supplement_prices(conn), 0);
    // With nothing to apply, the call must not even begin a transaction, which could hold a lock
    // for no reason.
    EXPECT_FALSE(conn.in_transaction());
  }
  write_gz("skin_collections2.json.gz", R"([["A","甲","C","R","K",0,"t"]])");
  auto conn = db::init_db(path_);
  EXPECT_EQ(conn.execute("SELECT * FROM skin_collections2").size(), 1u);
  EXPECT_EQ(setting(conn, "recipe_collections_seed_version"), db::RECIPE_COLLECTIONS_SEED_VERSION);
}

TEST_F(Seeds, AMissingFileIsRememberedWhileTheDirectoryKeepsItsTime) {
  const std::string name = "supplement_prices.json";
  // An hour-old time stamp: recent ones prove nothing and are never trusted.
  const struct timespec hour_ago[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  // The first entry leaves the access time alone and the second sets the modification time, which
  // is the one that moves when a file is added to a directory.
  ASSERT_EQ(::utimensat(AT_FDCWD, seeds_.path().c_str(), hour_ago, 0), 0);
  EXPECT_TRUE(db::_load_seed_rows(name)->empty());
  const std::uint64_t generation = db::_seed_files_generation();

  write_plain(name, R"([["A","FN",5.0,"supplement","t"]])");
  // Creating the file has just moved the directory's time; setting it back makes the directory
  // look untouched, so the remembered absence still holds.
  ASSERT_EQ(::utimensat(AT_FDCWD, seeds_.path().c_str(), hour_ago, 0), 0);
  EXPECT_TRUE(db::_load_seed_rows(name)->empty()) << "remembered, not looked up";
  EXPECT_EQ(db::_seed_files_generation(), generation);

  const struct timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  // Setting the time to the present makes the directory differ from what was remembered, so the
  // generation changes and the file is found at last.
  ASSERT_EQ(::utimensat(AT_FDCWD, seeds_.path().c_str(), now, 0), 0);
  EXPECT_NE(db::_seed_files_generation(), generation);
  EXPECT_EQ(db::_load_seed_rows(name)->size(), 1u);
}

TEST_F(Seeds, EmptyArrayCountsAsNoRowsButIsCached) {
  write_gz("skin_price.json.gz", "[]");
  auto conn = db::init_db(":memory:");
  // An empty list has nothing to merge, so its version is not recorded as applied.
  EXPECT_EQ(setting(conn, "recipe_price_seed_version"), "<absent>");
  write_gz("skin_price.json.gz", R"([["A","FN",5.0,"steam","t"]])");
  db::seed_recipe_metadata(conn);
  EXPECT_EQ(conn.execute("SELECT * FROM skin_price").size(), 0u);  // the empty list stays cached
  write_plain("supplement_prices.json", R"([["A","FN",5.0,"supplement","t"]])");
  // The base prices still count as 0 from the cached empty list, while the supplement, absent
  // until now, is looked up again and counts 1.
  EXPECT_EQ(db::get_seed_expected_counts().dump(),
            R"({"collections":0,"base_prices":0,"supplement":1})");
}

TEST_F(Seeds, ZeroedSupplementPriceComesBackAtTheNextConnection) {
  write_all();
  db::init_db(path_).close();
  {
    // Opened without init_db, so the damage is not repaired at once. The versions stay current,
    // and the next set-up has to find the gaps by checking the prices themselves.
    auto conn = db::get_connection(path_);
    conn.execute("UPDATE skin_price SET price_usd = 0 WHERE en_name = 'Howl'");
    conn.execute("DELETE FROM skin_price WHERE en_name = 'M4A1-S | Knight'");
    conn.commit();
  }
  auto conn = db::init_db(path_);
  auto howl = *conn.query_one("SELECT price_usd, source FROM skin_price WHERE en_name = 'Howl'");
  EXPECT_EQ(howl[0], 3000.0);
  EXPECT_EQ(howl[1], "supplement");
  EXPECT_TRUE(conn.query_one("SELECT 1 FROM skin_price WHERE en_name = 'M4A1-S | Knight' AND price_usd = 900"));
}

TEST_F(Seeds, CompleteSupplementsNeedNoWriteLock) {
  write_all();
  db::init_db(path_).close();
  auto writer = db::get_connection(path_);
  // Takes SQLite's single write lock. With a timeout of 0.0, an init_db that tried to write
  // anything would then fail at once.
  writer.execute("BEGIN IMMEDIATE");
  EXPECT_NO_THROW(db::init_db(path_, 0.0));
  writer.rollback();
}

TEST_F(Seeds, SupplementCountsNewAndFilledPairsOnly) {
  write_plain("supplement_prices.json",
              R"([["New","FN",10.0,"supplement","t"],["Zero","FN",11.0,"supplement","t"],
                  ["Priced","FN",12.0,"supplement","t"]])");
  auto conn = db::get_connection(":memory:");
  conn.execute_script(db::SCHEMA_SQL);
  conn.execute_many("INSERT INTO skin_price VALUES (?, ?, ?, ?, ?)",
                    {{"Zero", "FN", 0.0, "steam", "t"}, {"Priced", "FN", 1.0, "steam", "t"}});
  // New is inserted and Zero goes from 0.0 to 11.0, which makes 2; Priced keeps its 1.0 and is not
  // counted.
  EXPECT_EQ(db::apply_supplement_prices(conn), 2);
  EXPECT_TRUE(conn.in_transaction());  // never commits
}

// Covers bad gzip data, JSON cut short, bytes that are not UTF-8, JSON that is no array and a row
// with too few values. Each must make init_db throw.
TEST_F(Seeds, BrokenFilesFailTheConnectionAndAreNotCached) {
  struct Case {
    const char* name;
    std::string content;
    bool unreadable;
  };
  // `unreadable` is true where loading the file fails in itself. The last case loads well and
  // fails when its three values are bound, so a repeated load is not expected to throw.
  const Case cases[] = {
      {"skin_collections2.json.gz", "not gzip at all", true},
      {"skin_collections2.json.gz", db_test::gzip("[[\"A\","), true},
      {"skin_price.json.gz", db_test::gzip("\xff\xfe[]"), true},
      {"supplement_prices.json", "{\"a\": 1}", true},
      {"supplement_prices.json", "[[\"A\",\"FN\",1.0]]", false},  // too few values to bind
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps the broken file of an earlier one from causing the
    // failure.
    TempDir seeds;
    db::_set_seed_data_dir_for_testing(seeds.path());
    test_support::write_file((seeds.path() / c.name).string(), c.content);
    TempDir dir;
    EXPECT_ANY_THROW(db::init_db(dir.file("ledger.db"))) << c.name << ": " << c.content;
    // Opened without set-up, to see what the failed one left in the file: the settings table
    // exists, but no default or version was committed to it.
    auto conn = db::get_connection(dir.file("ledger.db"));
    EXPECT_EQ(conn.execute("SELECT * FROM app_settings").size(), 0u) << c.name;
    if (c.unreadable) {
      // Loading again must fail again; a cached result would let the next connection pass with
      // missing rows.
      EXPECT_ANY_THROW(db::_load_seed_rows(c.name)) << c.name << ": not cached";
    }
  }
}

// The gzip format allows several members in a row. The JSON array is split between two of them, so
// a reader that stopped after the first would be left with an unfinished document.
TEST_F(Seeds, GzipWithSeveralMembersIsRead) {
  write_gz("skin_price.json.gz", "");
  test_support::write_file((seeds_.path() / "skin_price.json.gz").string(),
                           db_test::gzip("[[\"A\",\"FN\",1.0,\"steam\",\"t\"],") +
                               db_test::gzip("[\"B\",\"FN\",2.0,\"steam\",\"t\"]]"));
  EXPECT_EQ(db::_load_seed_rows("skin_price.json.gz")->size(), 2u);
}

}  // namespace
