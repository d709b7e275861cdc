// The transaction scopes on real ledger files: nothing inside a scope can end its transaction,
// a refused call leaves the ledger as it was, and a read snapshot sees one state of the ledger.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "db/db_test_util.h"
#include "ledger_backend/common/transaction.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/db/record_rows.h"
#include "ledger_backend/db/settings.h"

namespace {

using common::Json;
using common::TransactionScopeError;
using db::LedgerConnection;
using db_test::count;

using Scopes = db_test::LedgerFileTest;

TEST_F(Scopes, ACallThatWouldSplitAWriteScopeRaisesAndTheRollbackLeavesTheLedgerAsItWas) {
  struct Case {
    const char* name;
    // Runs in the middle of an open write scope, between writes that must be undone and one that
    // must not be reached.
    std::function<void(LedgerConnection&)> call;
    // The full message, which names the call or the statement's first keyword in upper case, so "
    // end transaction" is reported as END and comments before a keyword are passed over.
    const char* error;
  };
  const Case cases[] = {
      {"commit()", [](LedgerConnection& c) { c.commit(); }, "commit() inside an open transaction scope"},
      {"rollback()", [](LedgerConnection& c) { c.rollback(); }, "rollback() inside an open transaction scope"},
      {"execute_script()", [](LedgerConnection& c) { c.execute_script("SELECT 1;"); },
       "execute_script() inside an open transaction scope"},
      {"COMMIT", [](LedgerConnection& c) { c.execute("COMMIT"); }, "COMMIT inside an open transaction scope"},
      {"end transaction", [](LedgerConnection& c) { c.execute("  end transaction"); },
       "END inside an open transaction scope"},
      {"ROLLBACK behind a comment", [](LedgerConnection& c) { c.query_one("-- undo\n/* all */ rollback"); },
       "ROLLBACK inside an open transaction scope"},
      {"BEGIN", [](LedgerConnection& c) { c.execute("BEGIN"); }, "BEGIN inside an open transaction scope"},
      {"BEGIN IMMEDIATE", [](LedgerConnection& c) { c.execute("Begin Immediate"); },
       "BEGIN inside an open transaction scope"},
      {"BEGIN EXCLUSIVE per row", [](LedgerConnection& c) { c.execute_many("BEGIN EXCLUSIVE", {{}}); },
       "BEGIN inside an open transaction scope"},
      {"COMMIT per lookup",
       [](LedgerConnection& c) { c.query_each("COMMIT", {{}}, [](std::size_t, const db::Row*) { return true; }); },
       "COMMIT inside an open transaction scope"},
      {"COMMIT through a cursor", [](LedgerConnection& c) { db::RecordCursor cursor(c, "COMMIT"); },
       "COMMIT inside an open transaction scope"},
      {"a nested write scope", [](LedgerConnection& c) { db::ImmediateTransaction inner(c); },
       "ImmediateTransaction inside an open transaction scope"},
      // Callees that are their own write scope: a new default period commits at once.
      {"update_settings committing",
       [](LedgerConnection& c) { db::update_settings(c, {{"default_period", "第九期"}}); },
       "ImmediateTransaction inside an open transaction scope"},
      {"ensure_period committing",
       [](LedgerConnection& c) { db::ensure_period(c, "第九期", std::nullopt); },
       "ImmediateTransaction inside an open transaction scope"},
  };
  LedgerConnection conn = db::init_db(path_);
  conn.execute("INSERT INTO periods(name, sort_order) VALUES ('第一期', 10)");
  conn.commit();
  const std::string before = db_test::snapshot(conn);
  // A second connection sees committed data alone, so it shows whether a refused call let part of
  // the scope reach the file.
  LedgerConnection other = db::get_connection(path_);

  for (const Case& c : cases) {
    std::string error;
    try {
      // The exception leaves the callback, the scope rolls back, and the exception goes on to the
      // handler below.
      db::with_immediate_transaction(conn, [&] {
        conn.execute("INSERT INTO periods(name, sort_order) VALUES ('第二期', 20)");
        conn.execute("UPDATE app_settings SET value = '7.0000' WHERE key = 'usd_cny_rate'");
        c.call(conn);
        // Reached only if the call did not raise. The scope would then commit, leaving the error
        // text empty and the ledger changed, so the checks below would fail.
        conn.execute("DELETE FROM periods WHERE name = '第一期'");
      });
    } catch (const TransactionScopeError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_FALSE(conn.in_transaction()) << c.name;
    // The same connection serves the next case, so the scope has to be cleared along with its
    // transaction; otherwise one refusal would make the following cases fail too.
    EXPECT_EQ(conn.scope_kind(), common::ScopeKind::None) << c.name;
    // Compared through both connections: conn would show leftovers still pending, other would show
    // anything committed.
    EXPECT_EQ(db_test::snapshot(conn), before) << c.name;
    EXPECT_EQ(db_test::snapshot(other), before) << c.name;
  }

  // Outside a scope the same calls keep the connection's commit points.
  db::update_settings(conn, {{"default_period", "第九期"}, {"usd_cny_rate", 7}});
  // With no scope open, update_settings commits by itself, while the plain insert below needs the
  // explicit commit.
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(db_test::setting(other, "usd_cny_rate"), "7.0000");
  conn.execute("INSERT INTO periods(name, sort_order) VALUES ('第十期', 100)");
  conn.commit();
  // The first period from the setup, the ninth created as default period, and the tenth inserted
  // just above.
  EXPECT_EQ(count(other, "periods"), 3);
}

TEST_F(Scopes, AWriteScopeCommitsWhatItsCalleesLeaveInIt) {
  LedgerConnection conn = db::init_db(path_);
  LedgerConnection other = db::get_connection(path_);
  // The variants ending in _in_scope take the scope itself and leave the commit to it. Their
  // committing counterparts are refused here, as the test above shows.
  db::with_immediate_transaction(conn, [&](db::ImmediateTransaction& scope) {
    db::update_settings_in_scope(scope, {{"default_period", "第三期"}, {"usd_cny_rate", 8}});
    db::ensure_period_in_scope(scope, "第四期", 99);
    EXPECT_EQ(count(other, "periods"), 0);  // nothing is seen before the scope commits
  });
  // One period came from the new default_period and one from the direct call; both appear together
  // with the settings once the scope commits.
  EXPECT_EQ(count(other, "periods"), 2);
  EXPECT_EQ(db_test::setting(other, "default_period"), "第三期");
}

TEST_F(Scopes, AReadSnapshotSeesOneStateAndWritesNothing) {
  LedgerConnection conn = db::init_db(path_);
  LedgerConnection writer = db::get_connection(path_);
  {
    db::ReadSnapshot snapshot(conn);
    // SQLite settles what a read transaction sees at its first read at the latest, so counting
    // before the writer's insert pins the empty state.
    EXPECT_EQ(count(conn, "periods"), 0);
    writer.execute("INSERT INTO periods(name, sort_order) VALUES ('第一期', 10)");
    // SQLite lets a writer commit beside an open reader only in write-ahead logging mode. With a
    // rollback journal this commit would be held up by the snapshot.
    writer.commit();
    EXPECT_EQ(count(conn, "periods"), 0);  // the other connection's commit is not seen yet
    // A cursor is a separate way of reading and has to see the same state as the count.
    db::RecordCursor cursor(conn, "SELECT COUNT(*) FROM periods");
    ASSERT_TRUE(cursor.next());
    EXPECT_EQ(cursor.int64_at(0), 0);

    // The guard has to recognise a write in spite of leading spaces, lower case, or a WITH clause
    // that puts the verb later in the text.
    for (const char* write : {"INSERT INTO periods(name, sort_order) VALUES ('x', 1)",
                              "  delete from periods", "WITH z AS (SELECT 1) UPDATE periods SET sort_order = 2"}) {
      try {
        conn.execute(write);
        ADD_FAILURE() << "ran " << write;
      } catch (const TransactionScopeError& e) {
        // Only the ending is compared, since the beginning varies with the statement refused.
        EXPECT_TRUE(std::string(e.what()).ends_with(" inside a read snapshot")) << e.what();
      }
    }
    EXPECT_THROW(conn.commit(), TransactionScopeError);
    EXPECT_THROW({ db::ImmediateTransaction inner(conn); }, TransactionScopeError);
    {
      db::ReadSnapshot inner(conn);  // takes the outer snapshot
      EXPECT_EQ(count(conn, "periods"), 0);
    }
    // Closing the inner snapshot must neither end the outer one nor lift its guard.
    EXPECT_EQ(conn.scope_kind(), common::ScopeKind::ReadSnapshot);
  }
  EXPECT_FALSE(conn.in_transaction());
  // The snapshot's end also ends its transaction, so this count reads the current state and finds
  // the writer's row.
  EXPECT_EQ(count(conn, "periods"), 1);
}

TEST_F(Scopes, AReadSnapshotInsideAWriteTakesItsTransaction) {
  LedgerConnection conn = db::init_db(path_);
  db::with_immediate_transaction(conn, [&] {
    conn.execute("INSERT INTO periods(name, sort_order) VALUES ('第一期', 10)");
    {
      db::ReadSnapshot snapshot(conn);
      // A snapshot of the last committed state would give 0 here.
      EXPECT_EQ(count(conn, "periods"), 1);  // the scope's own work
    }
    EXPECT_TRUE(conn.in_transaction());
    // The inner snapshot hands the scope back as Write, so commit() outside the scope's control is
    // still refused.
    EXPECT_EQ(conn.scope_kind(), common::ScopeKind::Write);
    EXPECT_THROW(conn.commit(), TransactionScopeError);
  });

  // A transaction a write opened implicitly is taken, guarded while the snapshot lives, and left
  // to its owner to commit.
  conn.execute("INSERT INTO periods(name, sort_order) VALUES ('第二期', 20)");
  {
    db::ReadSnapshot snapshot(conn);
    EXPECT_THROW(conn.commit(), TransactionScopeError);
    // The row committed by the scope above plus the pending one: the snapshot reads inside the
    // open transaction.
    EXPECT_EQ(count(conn, "periods"), 2);
  }
  EXPECT_TRUE(conn.in_transaction());
  // The same call that was refused a moment ago is accepted once the snapshot is gone.
  conn.commit();
  LedgerConnection other = db::get_connection(path_);
  EXPECT_EQ(count(other, "periods"), 2);
}

}  // namespace
