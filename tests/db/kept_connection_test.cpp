// A kept connection's every lease must be the connection a fresh init_db would hand out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "db/db_test_util.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/db/seed.h"

namespace {

using db::KeptConnection;
using db::LedgerConnection;
using db_test::snapshot;
using test_support::TempDir;

// Writes through a connection of its own that is gone when the function returns, so the kept
// connection meets the change as one made by another client.
void run_script(const std::string& path, const std::string& sql) {
  auto conn = db::get_connection(path);
  conn.execute_script(sql);
}

std::int64_t scalar(LedgerConnection& conn, const std::string& sql) {
  return (*conn.query_one(sql))[0].get<std::int64_t>();
}

// SQLite answers with the single text "ok" for a sound file and otherwise with a description of
// the damage, which then appears in the failed comparison.
std::string integrity(LedgerConnection& conn) {
  return (*conn.query_one("PRAGMA integrity_check"))[0].get<std::string>();
}

// Gives each test one directory for databases and one for seed files, with the seed loader pointed
// at the second. The seed rows are chosen so that every set-up step has something to do.
class Kept : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before any lease or init_db, because both read the seed files while setting a database
    // up.
    db::_set_seed_data_dir_for_testing(seeds_.path());
    write_gz("skin_collections2.json.gz",
             R"([["AK-47 | Redline","AK-47 | 红线","Phoenix","Classified","Rifle",0,"2024-01-01 00:00:00"],
                 ["M4A1-S | Knight","M4A1-S | 骑士","Assault","Covert","Rifle",1,"2024-01-01 00:00:00"]])");
    // The Knight has a base price of 0 and the supplement below lists it at 900.0, so the
    // supplement step has one price to fill and one new pair, Howl, to add.
    write_gz("skin_price.json.gz",
             R"([["AK-47 | Redline","Field-Tested",12.5,"steam","2024-01-01 00:00:00"],
                 ["M4A1-S | Knight","Factory New",0,"steam","2024-01-01 00:00:00"]])");
    test_support::write_file((seeds_.path() / "supplement_prices.json").string(),
                             R"([["M4A1-S | Knight","Factory New",900.0,"supplement","2024-02-01 00:00:00"],
                                 ["Howl","Minimal Wear",3000.0,"supplement","2024-02-01 00:00:00"]])");
  }
  // The override outlives the fixture object, so it is emptied here; otherwise a later test would
  // look in a directory that no longer exists.
  void TearDown() override { db::_set_seed_data_dir_for_testing({}); }

  void write_gz(const std::string& name, const std::string& json) {
    test_support::write_file((seeds_.path() / name).string(), db_test::gzip(json));
  }

  TempDir dir_;
  TempDir seeds_;
};

// Two databases start alike and get the same SQL. One is then served by a second lease of the kept
// connection, the other by a new init_db, and their snapshots must match.
TEST_F(Kept, AChangeBetweenLeasesIsSetUpExactlyAsAFreshInitDbWould) {
  struct Case {
    const char* name;
    const char* sql;
  };
  // The first case is the control. In the slot case the index is dropped before the inserts,
  // because the two rows share record 1 and slot 0 and the unique index would refuse the second.
  const Case cases[] = {
      {"nothing changed", ""},
      {"dropped table", "DROP TABLE periods"},
      {"dropped column", "ALTER TABLE furnace_records DROP COLUMN output_hash_name"},
      {"dropped slot index, duplicate slots",
       "DROP INDEX idx_furnace_mat_slot; INSERT INTO furnace_materials(furnace_record_id, slot_index, "
       "updated_at) VALUES (1, 0, 't'), (1, 0, 't')"},
      {"deleted default setting", "DELETE FROM app_settings WHERE key = 'usd_cny_rate'"},
      {"deleted catalogue and its seed version",
       "DELETE FROM skin_collections2; DELETE FROM app_settings WHERE key = 'recipe_collections_seed_version'"},
      {"zeroed and deleted supplement prices",
       "UPDATE skin_price SET price_usd = 0 WHERE en_name = 'Howl'; "
       "DELETE FROM skin_price WHERE en_name = 'M4A1-S | Knight'"},
      {"price table on an old key",
       "DROP TABLE skin_price; CREATE TABLE skin_price(en_name TEXT PRIMARY KEY, wear TEXT, price_usd REAL, "
       "source TEXT, updated_at TEXT); INSERT INTO skin_price VALUES ('X', 'FN', 1.0, 'steam', 't')"},
  };
  for (const Case& c : cases) {
    // Both writers matter: SQLite's data_version moves when another connection commits but not for
    // a connection's own commits, so a check built on it would catch one way and miss the other.
    for (const bool through_lease : {false, true}) {
      SCOPED_TRACE(std::string(c.name) +
                   (through_lease ? ", written by the previous lease" : ", written by another connection"));
      TempDir dir;
      const std::string kept_path = dir.file("kept.db");
      const std::string fresh_path = dir.file("fresh.db");
      // Both files are fully set up first, so any later difference comes from how the change was
      // handled and not from the first creation.
      db::init_db(kept_path).close();
      db::init_db(fresh_path).close();

      KeptConnection kept(kept_path);
      std::uint64_t serial = 0;
      {
        // The inner scope ends this lease before the next one is asked for. A lease taken while
        // this one is out would be a different connection, and the serial check below would fail.
        LedgerConnection first = kept.lease();
        serial = first.serial();
        if (through_lease) first.execute_script(c.sql);
      }
      if (!through_lease) run_script(kept_path, c.sql);
      run_script(fresh_path, c.sql);

      LedgerConnection lease = kept.lease();
      // Without this check the test could pass by opening a new connection each time, which would
      // say nothing about repairing a kept one.
      EXPECT_EQ(lease.serial(), serial) << "the kept connection serves again";
      // The snapshot is read through the same connection and would show uncommitted repairs as if
      // they were stored, so an open transaction has to be ruled out separately.
      EXPECT_FALSE(lease.in_transaction());
      LedgerConnection fresh = db::init_db(fresh_path);
      EXPECT_EQ(snapshot(lease), snapshot(fresh));
    }
  }
}

TEST_F(Kept, AUseLeavesNothingBehindForTheNext) {
  const std::string path = dir_.file("ledger.db");
  KeptConnection kept(path);
  std::uint64_t serial = 0;
  {
    LedgerConnection conn = kept.lease();
    serial = conn.serial();
    conn.execute("PRAGMA foreign_keys = OFF");
    conn.execute("INSERT INTO periods(name, sort_order) VALUES ('left open', 1)");
    conn.set_manual_mode(true);
    conn.set_progress_handler(1, [] { return false; });
    // Makes sure there is something to roll back; with no transaction open, the count of 0 in the
    // next use would prove nothing.
    ASSERT_TRUE(conn.in_transaction());
  }  // ends without commit or close, as a handler that throws would
  {
    LedgerConnection conn = kept.lease();
    EXPECT_EQ(conn.serial(), serial);
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_FALSE(conn.manual_mode());
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM periods"), 0);
    EXPECT_EQ(scalar(conn, "PRAGMA foreign_keys"), 1);
    conn.execute("INSERT INTO periods(name, sort_order) VALUES ('committed', 1)");
    conn.commit();
    conn.close();  // a handler's close() ends its use only
    // The lease reports itself closed, yet the connection beneath stays alive: the later lease has
    // the same serial.
    EXPECT_FALSE(conn.is_open());
  }
  // The write lock is free for anyone else, and the committed row stays.
  auto other = db::get_connection(path, 0.0);
  // The connection was opened with a timeout of 0.0, so a lock still held by the kept connection
  // would throw at once instead of being waited for.
  EXPECT_NO_THROW(other.execute("BEGIN IMMEDIATE"));
  other.rollback();

  LedgerConnection conn = kept.lease();
  EXPECT_EQ(conn.serial(), serial);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM periods WHERE name = 'committed'"), 1);
  // While the kept connection is out, a second lease is a connection of its own.
  LedgerConnection nested = kept.lease();
  EXPECT_NE(nested.serial(), serial);
  EXPECT_FALSE(nested.is_lent());
  nested.close();
  conn.close();
  // The kept connection is available again once its own lease is closed, and the nested one has
  // not taken its place.
  EXPECT_EQ(kept.lease().serial(), serial);
}

TEST_F(Kept, AReplacedOrRemovedFileIsOpenedAfresh) {
  const std::string path = dir_.file("ledger.db");
  // Two keepers of one file, as two server workers; each leaves committed frames in the log.
  KeptConnection first(path);
  KeptConnection second(path);
  KeptConnection bystander(dir_.file("another.db"));
  // The temporary lease ends with this statement, so the bystander is idle while the other file is
  // replaced.
  const std::uint64_t bystander_serial = bystander.lease().serial();
  std::uint64_t first_serial = 0;
  for (KeptConnection* kept : {&first, &second}) {
    LedgerConnection conn = kept->lease();
    if (kept == &first) first_serial = conn.serial();
    // Using the serial as the name makes rows of the old file recognisable: after the rename, the
    // list of names must be "replacement;" and nothing more.
    conn.execute("INSERT INTO periods(name, sort_order) VALUES (?, 1)", {std::to_string(conn.serial())});
    conn.commit();
  }
  {
    // Each keeper is leased once more after both commits, so each has the final state of the old
    // file behind it when the swap happens.
    LedgerConnection lease = first.lease();
    LedgerConnection lease2 = second.lease();
  }

  // Replaced by renaming another ledger over it.
  const std::string replacement = dir_.file("replacement.db");
  {
    // The scope closes this connection before the rename, so the committed row is in the database
    // file itself and moves with it.
    auto conn = db::init_db(replacement);
    conn.execute("INSERT INTO periods(name, sort_order) VALUES ('replacement', 1)");
    conn.commit();
  }
  // On POSIX the rename changes only the directory entry. The keepers' open handles still lead to
  // the old file, so its replacement has to be noticed by looking at the path again.
  std::filesystem::rename(replacement, path);
  for (KeptConnection* kept : {&first, &second}) {
    LedgerConnection conn = kept->lease();
    if (kept == &first) {
      EXPECT_NE(conn.serial(), first_serial);
    }
    std::string names;
    for (const auto& row : conn.execute("SELECT name FROM periods ORDER BY name")) {
      names += row[0].get<std::string>() + ";";
    }
    EXPECT_EQ(names, "replacement;");
    // Log frames of the old file applied to the new one would mix pages of two databases, and this
    // check would report it.
    EXPECT_EQ(integrity(conn), "ok");
  }

  EXPECT_EQ(bystander.lease().serial(), bystander_serial) << "another database stays open";

  // Removed (the log files left behind, as a user deleting the ledger would leave them).
  std::filesystem::remove(path);
  // The order is turned round: `second` creates the file anew, then `first` meets a file that
  // exists again but is not the one it had open.
  for (KeptConnection* kept : {&second, &first}) {
    LedgerConnection conn = kept->lease();
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM periods"), 0);
    EXPECT_EQ(integrity(conn), "ok");
    LedgerConnection fresh = db::init_db(path);
    EXPECT_EQ(snapshot(conn), snapshot(fresh));
  }
}

// The mode is widened between two leases that reuse one path, so tightening it just when the file
// is created would not be enough to pass.
TEST_F(Kept, EveryLeaseTightensTheFileMode) {
  const std::string path = dir_.file("ledger.db");
  KeptConnection kept(path);
  kept.lease().close();
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  kept.lease().close();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: 0644
  // must have become 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(Kept, ASeedFileAddedLaterIsMergedAtTheNextLease) {
  // SetUp has already written this file. Removing it and clearing the cache makes the first lease
  // find no catalogue at all.
  std::filesystem::remove(seeds_.path() / "skin_collections2.json.gz");
  db::_clear_seed_cache();
  const std::string path = dir_.file("ledger.db");
  KeptConnection kept(path);
  std::uint64_t serial = 0;
  {
    LedgerConnection conn = kept.lease();
    serial = conn.serial();
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM skin_collections2"), 0);
  }
  // The cache is not cleared this time: the next lease has to notice the new file by itself and
  // merge it on the same connection.
  write_gz("skin_collections2.json.gz", R"([["A","甲","C","R","K",0,"t"]])");
  LedgerConnection conn = kept.lease();
  EXPECT_EQ(conn.serial(), serial);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM skin_collections2"), 1);
}

// The catalogue goes from absent to cut short to valid. The middle state makes set-up throw, and
// the last shows that neither the failed connection nor the failed load is held on to.
TEST_F(Kept, AFailedSetUpClosesTheConnectionAndTheNextLeaseStartsOver) {
  std::filesystem::remove(seeds_.path() / "skin_collections2.json.gz");
  db::_clear_seed_cache();
  const std::string path = dir_.file("ledger.db");
  KeptConnection kept(path);
  const std::uint64_t serial = kept.lease().serial();
  write_gz("skin_collections2.json.gz", R"([["A","甲",)");  // cut short
  EXPECT_ANY_THROW(kept.lease());
  write_gz("skin_collections2.json.gz", R"([["A","甲","C","R","K",0,"t"]])");
  LedgerConnection conn = kept.lease();
  // A new serial shows that the connection whose set-up failed was given up, even though it had
  // served an earlier lease well.
  EXPECT_NE(conn.serial(), serial);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM skin_collections2"), 1);
}

TEST_F(Kept, AnInMemoryPathGivesANewDatabaseEveryTime) {
  KeptConnection kept(":memory:");
  {
    LedgerConnection conn = kept.lease();
    conn.execute("INSERT INTO periods(name, sort_order) VALUES ('x', 1)");
    conn.commit();
  }
  // In SQLite each connection to ":memory:" has a database of its own, so keeping one would carry
  // rows over. The lease is therefore not a lent one, and the row committed above is absent.
  LedgerConnection conn = kept.lease();
  EXPECT_FALSE(conn.is_lent());
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM periods"), 0);
}

}  // namespace
