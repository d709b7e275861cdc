// Typed rows: every storage class comes through as stored, and its JSON and text forms are those
// of the Json value LedgerConnection gives for the same column.

#include <gtest/gtest.h>

#include <string>

#include "ledger_backend/common/values.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/record_rows.h"

namespace {

using db::RecordField;
using db::StoredValue;

// Reads one table twice, through execute as Json and through RecordCursor as stored values, and
// compares the two row by row in rowid order.
TEST(RecordRows, ValuesKeepTheirStorageClassAndWriteLikeTheirJson) {
  auto conn = db::get_connection(":memory:");
  // Columns without a declared type keep whatever is stored in them.
  conn.execute("CREATE TABLE t (n, v)");
  // The list covers the edges of each storage class: the largest 64-bit integer, reals that
  // overflow to infinity (9e999), empty text beside an empty blob, and text holding a NUL and
  // other control characters.
  const char* values[] = {
      "NULL",        "0",     "-42",        "9223372036854775807", "0.0",   "-0.0",      "2.675",
      "1e-05",       "1e16",  "9e999",      "-9e999",              "''",    "'text'",    "' 12.5 '",
      "'中文 \"q\"'", "char(0, 10, 9, 127)", "x''",   "x'00ff41'", "'[\"cost_b\"]'"};
  // The literal is spliced into the SQL so that SQLite picks its storage class; bound as a
  // parameter it would be text. The bound copy in `n` names the case when a check fails.
  for (const char* v : values) conn.execute(std::string("INSERT INTO t (n, v) VALUES (?, ") + v + ")", {v});

  const db::Rows expected = conn.execute("SELECT n, v FROM t ORDER BY rowid");
  db::RecordCursor cursor(conn, "SELECT n, v FROM t ORDER BY rowid");
  std::size_t i = 0;
  while (cursor.next()) {
    // Guards the indexing below should the cursor give more rows than execute did; the count after
    // the loop catches the opposite.
    ASSERT_LT(i, expected.size());
    const std::string name = expected[i][0].get<std::string>();
    const common::Json& json = expected[i][1];
    const StoredValue& value = cursor.row().at(1);
    EXPECT_EQ(value.to_json(), json) << name;
    // 0 and 0.0 are equal as Json numbers, so the type is what tells the integer case from the
    // real one.
    EXPECT_EQ(value.to_json().type(), json.type()) << name;
    EXPECT_EQ(value.truthy(), common::is_truthy(json)) << name;
    EXPECT_EQ(db::text_form(value), common::text_form(json)) << name;
    EXPECT_EQ(db::text_form_blank_zero(value), common::text_form_blank_zero(json)) << name;
    std::string written;
    db::append_json_value(written, value);
    EXPECT_EQ(written, common::dump_json(json)) << name;
    ++i;
  }
  EXPECT_EQ(i, expected.size());
}

// One result row carries a near match, a NULL and a column without a field, and leaves out a field
// that exists.
TEST(RecordRows, FieldsResolveByExactColumnName) {
  auto conn = db::get_connection(":memory:");
  conn.execute("CREATE TABLE r (id INTEGER, extra TEXT, other REAL, cost_b REAL, note TEXT)");
  conn.execute("INSERT INTO r VALUES (7, 'x', 1.5, 2.5, NULL)");
  // SQLite treats the two spellings as one name in SQL but reports each as written. The near match
  // holds 1.5 and comes first, so a lookup that ignored case would return it in place of 2.5.
  db::RecordCursor cursor(conn, "SELECT id, extra, other AS Cost_B, cost_b, note FROM r WHERE id = ?", {7});
  ASSERT_TRUE(cursor.next());
  const db::RecordRow row = cursor.row();
  EXPECT_EQ(row[RecordField::Id].integer, 7);
  EXPECT_EQ(row[RecordField::CostB].real, 2.5);  // "Cost_B" is another column
  EXPECT_TRUE(row[RecordField::Note].is_null());
  // A field that was not selected reads as null, just like the selected but NULL note, so `has` is
  // what tells the two apart.
  EXPECT_FALSE(row.has(RecordField::Mode));
  EXPECT_TRUE(row[RecordField::Mode].is_null());
  // Column 1, `extra`, belongs to no RecordField and maps to -1.
  EXPECT_EQ(row.layout().field_at(1), -1);
  EXPECT_EQ(row.layout().name(2), "Cost_B");
  EXPECT_FALSE(cursor.next());
}

// The column readers give what SQLite converts to: NULL as 0 and "", numbers as their text, and
// each storage class as stored when asked first.
TEST(RecordRows, ColumnReadersConvertAsSQLiteDoes) {
  auto conn = db::get_connection(":memory:");
  conn.execute("CREATE TABLE c (v)");
  // Conversions follow SQLite: 2.5 is cut to 2, '34x' gives its leading digits 34, and the bytes
  // 0x41 0x42 read as the text "AB" but as the integer 0.
  const struct {
    const char* stored;
    StoredValue::Type type;
    std::int64_t as_integer;
    const char* as_text;
  } cases[] = {
      {"NULL", StoredValue::Type::Null, 0, ""},
      {"12", StoredValue::Type::Integer, 12, "12"},
      {"2.5", StoredValue::Type::Real, 2, "2.5"},
      {"'34x'", StoredValue::Type::Text, 34, "34x"},
      {"x'4142'", StoredValue::Type::Blob, 0, "AB"},
  };
  for (const auto& c : cases) conn.execute(std::string("INSERT INTO c (v) VALUES (") + c.stored + ")");
  // The value is selected twice so that the text conversion works on column 1 and leaves the
  // column used for the type and integer reads alone.
  db::RecordCursor cursor(conn, "SELECT v, v FROM c ORDER BY rowid");
  for (const auto& c : cases) {
    ASSERT_TRUE(cursor.next()) << c.stored;
    // The type is asked for before any conversion, because SQLite leaves a column's type undefined
    // once its value has been converted.
    EXPECT_EQ(cursor.type_at(0), c.type) << c.stored;
    EXPECT_EQ(cursor.int64_at(0), c.as_integer) << c.stored;
    EXPECT_EQ(cursor.text_at(1), c.as_text) << c.stored;
  }
  EXPECT_FALSE(cursor.next());
}

// Covers three failures, each raised by the constructor, before any call to next(): a statement
// that cannot be prepared, a placeholder without a value, and a connection that is closed.
TEST(RecordRows, ErrorsAreDatabaseErrors) {
  auto conn = db::get_connection(":memory:");
  EXPECT_THROW(db::RecordCursor(conn, "SELECT * FROM missing"), db::DatabaseError);
  EXPECT_THROW(db::RecordCursor(conn, "SELECT ?", {}), db::DatabaseError);
  conn.close();
  EXPECT_THROW(db::RecordCursor(conn, "SELECT 1"), db::DatabaseError);
}

}  // namespace
