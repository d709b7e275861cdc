/*
 * Runs the ledger connection against real SQLite databases and checks its observable behaviour:
 * setup on open, when a transaction begins and ends, how rows and parameters convert, which errors
 * come out, and how connections to one file affect each other. Each test opens its own database,
 * in memory or in a temporary directory, so the tests share no state and can run in any order.
 * Where the question is what was really committed, a second connection to the same path does the
 * counting, since the writing connection would also see its own uncommitted rows.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "db/db_test_util.h"
#include "ledger_backend/db/connection.h"
#include "support/temp_dir.h"

namespace {

using db::LedgerConnection;
using test_support::TempDir;

// Gives -1 when stat fails, so a missing file cannot match an expected mode. The mask drops the
// file type bits, which lets the result be compared directly with a value such as 0600.
int file_mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

using db_test::count;

TEST(Connection, FileDatabaseIsConfiguredAndCreatesItsDirectory) {
  TempDir dir;
  // Neither a nor b exists yet, so opening has to create two directory levels before SQLite can
  // create the file.
  const std::string path = (dir.path() / "a" / "b" / "ledger.db").string();
  auto conn = db::get_connection(path);
  EXPECT_EQ(file_mode(path), 0600);
  EXPECT_EQ((*conn.query_one("PRAGMA journal_mode"))[0], "wal");
  EXPECT_EQ((*conn.query_one("PRAGMA foreign_keys"))[0], 1);
  EXPECT_FALSE(conn.in_transaction());
}

TEST(Connection, ExistingFileModeIsTightenedOnConnect) {
  TempDir dir;
  const std::string path = dir.file("ledger.db");
  // The first open only creates the file; it is closed again so that the later open meets an
  // existing file with looser permissions.
  db::get_connection(path).close();
  // Fatal on failure: if the mode were still 0600, the final check would pass without testing
  // anything.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  db::get_connection(path);
  EXPECT_EQ(file_mode(path), 0600);
}

TEST(Connection, MemoryDatabaseHasForeignKeysAndNoWal) {
  auto conn = db::get_connection(":memory:");
  // An in-memory database cannot use a write-ahead log; SQLite reports its journal mode as
  // "memory".
  EXPECT_EQ((*conn.query_one("PRAGMA journal_mode"))[0], "memory");
  EXPECT_EQ((*conn.query_one("PRAGMA foreign_keys"))[0], 1);
  EXPECT_FALSE(std::filesystem::exists(":memory:"));
}

TEST(Connection, AReaderBesideSeesTheLastCommitWithoutWaitingForTheWriter) {
  auto memory = db::get_connection(":memory:");
  EXPECT_FALSE(db::open_reader_beside(memory));
  TempDir dir;
  // Built directly instead of through get_connection, so the file keeps its rollback journal.
  // Without a write-ahead log no reader beside is given.
  LedgerConnection rollback_journal(dir.file("plain.db"), 1.0);
  rollback_journal.execute("CREATE TABLE t (v INTEGER)");
  EXPECT_FALSE(db::open_reader_beside(rollback_journal));

  auto conn = db::get_connection(dir.file("ledger.db"));
  conn.execute("CREATE TABLE t (v INTEGER)");
  conn.execute("INSERT INTO t VALUES (1)");
  conn.commit();
  db::ImmediateTransaction writing(conn);
  // Still uncommitted while the reader counts, so the reader must find 1 row, not 2.
  conn.execute("INSERT INTO t VALUES (2)");
  auto reader = db::open_reader_beside(conn);
  // Fatal because the reader is dereferenced below.
  ASSERT_TRUE(reader);
  EXPECT_EQ(count(*reader, "t"), 1);
  EXPECT_THROW(reader->execute("CREATE TABLE u (v INTEGER)"), db::DatabaseError);
  writing.commit();
  // The same reader now finds the second row, so its earlier count left no read snapshot open that
  // would pin it to the old state.
  EXPECT_EQ(count(*reader, "t"), 2);
}

TEST(Connection, ImplicitTransactionRule) {
  struct Case {
    const char* sql;
    // Whether a transaction is open once the statement has run.
    bool opens;
  };
  // The kind of statement decides, not its effect: the DELETE matches no row and still opens a
  // transaction. Order matters for table u, which is created, altered and then dropped.
  const Case cases[] = {
      {"INSERT INTO t(v) VALUES (1)", true},
      {"  \n\tinsert into t(v) values (2)", true},
      {"Update t SET v = v", true},
      {"DELETE FROM t WHERE v = 99", true},
      {"REPLACE INTO t(v) VALUES (3)", true},
      {"SELECT * FROM t", false},
      {"PRAGMA table_info(t)", false},
      {"CREATE TABLE IF NOT EXISTS u(x)", false},
      {"ALTER TABLE u ADD COLUMN y", false},
      {"DROP TABLE IF EXISTS u", false},
      {"WITH x AS (SELECT 1) SELECT * FROM x", false},
  };
  auto conn = db::get_connection(":memory:");
  conn.execute("CREATE TABLE t(v INTEGER)");
  for (const auto& c : cases) {
    conn.execute(c.sql);
    EXPECT_EQ(conn.in_transaction(), c.opens) << c.sql;
    // Returns to no open transaction, so one case cannot make the next appear to open its own.
    conn.commit();
    EXPECT_FALSE(conn.in_transaction()) << c.sql;
  }
}

TEST(Connection, ManualModeOpensNothingAndExplicitBeginIsSeen) {
  auto conn = db::get_connection(":memory:");
  conn.execute("CREATE TABLE t(v INTEGER)");
  conn.set_manual_mode(true);
  // With no implicit BEGIN, SQLite commits this row by itself; the rollback further down removes
  // only the row with 2, which leaves a count of 1.
  conn.execute("INSERT INTO t(v) VALUES (1)");
  EXPECT_FALSE(conn.in_transaction());
  conn.execute("BEGIN IMMEDIATE");
  EXPECT_TRUE(conn.in_transaction());
  conn.execute("INSERT INTO t(v) VALUES (2)");
  conn.rollback();
  conn.set_manual_mode(false);
  EXPECT_EQ(count(conn, "t"), 1);
  conn.commit();  // nothing open: no error
  conn.rollback();
}

TEST(Connection, CloseDiscardsAndDdlCommitsByItself) {
  TempDir dir;
  const std::string path = dir.file("ledger.db");
  {
    auto conn = db::get_connection(path);
    conn.execute("CREATE TABLE t(v INTEGER)");
    EXPECT_FALSE(conn.in_transaction());
    conn.execute("INSERT INTO t(v) VALUES (1)");
    EXPECT_TRUE(conn.in_transaction());
  }
  // The insert was lost when the first connection went out of scope. A count of 0 instead of an
  // error shows that the table itself was kept.
  auto reader = db::get_connection(path);
  EXPECT_EQ(count(reader, "t"), 0);
}

TEST(Connection, ScriptCommitsTheOpenTransactionFirst) {
  TempDir dir;
  const std::string path = dir.file("ledger.db");
  {
    auto conn = db::get_connection(path);
    conn.execute("CREATE TABLE t(v INTEGER)");
    conn.execute("INSERT INTO t(v) VALUES (1)");
    // The pending row 1 is committed before the script starts, so it survives the later discard; t
    // and u end with one row each.
    conn.execute_script("CREATE TABLE u(x); INSERT INTO u(x) VALUES (5);");
    EXPECT_FALSE(conn.in_transaction());  // script statements open nothing implicitly
    conn.execute("INSERT INTO t(v) VALUES (2)");
  }  // the second insert is discarded
  auto reader = db::get_connection(path);
  EXPECT_EQ(count(reader, "t"), 1);
  EXPECT_EQ(count(reader, "u"), 1);
}

TEST(Connection, RowsByNameAndPositionWithTypes) {
  auto conn = db::get_connection(":memory:");
  // The name n occurs twice, with 1 and 7, so six columns make an object of five keys. The blob
  // starts with a zero byte, so treating it as a terminated string would lose its length of 2.
  auto row = *conn.query_one("SELECT 1 AS n, 2.5 AS f, 'ü' AS s, NULL AS z, x'00ff' AS b, 7 AS n");
  EXPECT_EQ(row[0], 1);
  EXPECT_TRUE(row["n"].is_number_integer());
  EXPECT_EQ(row["N"], 1);  // any ASCII case; the first of two equal names answers
  EXPECT_EQ(row["f"], 2.5);
  EXPECT_EQ(row["S"], "ü");
  EXPECT_TRUE(row["z"].is_null());
  EXPECT_TRUE(row["b"].is_binary());
  EXPECT_EQ(row["b"].get_binary().size(), 2u);
  EXPECT_THROW(row["missing"], std::out_of_range);
  EXPECT_EQ(row.to_object().size(), 5u);
  EXPECT_EQ(row.to_object()["n"], 1);
}

TEST(Connection, RowObjectKeepsColumnOrderAndTheFirstOfRepeatedNames) {
  struct Case {
    const char* sql;
    const char* expected;  // the object's compact text
  };
  // The last case has 13 columns but 11 distinct names: the repeated c2 and c1 (values 11 and 12)
  // are dropped, while c11 after them is kept.
  const Case cases[] = {
      {"SELECT 1 AS a, 2 AS b, 3 AS a", R"({"a":1,"b":2})"},
      {"SELECT 1 AS b, 2 AS a", R"({"b":1,"a":2})"},
      {"SELECT 1 AS a, 2 AS A", R"({"a":1,"A":2})"},  // keys compare exactly
      {"SELECT 1 AS c1, 2 AS c2, 3 AS c3, 4 AS c4, 5 AS c5, 6 AS c6, 7 AS c7, 8 AS c8, 9 AS c9, "
       "10 AS c10, 11 AS c2, 12 AS c1, 13 AS c11",
       R"({"c1":1,"c2":2,"c3":3,"c4":4,"c5":5,"c6":6,"c7":7,"c8":8,"c9":9,"c10":10,"c11":13})"},
  };
  auto conn = db::get_connection(":memory:");
  for (const Case& c : cases) {
    auto row = *conn.query_one(c.sql);
    // Compares the dumped text because key order is part of what is checked.
    EXPECT_EQ(row.to_object().dump(), c.expected) << c.sql;
  }
}

TEST(Connection, ParametersBindByTypeAndCountIsChecked) {
  auto conn = db::get_connection(":memory:");
  // SQLite itself names the type it received; a boolean arrives as an integer.
  auto row = *conn.query_one("SELECT typeof(?), typeof(?), typeof(?), typeof(?), typeof(?)",
                             {nullptr, true, 3, 1.5, "x"});
  const char* expected[] = {"null", "integer", "integer", "real", "text"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(row[i], expected[i]) << i;
  EXPECT_THROW(conn.execute("SELECT ?", {common::Json::array()}), db::DatabaseError);
  // SQLite integers are signed 64-bit, so the largest unsigned value does not fit and must be
  // refused, not wrapped to -1.
  EXPECT_THROW(conn.execute("SELECT ?", {common::Json(UINT64_MAX)}), std::overflow_error);
}

TEST(Connection, ErrorsCarryTheirKind) {
  auto conn = db::get_connection(":memory:");
  conn.execute("CREATE TABLE t(v INTEGER PRIMARY KEY)");
  conn.execute("INSERT INTO t(v) VALUES (1)");
  try {
    conn.execute("INSERT INTO t(v) VALUES (1)");
    // Without this the test would pass silently if nothing were thrown.
    FAIL() << "duplicate key accepted";
  } catch (const db::DatabaseError& e) {
    EXPECT_TRUE(e.is_constraint());
    EXPECT_FALSE(e.is_busy());
  }
  // A missing parameter is an error; SQLite alone would read it as NULL.
  EXPECT_THROW(conn.execute("SELECT ?", {}), db::DatabaseError);
  EXPECT_THROW(conn.execute("SELECT 1; SELECT 2"), db::DatabaseError);
  EXPECT_THROW(conn.execute("SELEC 1"), db::DatabaseError);
  EXPECT_NO_THROW(conn.execute("SELECT 1; -- trailing comment"));
  // A data-changing statement that fails before it runs opens no transaction.
  conn.rollback();
  EXPECT_THROW(conn.execute("INSERT INTO missing(v) VALUES (1)"), db::DatabaseError);
  EXPECT_THROW(conn.execute("INSERT INTO t(v) VALUES (?)", {}), db::DatabaseError);
  // Holds only because of the rollback above, which closed the transaction left by the earlier
  // inserts.
  EXPECT_FALSE(conn.in_transaction());
}

TEST(Connection, BusyWriterFailsAfterTimeoutWithBusyError) {
  TempDir dir;
  const std::string path = dir.file("ledger.db");
  auto holder = db::get_connection(path);
  holder.execute("CREATE TABLE t(v INTEGER)");
  // Takes the write lock without writing anything.
  holder.execute("BEGIN IMMEDIATE");
  // A zero timeout makes the blocked write fail at once.
  auto other = db::get_connection(path, 0.0);
  EXPECT_EQ(count(other, "t"), 0);  // readers pass the write-ahead log
  try {
    other.execute("INSERT INTO t(v) VALUES (1)");
    FAIL() << "second writer got the lock";
  } catch (const db::DatabaseError& e) {
    EXPECT_TRUE(e.is_busy()) << e.what();
  }
}

TEST(Connection, ExecuteManyAndChangeCounts) {
  auto conn = db::get_connection(":memory:");
  conn.execute("CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER)");
  conn.execute_many("INSERT INTO t(k, v) VALUES (?, ?)", {{"a", 1}, {"b", 2}, {"c", 3}});
  EXPECT_TRUE(conn.in_transaction());
  EXPECT_EQ(conn.total_changes(), 3);
  // Touches b and c only, hence 2 changes, while the running total before it was 3.
  conn.execute("UPDATE t SET v = v + 1 WHERE k <> 'a'");
  EXPECT_EQ(conn.changes(), 2);
  conn.execute("INSERT INTO t(k, v) VALUES ('d', 4)");
  EXPECT_EQ(conn.last_insert_rowid(), 4);
  // The second row has one value for two placeholders.
  EXPECT_THROW(conn.execute_many("INSERT INTO t(k, v) VALUES (?, ?)", {{"e", 5}, {"f"}}),
               db::DatabaseError);
}

TEST(Connection, ProgressHandlerAbortsAndRethrowsItsOwnError) {
  auto conn = db::get_connection(":memory:");
  // Counts to 100 million, long enough for the handler to be called many times before it could
  // finish.
  const char* slow =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000) "
      "SELECT COUNT(*) FROM c";
  conn.set_progress_handler(1000, [] { return true; });
  try {
    conn.execute(slow);
    FAIL() << "not aborted";
  } catch (const db::DatabaseError& e) {
    // The low byte is the primary result code; the mask drops any extended part.
    EXPECT_EQ(e.code() & 0xff, SQLITE_INTERRUPT);
  }
  conn.set_progress_handler(1000, []() -> bool { throw std::runtime_error("deadline"); });
  try {
    conn.execute(slow);
    FAIL() << "not aborted";
  } catch (const std::runtime_error& e) {
    // The handler's own message must arrive, not SQLite's interrupt error.
    EXPECT_STREQ(e.what(), "deadline");
  }
  // Removes the handler; the query after it shows the connection still works after two aborts.
  conn.set_progress_handler(0, {});
  EXPECT_EQ((*conn.query_one("SELECT 1"))[0], 1);
}

TEST(Connection, UsableFromAnotherThreadAndMovable) {
  auto conn = db::get_connection(":memory:");
  conn.execute("CREATE TABLE t(v INTEGER)");
  LedgerConnection moved = std::move(conn);
  EXPECT_FALSE(conn.is_open());
  std::thread worker([&moved] { moved.execute("INSERT INTO t(v) VALUES (1)"); });
  // Joined before the connection is used here again, so two threads never use it at once.
  worker.join();
  EXPECT_TRUE(moved.in_transaction());
  EXPECT_EQ(count(moved, "t"), 1);
  moved.close();
  EXPECT_THROW(moved.execute("SELECT 1"), db::DatabaseError);
}

TEST(Connection, WithImmediateTransactionCommitsOrRollsBack) {
  auto conn = db::get_connection(":memory:");
  conn.execute("CREATE TABLE t(v INTEGER)");
  conn.execute("INSERT INTO t(v) VALUES (1)");  // committed by the helper before its BEGIN
  EXPECT_THROW(db::with_immediate_transaction(conn,
                                              [&] {
                                                conn.execute("INSERT INTO t(v) VALUES (2)");
                                                throw std::runtime_error("boom");
                                              }),
               std::runtime_error);
  EXPECT_FALSE(conn.in_transaction());
  int n = db::with_immediate_transaction(conn, [&] {
    conn.execute("INSERT INTO t(v) VALUES (3)");
    return 7;
  });
  EXPECT_EQ(n, 7);
  EXPECT_FALSE(conn.in_transaction());
  // Rows 1 and 3 remain; row 2 went with the exception.
  EXPECT_EQ(count(conn, "t"), 2);
}

}  // namespace

TEST(Connection, SerialIsUniquePerOpenAndDataVersionSeesOnlyOtherCommits) {
  TempDir dir;
  const std::string path = dir.file("ledger.db");
  auto a = db::get_connection(path);
  auto b = db::get_connection(path);
  const std::uint64_t first = a.serial();
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, b.serial());
  a.close();
  // Zero stands for a connection that is not open, also after a move.
  EXPECT_EQ(a.serial(), 0u);
  a = db::get_connection(path);
  EXPECT_NE(a.serial(), first);  // a new open never reuses an earlier id
  LedgerConnection moved = std::move(a);
  EXPECT_EQ(a.serial(), 0u);
  EXPECT_NE(moved.serial(), 0u);

  moved.execute("CREATE TABLE t(v INTEGER)");
  // Read after the CREATE TABLE and compared only with later values from this same connection, as
  // SQLite's data version has no meaning across connections.
  const std::int64_t before = moved.data_version();
  moved.execute("INSERT INTO t(v) VALUES (1)");
  moved.commit();
  EXPECT_EQ(moved.data_version(), before);  // its own commit does not count
  b.execute("INSERT INTO t(v) VALUES (2)");
  b.commit();
  EXPECT_NE(moved.data_version(), before);
}

TEST(Connection, MemoryStatisticsAreOffOnceAConnectionOpened) {
  auto conn = db::get_connection(":memory:");
  conn.execute("CREATE TABLE t(v TEXT)");
  // The hex text is 20000 characters, so memory is certainly in use; zero can only mean that
  // SQLite is not counting.
  conn.execute("INSERT INTO t(v) VALUES (hex(randomblob(10000)))");
  EXPECT_EQ(sqlite3_memory_used(), 0);  // nothing counted, so no global lock taken to count it
}
