// PreparedStatement: typed binding and reading round-trip every storage class, and every run obeys
// the connection's rules (scope guard, implicit transaction, errors) as its own statements do.
#include <gtest/gtest.h>

#include <string>

#include "db/db_test_util.h"
#include "ledger_backend/common/transaction.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/db/statement.h"

namespace {

using common::TransactionScopeError;
using db::LedgerConnection;
using db::PreparedStatement;
using db::StoredValue;

using Statements = db_test::LedgerFileTest;

std::int64_t count(LedgerConnection& conn) {
  // Dereferenced unchecked because COUNT(*) returns one row even for an empty table.
  return (*conn.query_one("SELECT COUNT(*) FROM t"))[0].get<std::int64_t>();
}

LedgerConnection table_conn(const std::string& path) {
  LedgerConnection conn = db::get_connection(path);
  // v has no declared type, so SQLite keeps each value in the storage class it was bound with. A
  // typed column could convert it and spoil the round trip.
  conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
  return conn;
}

TEST_F(Statements, TypedBindingAndReadingKeepEveryStorageClass) {
  LedgerConnection conn = table_conn(path_);
  PreparedStatement insert(conn, "INSERT INTO t (id, v) VALUES (?, ?)");
  const std::string text = "红线 | \0x";  // bound without a copy, read back with its length
  insert.bind_int64(1, 1);
  insert.bind_null(2);
  insert.run();
  insert.bind_int64(1, 2);
  insert.bind_int64(2, -7);
  insert.run();
  insert.bind_int64(1, 3);
  insert.bind_double(2, 0.25);
  insert.run();
  insert.bind_int64(1, 4);
  insert.bind_text(2, text);
  insert.run();
  // bind() fills the parameters from a list in order, and the number of values has to match. The
  // blob ends in a zero byte to show that its length is kept.
  insert.bind({5, common::Json::binary({1, 2, 0})});
  insert.run();
  conn.commit();

  PreparedStatement select(conn, "SELECT v, typeof(v) FROM t WHERE id = ?");
  struct Case {
    std::int64_t id;
    StoredValue::Type type;
    // What SQLite's own typeof() reports, as a check that does not depend on the wrapper's type
    // mapping.
    const char* sqlite_type;
  };
  for (const Case& c : {Case{1, StoredValue::Type::Null, "null"}, Case{2, StoredValue::Type::Integer, "integer"},
                        Case{3, StoredValue::Type::Real, "real"}, Case{4, StoredValue::Type::Text, "text"},
                        Case{5, StoredValue::Type::Blob, "blob"}}) {
    SCOPED_TRACE(c.id);
    // SQLite refuses new bindings on a statement that has been stepped and not reset. The inserts
    // above need no such call between run() and the next binding.
    select.reset();
    select.bind_int64(1, c.id);
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.type_at(0), c.type);
    EXPECT_EQ(select.column(0).type, c.type);
    EXPECT_EQ(select.column(1).bytes, c.sqlite_type);
    EXPECT_FALSE(select.step());
  }
  select.reset();
  select.bind_int64(1, 2);
  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.column(0).integer, -7);
  select.reset();
  select.bind_int64(1, 3);
  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.column(0).real, 0.25);
  select.reset();
  select.bind_int64(1, 4);
  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.column(0).bytes, text);
  select.reset();
  select.bind_int64(1, 5);
  ASSERT_TRUE(select.step());
  // The explicit length keeps the final zero byte, which a plain C string would lose.
  EXPECT_EQ(select.column(0).bytes, std::string("\x01\x02\x00", 3));
}

TEST_F(Statements, AWriteOpensTheConnectionsImplicitTransactionAndAReadDoesNot) {
  LedgerConnection conn = table_conn(path_);
  PreparedStatement read(conn, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(read.step());
  // Ends the read, so that the check below finds nothing left open by it.
  read.reset();
  EXPECT_FALSE(conn.in_transaction());

  // Leading spaces and lower case must not hide that this is a write.
  PreparedStatement insert(conn, "  insert INTO t (v) VALUES (1)");
  insert.run();
  EXPECT_TRUE(conn.in_transaction());
  conn.rollback();
  // The rollback removes the row, which proves that the insert ran inside the implicit transaction
  // and was not committed by itself.
  EXPECT_EQ(count(conn), 0);

  conn.set_manual_mode(true);
  // The statement was prepared before manual mode was set, so the mode is looked up at each run.
  insert.run();  // no transaction: SQLite commits the statement on its own
  EXPECT_FALSE(conn.in_transaction());
  conn.set_manual_mode(false);
  EXPECT_EQ(count(conn), 1);
}

TEST_F(Statements, EveryRunGoesThroughTheScopeGuardOfTheScopeOpenThen) {
  LedgerConnection conn = table_conn(path_);
  // Prepared outside any scope, run inside a read snapshot: the write is refused before it runs.
  PreparedStatement insert(conn, "INSERT INTO t (v) VALUES (1)");
  {
    db::ReadSnapshot snapshot(conn);
    try {
      insert.run();
      FAIL() << "a write ran inside a read snapshot";
    } catch (const TransactionScopeError& e) {
      // The message names the statement's verb and the kind of scope that refused it.
      EXPECT_STREQ(e.what(), "INSERT inside a read snapshot");
    }
  }
  EXPECT_EQ(count(conn), 0);
  // The same statement runs once the snapshot is gone, and inside a write scope.
  {
    db::ImmediateTransaction transaction(conn);
    insert.run();
    // Preparing a COMMIT inside the scope is allowed; the guard acts when it is run.
    PreparedStatement commit(conn, "COMMIT");
    EXPECT_THROW(commit.run(), TransactionScopeError);
    // The refused COMMIT has not ended the transaction, so the scope can still commit the insert.
    EXPECT_TRUE(conn.in_transaction());
    transaction.commit();
  }
  EXPECT_EQ(count(conn), 1);
}

TEST_F(Statements, FailuresRaiseDatabaseErrorsAndLeaveTheStatementUsable) {
  LedgerConnection conn = table_conn(path_);
  // A prepared statement holds exactly one SQL statement; a second one is an error rather than
  // being ignored.
  EXPECT_THROW(PreparedStatement(conn, "SELECT 1; SELECT 2"), db::DatabaseError);
  EXPECT_THROW(PreparedStatement(conn, "SELECT * FROM missing"), db::DatabaseError);
  PreparedStatement insert(conn, "INSERT INTO t (id, v) VALUES (?, 0)");
  insert.bind_int64(1, 1);
  insert.run();
  try {
    // Nothing is bound again: bindings outlive a run, so this inserts id 1 a second time.
    insert.run();  // the same id again
    FAIL() << "a duplicate key was written";
  } catch (const db::DatabaseError& e) {
    EXPECT_TRUE(e.is_constraint());
  }
  EXPECT_THROW(insert.bind({1, 2}), db::DatabaseError);  // two values for one parameter
  // Neither the constraint failure nor the wrong number of values spoils the statement or the open
  // transaction. The row with id 1 is still pending, and with id 2 the commit leaves two rows.
  insert.bind_int64(1, 2);
  insert.run();
  conn.commit();
  EXPECT_EQ(count(conn), 2);
}

}  // namespace
