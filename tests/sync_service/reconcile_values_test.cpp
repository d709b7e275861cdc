// The reconcile's whole-number reader: a stored value and its map form read alike, and a float
// that is no 64-bit number (huge, infinite, NaN) reads as no id instead of an undefined cast.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/record_rows.h"
#include "ledger_backend/sync_service/reconcile/link_undo.h"

namespace {

using sync_service::reconcile_detail::int_or_zero;

TEST(ReconcileValues, WholeNumbersReadAlikeStoredAndAsMaps) {
  auto conn = db::get_connection(":memory:");
  conn.execute("CREATE TABLE t (v)");
  const struct {
    const char* sql;
    std::int64_t expected;
  } cases[] = {
      {"NULL", 0},       {"42", 42},         {"-7", -7},        {"7.9", 7},          {"-7.9", -7},
      {"'12'", 12},      {"' 12 '", 12},     {"'abc'", 0},      {"''", 0},           {"'7.5'", 0},
      {"1e300", 0},      {"-1e300", 0},      {"9e999", 0},      {"x'3132'", 0},
  };
  for (const auto& c : cases) conn.execute(std::string("INSERT INTO t (v) VALUES (") + c.sql + ")");
  db::RecordCursor cursor(conn, "SELECT v FROM t ORDER BY rowid");
  for (const auto& c : cases) {
    ASSERT_TRUE(cursor.next());
    const db::StoredValue& value = cursor.row().at(0);
    EXPECT_EQ(int_or_zero(value), c.expected) << c.sql;
    EXPECT_EQ(int_or_zero(value.to_json()), c.expected) << c.sql;
  }
  EXPECT_EQ(int_or_zero(common::Json(std::numeric_limits<double>::quiet_NaN())), 0);
}

}  // namespace
