/*
 * Walks a statement's rows with each value in its SQLite storage class, without building a JSON
 * object per row. A cursor prepares, checks and binds the statement and resolves its column names
 * once; next() then steps, and row() decodes the current row on demand into slots that are reused
 * for every row. A RecordRow only points at the cursor's layout and slots, so it must not outlive
 * the cursor and shows other data after a step. The free functions turn single values into text or
 * JSON text, going through a JSON value only for blobs.
 */
#include "ledger_backend/db/record_rows.h"

#include <sqlite3.h>

#include <charconv>
#include <limits>

#include "ledger_backend/common/values.h"

namespace db {

namespace {

// Indexed by the enumerator's value, so the order must be that of RecordField: CostB is 5 and
// kFieldNames[5] is "cost_b". Inserting a field means changing the enum, this list and
// RECORD_FIELD_COUNT together.
constexpr std::array<std::string_view, RECORD_FIELD_COUNT> kFieldNames = {
    "id",          "period_name",   "recipe_name",   "mode",           "self_ratio",
    "cost_b",      "value_c",       "output_name_d", "output_value_e", "output_sold_f",
    "fee_rate",    "fee_mode",      "furnace_fee_g", "extra_adjust",   "manual_settlement_override",
    "sale_status", "cd_label",      "note",          "source",         "excel_row_num",
    "is_excel_orphan", "user_locked_fields", "occurred_at", "created_at"};

// Gives the lookups something to return by reference when the statement lacks the column.
const StoredValue kNullValue;

// Must follow the failed call directly, since a later call on the connection replaces its message
// and code.
[[noreturn]] void raise(sqlite3* db) { throw DatabaseError(sqlite3_errmsg(db), sqlite3_extended_errcode(db)); }

}  // namespace

// Text counts by length alone, so "0" is true while integer 0 is false. NaN differs from 0.0 and
// is therefore true.
bool StoredValue::truthy() const {
  switch (type) {
    case Type::Null:
      return false;
    case Type::Integer:
      return integer != 0;
    case Type::Real:
      return real != 0.0;
    case Type::Text:
    case Type::Blob:
      return !bytes.empty();
  }
  return false;
}

// Text and blob bytes are copied, so the result stays valid after the cursor steps on.
common::Json StoredValue::to_json() const {
  switch (type) {
    case Type::Null:
      return nullptr;
    case Type::Integer:
      return integer;
    case Type::Real:
      return real;
    case Type::Text:
      return std::string(bytes);
    case Type::Blob:
      return common::Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  return nullptr;
}

void append_json_value(std::string& out, const StoredValue& value) {
  switch (value.type) {
    case StoredValue::Type::Null:
      out += "null";
      return;
    case StoredValue::Type::Integer: {
      // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
      // out of room. to_chars writes no terminator; the returned end pointer gives the length.
      char buf[24];
      out.append(buf, std::to_chars(buf, buf + sizeof buf, value.integer).ptr);
      return;
    }
    case StoredValue::Type::Real:
      common::append_json_float(out, value.real);
      return;
    case StoredValue::Type::Text:
      common::append_json_string(out, value.bytes);
      return;
    case StoredValue::Type::Blob:
      out += common::dump_json(value.to_json());  // rare: no stored field is meant to hold one
      return;
  }
}

std::string text_form(const StoredValue& value) {
  switch (value.type) {
    case StoredValue::Type::Null:
      return {};
    case StoredValue::Type::Integer:
      return std::to_string(value.integer);
    case StoredValue::Type::Real:
      return common::format_float(value.real);
    case StoredValue::Type::Text:
      return std::string(value.bytes);
    case StoredValue::Type::Blob:
      return common::text_form(value.to_json());
  }
  return {};
}

bool is_numeric_zero(const StoredValue& value) {
  return (value.type == StoredValue::Type::Integer && value.integer == 0) ||
         (value.type == StoredValue::Type::Real && value.real == 0.0);
}

// Differs from text_if_set only for an empty blob, which gets its list form here and the empty
// text there. A text "0" stays "0" in both.
std::string text_form_blank_zero(const StoredValue& value) {
  return is_numeric_zero(value) ? std::string() : text_form(value);
}

std::string text_if_set(const StoredValue& value) { return value.truthy() ? text_form(value) : std::string(); }

std::string_view record_field_name(RecordField field) { return kFieldNames[static_cast<std::size_t>(field)]; }

// names_ is declared before fields_ and so is filled first, which lets fields_ take its size. For
// the columns id, cost_b, id the result is Id at 0, CostB at 1 and fields_ {0, 5, -1}: a repeated
// name is reachable only by its index.
RecordLayout::RecordLayout(std::vector<std::string> names) : names_(std::move(names)), fields_(names_.size(), -1) {
  positions_.fill(-1);
  for (std::size_t column = 0; column < names_.size(); ++column) {
    for (std::size_t f = 0; f < RECORD_FIELD_COUNT; ++f) {
      if (names_[column] == kFieldNames[f]) {
        if (positions_[f] < 0) {
          positions_[f] = static_cast<int>(column);
          fields_[column] = static_cast<int>(f);
        }
        break;
      }
    }
  }
}

int RecordLayout::find(std::string_view name) const {
  for (std::size_t column = 0; column < names_.size(); ++column) {
    if (names_[column] == name) return static_cast<int>(column);
  }
  return -1;
}

// Only negative positions are caught; any other must come from this row's own layout.
const StoredValue& RecordRow::at_or_null(int column) const {
  return column < 0 ? kNullValue : values_[static_cast<std::size_t>(column)];
}

const StoredValue& RecordRow::operator[](RecordField field) const {
  const int position = layout_->position(field);
  return position < 0 ? kNullValue : values_[position];
}

RecordCursor::RecordCursor(LedgerConnection& conn, std::string_view sql, const Params& params) : db_(conn.handle()) {
  if (db_ == nullptr) throw DatabaseError("Cannot operate on a closed database.", SQLITE_MISUSE);
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw DatabaseError("statement too long", SQLITE_TOOBIG);
  }
  // With no tail pointer asked for, only the first statement in `sql` is compiled and text after
  // it is ignored.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    raise(db_);
  }
  // Blank or comment-only SQL prepares without an error but yields no statement.
  if (stmt_ == nullptr) throw DatabaseError("no statement to run", SQLITE_MISUSE);
  // A constructor that throws gets no destructor call, so the statement is finalized here. The
  // guard comes before the first step, so a refused statement never runs.
  try {
    conn._guard_statement(sql, stmt_);
    _bind_params(db_, stmt_, params);
  } catch (...) {
    sqlite3_finalize(stmt_);
    throw;
  }
  const int count = sqlite3_column_count(stmt_);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    names.emplace_back(name != nullptr ? name : "");
  }
  layout_ = std::make_unique<RecordLayout>(std::move(names));
  // Sized once and never resized, so the pointer held by a RecordRow stays good while the cursor
  // lives.
  values_.resize(static_cast<std::size_t>(count));
}

RecordCursor::~RecordCursor() { sqlite3_finalize(stmt_); }

bool RecordCursor::next() {
  const int rc = sqlite3_step(stmt_);
  // Cleared whatever the outcome, because any step invalidates the text and blob pointers of the
  // row before. Do not call next() again after it returned false: SQLite would run the statement
  // anew.
  decoded_ = false;
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) raise(db_);
  return true;
}

namespace {

StoredValue::Type stored_type(int sqlite_type) {
  switch (sqlite_type) {
    case SQLITE_INTEGER:
      return StoredValue::Type::Integer;
    case SQLITE_FLOAT:
      return StoredValue::Type::Real;
    case SQLITE_TEXT:
      return StoredValue::Type::Text;
    case SQLITE_BLOB:
      return StoredValue::Type::Blob;
    default:
      return StoredValue::Type::Null;
  }
}

}  // namespace

RecordRow RecordCursor::row() const {
  if (!decoded_) {
    const int count = static_cast<int>(values_.size());
    for (int i = 0; i < count; ++i) {
      StoredValue& v = values_[static_cast<std::size_t>(i)];
      // The class is asked before any value is read, as a conversion would make it undefined. Only
      // the member matching `type` is meaningful afterwards; the others may still hold an earlier
      // row's data.
      v.type = stored_type(sqlite3_column_type(stmt_, i));
      switch (v.type) {
        case StoredValue::Type::Integer:
          v.integer = sqlite3_column_int64(stmt_, i);
          break;
        case StoredValue::Type::Real:
          v.real = sqlite3_column_double(stmt_, i);
          break;
        case StoredValue::Type::Text: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
          // Asked after the text, so it is the size of the UTF-8 form; taking the length from here
          // also keeps embedded NUL characters.
          const int size = sqlite3_column_bytes(stmt_, i);
          v.bytes = text != nullptr ? std::string_view(text, static_cast<std::size_t>(size)) : std::string_view();
          break;
        }
        case StoredValue::Type::Blob: {
          // SQLite gives a null pointer for a blob of length zero, which becomes an empty view
          // that is still typed Blob.
          const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
          const int size = sqlite3_column_bytes(stmt_, i);
          v.bytes = data != nullptr ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
          break;
        }
        case StoredValue::Type::Null:
          v.bytes = {};
          break;
      }
    }
    decoded_ = true;
  }
  return RecordRow(*layout_, values_.data());
}

std::int64_t RecordCursor::int64_at(int column) const { return sqlite3_column_int64(stmt_, column); }

// Bypasses the decoded slots. An integer 42 reads as "42", and that conversion is why type_at has
// to be asked first.
std::string_view RecordCursor::text_at(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

StoredValue::Type RecordCursor::type_at(int column) const { return stored_type(sqlite3_column_type(stmt_, column)); }

}  // namespace db
