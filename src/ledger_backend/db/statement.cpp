/*
 * Wraps one SQLite statement through its whole life: the constructor prepares it, the bind calls
 * fill its parameters, step walks its rows and the destructor finalizes it. The connection is
 * consulted for the scope guard and the implicit transaction on the first step of a run, with
 * running_ remembering that this has happened. A caller binds, steps and reads columns, then
 * resets before the next run; run() does the stepping and the reset together.
 */
#include "ledger_backend/db/statement.h"

#include <sqlite3.h>

#include <limits>

namespace db {

PreparedStatement::PreparedStatement(LedgerConnection& conn, std::string_view sql) : conn_(&conn), sql_(sql) {
  conn.require_open();
  // The length is held to the int range, in which SQLite counts statement bytes, before anything
  // is prepared.
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw DatabaseError("statement too long", SQLITE_TOOBIG);
  }
  // A refused tail leaves the first statement prepared: the destructor does not run for a
  // constructor that throws, so it is finalized here.
  try {
    conn.prepare_single(sql_, &stmt_);
  } catch (...) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw;
  }
  // Empty or comment-only text prepares without an error yet yields no statement; it is refused
  // here so that later calls can rely on stmt_.
  if (stmt_ == nullptr) throw DatabaseError("no statement to run", SQLITE_MISUSE);
}

PreparedStatement::~PreparedStatement() { sqlite3_finalize(stmt_); }

PreparedStatement::PreparedStatement(PreparedStatement&& other) noexcept
    : conn_(other.conn_), sql_(std::move(other.sql_)), stmt_(other.stmt_), running_(other.running_) {
  // Ownership moves with the pointer: the source's destructor then finalizes null, which SQLite
  // ignores.
  other.stmt_ = nullptr;
}

void PreparedStatement::check(int rc) const {
  if (rc != SQLITE_OK) conn_->raise_error(rc);
}

void PreparedStatement::reset() {
  sqlite3_reset(stmt_);
  running_ = false;
}

void PreparedStatement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

void PreparedStatement::bind_null(int position) { check(sqlite3_bind_null(stmt_, position)); }

void PreparedStatement::bind_int64(int position, std::int64_t value) {
  check(sqlite3_bind_int64(stmt_, position, value));
}

void PreparedStatement::bind_double(int position, double value) {
  check(sqlite3_bind_double(stmt_, position, value));
}

void PreparedStatement::bind_text(int position, std::string_view value) {
  check(sqlite3_bind_text64(stmt_, position, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
}

void PreparedStatement::bind(const Params& params) { _bind_params(conn_->handle(), stmt_, params); }

bool PreparedStatement::step() {
  // If the guard or the implicit begin throws, running_ is still false, so the next step goes
  // through both again. After the last row it stays true until reset.
  if (!running_) {
    // The scope may have changed since the last run: the guard judges every run afresh.
    conn_->_guard_statement(sql_, stmt_);
    conn_->begin_implicitly_if_needed(sql_);
    running_ = true;
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Reset before raising, so that a failed run leaves no half-run statement open on the connection.
  sqlite3_reset(stmt_);
  running_ = false;
  conn_->raise_error(rc);
}

void PreparedStatement::run() {
  while (step()) {
  }
  reset();
}

int PreparedStatement::column_count() const { return sqlite3_column_count(stmt_); }

StoredValue::Type PreparedStatement::type_at(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return StoredValue::Type::Integer;
    case SQLITE_FLOAT: return StoredValue::Type::Real;
    case SQLITE_TEXT: return StoredValue::Type::Text;
    case SQLITE_BLOB: return StoredValue::Type::Blob;
    default: return StoredValue::Type::Null;
  }
}

StoredValue PreparedStatement::column(int column) const {
  StoredValue v;
  // The type is read before the value because SQLite leaves it undefined once a column access has
  // converted the value.
  v.type = type_at(column);
  switch (v.type) {
    case StoredValue::Type::Integer:
      v.integer = sqlite3_column_int64(stmt_, column);
      break;
    case StoredValue::Type::Real:
      v.real = sqlite3_column_double(stmt_, column);
      break;
    case StoredValue::Type::Text: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
      // The length is asked for after the text, so it counts the bytes of the UTF-8 form just
      // fetched; embedded zero bytes are kept.
      if (text != nullptr) v.bytes = std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
      break;
    }
    case StoredValue::Type::Blob: {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
      // A zero-length blob comes back as a null pointer: bytes stays an empty view while the type
      // still says Blob.
      if (data != nullptr) v.bytes = std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
      break;
    }
    case StoredValue::Type::Null:
      break;
  }
  return v;
}

}  // namespace db
