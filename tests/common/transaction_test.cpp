#include "ledger_backend/common/transaction.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using common::ScopeKind;

// A connection that only records what the scopes ask of it; `fail_at` makes that statement throw.
// Like the real one it refuses commit() inside a scope.
struct ScriptedConnection {
  std::vector<std::string> calls;
  std::string fail_at;
  bool open = false;
  bool manual = false;
  ScopeKind scope = ScopeKind::None;

  void record(const std::string& call) {
    calls.push_back(call + (manual ? " (manual)" : ""));
    if (call == fail_at) throw std::runtime_error(call + " failed");
  }
  void run_scope_statement(const common::ScopeKey&, std::string_view sql) {
    record(std::string(sql));
    open = sql.starts_with("BEGIN");
  }
  void commit() {
    if (scope != ScopeKind::None) throw common::TransactionScopeError("commit() inside an open transaction scope");
    if (!open) return;
    record("COMMIT");
    open = false;
  }
  bool in_transaction() const { return open; }
  bool manual_mode() const { return manual; }
  void set_manual_mode(bool m) { manual = m; }
  ScopeKind scope_kind() const { return scope; }
  void set_scope(const common::ScopeKey&, ScopeKind kind) { scope = kind; }
};

using Calls = std::vector<std::string>;

TEST(ImmediateTransaction, CommitsWhatWasOpenThenBeginsAndEndsEitherWay) {
  struct Row {
    const char* name;
    bool was_open;       // a transaction the connection had open before the scope
    bool body_throws;
    const char* fail_at;  // a statement of the connection that fails
    Calls calls;
    const char* error;    // what propagates, "" for nothing
  };
  const Row rows[] = {
      {"commits", false, false, "", {"BEGIN IMMEDIATE (manual)", "COMMIT (manual)"}, ""},
      {"commits the open one first", true, false, "",
       {"COMMIT", "BEGIN IMMEDIATE (manual)", "COMMIT (manual)"}, ""},
      {"rolls back on an exception", false, true, "", {"BEGIN IMMEDIATE (manual)", "ROLLBACK (manual)"}, "body"},
      {"a failed BEGIN leaves nothing open", false, false, "BEGIN IMMEDIATE", {"BEGIN IMMEDIATE (manual)"},
       "BEGIN IMMEDIATE failed"},
      {"a failed COMMIT rolls back", false, false, "COMMIT",
       {"BEGIN IMMEDIATE (manual)", "COMMIT (manual)", "ROLLBACK (manual)"}, "COMMIT failed"},
      {"a failed rollback keeps the body's error", false, true, "ROLLBACK",
       {"BEGIN IMMEDIATE (manual)", "ROLLBACK (manual)"}, "body"},
  };
  for (const Row& row : rows) {
    for (bool manual_before : {false, true}) {
      ScriptedConnection conn;
      conn.open = row.was_open;
      conn.manual = manual_before;
      conn.fail_at = row.fail_at;
      std::string error;
      testing::internal::CaptureStderr();
      try {
        common::with_immediate_transaction(conn, [&] {
          EXPECT_EQ(conn.scope, ScopeKind::Write);
          if (row.body_throws) throw std::runtime_error("body");
        });
      } catch (const std::exception& e) {
        error = e.what();
      }
      const std::string logged = testing::internal::GetCapturedStderr();
      Calls expected = row.calls;
      if (manual_before && row.was_open) expected[0] = "COMMIT (manual)";
      EXPECT_EQ(conn.calls, expected) << row.name;
      EXPECT_EQ(error, row.error) << row.name;
      EXPECT_EQ(conn.manual, manual_before) << row.name;
      EXPECT_EQ(conn.scope, ScopeKind::None) << row.name;
      const bool rollback_fails = row.fail_at == std::string_view("ROLLBACK");
      EXPECT_EQ(logged, rollback_fails ? "[ledger-db] rollback failed: ROLLBACK failed\n" : "") << row.name;
    }
  }
}

TEST(ImmediateTransaction, ReturnsTheBodysValueAndAnUncommittedScopeRollsBack) {
  ScriptedConnection conn;
  EXPECT_EQ(common::with_immediate_transaction(conn, [] { return 7; }), 7);
  EXPECT_EQ(conn.calls, (Calls{"BEGIN IMMEDIATE (manual)", "COMMIT (manual)"}));

  conn.calls.clear();
  {
    common::ImmediateTransaction transaction(conn);  // an early return leaves without commit()
  }
  EXPECT_EQ(conn.calls, (Calls{"BEGIN IMMEDIATE (manual)", "ROLLBACK (manual)"}));
  EXPECT_FALSE(conn.manual);
  EXPECT_EQ(conn.scope, ScopeKind::None);
}

TEST(ImmediateTransaction, NeverOpensInsideAnotherScope) {
  for (ScopeKind outer : {ScopeKind::Write, ScopeKind::ReadSnapshot}) {
    ScriptedConnection conn;
    conn.open = true;
    conn.scope = outer;
    try {
      common::ImmediateTransaction transaction(conn);
      ADD_FAILURE() << "a nested write scope opened";
    } catch (const common::TransactionScopeError& e) {
      EXPECT_STREQ(e.what(), "ImmediateTransaction inside an open transaction scope");
    }
    EXPECT_TRUE(conn.calls.empty());  // the outer transaction is untouched
    EXPECT_EQ(conn.scope, outer);
  }
}

TEST(ReadSnapshot, BeginsItsOwnOrTakesTheOpenTransaction) {
  struct Row {
    const char* name;
    bool was_open;
    ScopeKind outer;
    Calls calls;
    ScopeKind inside;  // the scope the connection reports while the snapshot lives
  };
  const Row rows[] = {
      {"its own", false, ScopeKind::None, {"BEGIN", "COMMIT"}, ScopeKind::ReadSnapshot},
      // A transaction a write opened implicitly is guarded like a write scope while the snapshot
      // lives, and committed by nobody but its owner afterwards.
      {"an implicit transaction", true, ScopeKind::None, {}, ScopeKind::Write},
      {"a write scope's", true, ScopeKind::Write, {}, ScopeKind::Write},
      {"an outer snapshot's", true, ScopeKind::ReadSnapshot, {}, ScopeKind::ReadSnapshot},
  };
  for (const Row& row : rows) {
    ScriptedConnection conn;
    conn.open = row.was_open;
    conn.scope = row.outer;
    {
      common::ReadSnapshot snapshot(conn);
      EXPECT_EQ(conn.scope, row.inside) << row.name;
      EXPECT_THROW(conn.commit(), common::TransactionScopeError) << row.name;
    }
    EXPECT_EQ(conn.calls, row.calls) << row.name;
    EXPECT_EQ(conn.scope, row.outer) << row.name;
    EXPECT_EQ(conn.open, row.was_open) << row.name;
  }
}

TEST(ReadSnapshot, AFailedEndRollsBackAndIsLogged) {
  ScriptedConnection conn;
  conn.fail_at = "COMMIT";
  testing::internal::CaptureStderr();
  { common::ReadSnapshot snapshot(conn); }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(conn.calls, (Calls{"BEGIN", "COMMIT", "ROLLBACK"}));
  EXPECT_FALSE(conn.open);
  EXPECT_EQ(conn.scope, ScopeKind::None);
}

}  // namespace
