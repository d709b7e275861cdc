#pragma once
// Typed rows of the ledger's record table, for the read paths that walk every record.
//
// A row holds one slot per column of its statement, each with the value exactly as SQLite stores
// it: its storage class and value. Nothing is converted on the way in, so a text in a REAL column,
// a blob or an integer in a TEXT column reach the caller unchanged; the readers above decide what
// such a value means. Named access goes through RecordField, resolved to column positions once
// per statement instead of once per row.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"

struct sqlite3_stmt;

namespace db {

// One stored value: its SQLite storage class and its value. Text and blob bytes are viewed, not
// owned: a value read through a RecordCursor is valid until the cursor steps on.
struct StoredValue {
  enum class Type : std::uint8_t { Null, Integer, Real, Text, Blob };

  Type type = Type::Null;
  std::int64_t integer = 0;  // Integer
  double real = 0.0;         // Real
  std::string_view bytes;    // Text (as stored, normally UTF-8) or Blob

  bool is_null() const { return type == Type::Null; }
  bool is_text() const { return type == Type::Text; }
  // What common::is_null_or_empty_text says of to_json(): null or the empty text.
  bool is_null_or_empty_text() const { return is_null() || (is_text() && bytes.empty()); }
  // Truth in the ledger's usual sense: what common::is_truthy says of to_json().
  bool truthy() const;
  // The value as LedgerConnection returns it: null, integer, float, text or binary.
  common::Json to_json() const;
};

// Appends the JSON text dump_json writes for value.to_json(): null, digits, the float form (null
// when not finite), the escaped text, a blob as the list of its byte values.
void append_json_value(std::string& out, const StoredValue& value);

// The text form common::text_form gives value.to_json(): a text as it is, null as "", an integer's
// digits, a float in the float form (inf, nan included), a blob as its JSON list.
std::string text_form(const StoredValue& value);
// True for an integer or float zero (-0.0 included).
bool is_numeric_zero(const StoredValue& value);
// The text form with numeric zero read as "" too: what common::text_form_blank_zero gives
// value.to_json(), for the columns where a stored zero means "not set".
std::string text_form_blank_zero(const StoredValue& value);

// The text form of a value that counts as set (truthy()), else the empty text: what
// common::text_if_set gives value.to_json().
std::string text_if_set(const StoredValue& value);

// The columns of furnace_records that the read paths address by name.
enum class RecordField : std::uint8_t {
  Id,
  PeriodName,
  RecipeName,
  Mode,
  SelfRatio,
  CostB,
  ValueC,
  OutputNameD,
  OutputValueE,
  OutputSoldF,
  FeeRate,
  FeeMode,
  FurnaceFeeG,
  ExtraAdjust,
  ManualSettlementOverride,
  SaleStatus,
  CdLabel,
  Note,
  Source,
  ExcelRowNum,
  IsExcelOrphan,
  UserLockedFields,
  OccurredAt,
  CreatedAt,
};
inline constexpr std::size_t RECORD_FIELD_COUNT = 24;

// The column name of a field ("cost_b").
std::string_view record_field_name(RecordField field);

// The columns of one statement: their names in result order and, for each RecordField, the
// position of the first column of exactly that name (-1 when the statement has none).
class RecordLayout {
 public:
  explicit RecordLayout(std::vector<std::string> names);
  std::size_t size() const { return names_.size(); }
  const std::string& name(std::size_t column) const { return names_[column]; }
  int position(RecordField field) const { return positions_[static_cast<std::size_t>(field)]; }
  // The field a column stands for, or -1 for a column no reader addresses by name.
  int field_at(std::size_t column) const { return fields_[column]; }
  // The position of the first column named exactly `name`, as a row object's key finds it; -1
  // when there is none. For columns that are no RecordField; found once, not per row.
  int find(std::string_view name) const;

 private:
  std::vector<std::string> names_;
  std::array<int, RECORD_FIELD_COUNT> positions_;
  std::vector<int> fields_;
};

// A view of one row: its values in column order and their names through the layout.
class RecordRow {
 public:
  RecordRow(const RecordLayout& layout, const StoredValue* values) : layout_(&layout), values_(values) {}

  std::size_t size() const { return layout_->size(); }
  const StoredValue& at(std::size_t column) const { return values_[column]; }
  // The field's value; a null value when the statement has no such column.
  const StoredValue& operator[](RecordField field) const;
  bool has(RecordField field) const { return layout_->position(field) >= 0; }
  // The value at `column` (a position RecordLayout::find gave); a null value for -1.
  const StoredValue& at_or_null(int column) const;
  const RecordLayout& layout() const { return *layout_; }

 private:
  const RecordLayout* layout_;
  const StoredValue* values_;
};

// The one fast cursor over a read-only statement of a connection, for the read paths whose row
// counts make a row object per row too dear: it hands out each row typed (row()) or column by
// column straight off the statement (int64_at, text_at, type_at). Parameters may be null,
// integers, floats or texts. The statement opens no transaction of its own, so a caller that
// wants several reads to see one snapshot wraps them in a ReadSnapshot; inside a scope a
// statement the scope refuses raises common::TransactionScopeError. Errors raise DatabaseError.
// Used by one thread at a time, like the connection.
class RecordCursor {
 public:
  RecordCursor(LedgerConnection& conn, std::string_view sql, const Params& params = {});
  ~RecordCursor();
  RecordCursor(const RecordCursor&) = delete;
  RecordCursor& operator=(const RecordCursor&) = delete;

  // Advances to the next row; false after the last one.
  bool next();
  // The current row; its text and blob views stay valid until next() is called again. A row read
  // through the column readers below is not read through row() too.
  RecordRow row() const;
  const RecordLayout& layout() const { return *layout_; }

  // Column values of the current row as SQLite converts them: NULL reads as 0 and as "", and a
  // value read as text may be converted in place, so its storage class is asked first.
  std::int64_t int64_at(int column) const;
  std::string_view text_at(int column) const;  // valid until the next step
  StoredValue::Type type_at(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::unique_ptr<RecordLayout> layout_;
  // The typed values of the current row, read on the first row() of a step.
  mutable std::vector<StoredValue> values_;
  mutable bool decoded_ = false;
};

}  // namespace db
