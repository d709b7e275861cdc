#include "ledger_backend/common/transaction.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A connection that only records what the scope asks of it; `fail_at` makes that call throw.
struct ScriptedConnection {
  std::vector<std::string> calls;
  std::string fail_at;
  bool open = false;
  bool manual = false;

  void record(const std::string& call) {
    calls.push_back(call + (manual ? " (manual)" : ""));
    if (call == fail_at) throw std::runtime_error(call + " failed");
  }
  void execute(std::string_view sql) {
    record(std::string(sql));
    open = true;
  }
  void commit() {
    if (!open) return;
    record("COMMIT");
    open = false;
  }
  void rollback() {
    if (!open) return;
    record("ROLLBACK");
    open = false;
  }
  bool manual_mode() const { return manual; }
  void set_manual_mode(bool m) { manual = m; }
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
}

}  // namespace
