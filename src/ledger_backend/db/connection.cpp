/*
 * Wraps one SQLite connection so that SQL text goes in and typed values, rows or exceptions come
 * out. The calls that run caller SQL share one path: prepare a single statement, pass it to the
 * guard, bind the parameters, open a transaction if the text changes data, then step. The open
 * handle, the scope kind and the manual-mode flag decide what a call may do, and SQLite failures
 * on that path are turned into exceptions in raise_error. get_connection builds on this for the
 * ledger file: it drops stale pooled readers, opens the file, and sets foreign keys, WAL mode and
 * file permissions, in that order.
 */
#include "ledger_backend/db/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "ledger_backend/common/ascii.h"
#include "ledger_backend/config/paths.h"
#include "ledger_backend/db/beside/beside.h"

namespace db {

namespace {

// Owns one prepared statement.
class Statement {
 public:
  Statement() = default;
  // Finalizing a null statement does nothing, so an object whose prepare failed or found no SQL
  // needs no check.
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // For the output argument of a prepare call. Use it once per object: a second prepare would
  // overwrite the pointer and lose the first statement.
  sqlite3_stmt** out() { return &stmt_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Where the white space that starts at `i` ends.
std::size_t past_white_space(std::string_view sql, std::size_t i) {
  // Returns sql.size() when nothing but white space is left, so callers must test the bound before
  // reading a character.
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r' ||
                            sql[i] == '\f' || sql[i] == '\v')) {
    ++i;
  }
  return i;
}

// True when the statement text, after leading white space, starts with a data-changing keyword.
bool opens_implicit_transaction(std::string_view sql) {
  std::string_view rest = sql.substr(past_white_space(sql, 0));
  for (std::string_view keyword : {"insert", "update", "delete", "replace"}) {
    // A prefix match is enough: callers have already prepared the text, so a longer word that
    // merely begins this way has failed before it gets here.
    if (rest.size() >= keyword.size() && common::ascii_iequals(rest.substr(0, keyword.size()), keyword)) {
      return true;
    }
  }
  return false;
}

// The first word of a statement, past white space and comments ("COMMIT" of "-- x\n commit;").
std::string_view leading_keyword(std::string_view sql) {
  // For "-- x\n commit;" the comment ends at index 4, i moves to 5, the space takes it to 6, and
  // the letters from 6 to 11 are returned.
  std::size_t i = past_white_space(sql, 0);
  while (i < sql.size()) {
    if (sql.substr(i, 2) == "--") {
      const std::size_t end = sql.find('\n', i);
      // A comment with no end runs to the end of the text, which leaves an empty keyword.
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
    i = past_white_space(sql, i);
  }
  std::size_t end = i;
  while (end < sql.size() && ((sql[end] >= 'a' && sql[end] <= 'z') || (sql[end] >= 'A' && sql[end] <= 'Z'))) ++end;
  // A view into the caller's text, empty when the first character is not an ASCII letter. It must
  // not outlive that text.
  return sql.substr(i, end - i);
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Copies the value out, because SQLite's text and blob pointers die with the next step, reset or
// finalize of the statement.
Value column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      // The text is fetched before its length: this call may convert the value to UTF-8, and the
      // byte count has to be that of the converted form. Passing the length keeps embedded NUL
      // characters.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return Value(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      // A zero-length blob comes back as a null pointer with a count of 0, which makes an empty
      // vector and so an empty binary value, not a null.
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      std::vector<std::uint8_t> bytes(data, data + sqlite3_column_bytes(stmt, i));
      return Value::binary(std::move(bytes));
    }
    default:
      return Value(nullptr);
  }
}

// SQLite's memory statistics serialise every allocation of every connection on one global mutex,
// and nothing here reads them. The switch only takes effect before the library initialises, that
// is before the first connection of the process opens.
void configure_library_once() {
  // Initialising a local static runs the lambda exactly once, even when two threads open their
  // first connections together.
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

// The first serial is 1, which leaves 0 to mark a connection that is closed or moved from. Relaxed
// order suffices, since the numbers only have to differ.
std::uint64_t next_serial() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

void LedgerConnection::FinalizeStatement::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

// The low byte of an extended code is its primary code: a unique violation is 2067, and 2067 &
// 0xff is 19, SQLITE_CONSTRAINT.
bool DatabaseError::is_constraint() const { return (code_ & 0xff) == SQLITE_CONSTRAINT; }

bool DatabaseError::is_busy() const {
  return (code_ & 0xff) == SQLITE_BUSY || (code_ & 0xff) == SQLITE_LOCKED;
}

// ---- Row ------------------------------------------------------------------------------------

const Value* Row::find(std::string_view name) const {
  // Names compare without regard to ASCII case, and the leftmost match wins when a join repeats a
  // name. The pointer returned refers into this row.
  const auto& names = *columns_;
  for (std::size_t i = 0; i < names.size() && i < values_.size(); ++i) {
    if (common::ascii_iequals(names[i], name)) return &values_[i];
  }
  return nullptr;
}

// A missing column throws, so a misspelt name cannot pass for an SQL NULL, which comes back as a
// null value.
const Value& Row::operator[](std::string_view name) const {
  if (const Value* value = find(name)) return *value;
  throw std::out_of_range("no such column: " + std::string(name));
}

common::Json Row::to_object() const {
  common::Json object = common::Json::object();
  // Members are appended straight to the object's storage, which skips its own check for repeated
  // keys. The code below therefore has to make sure that names are unique.
  auto& members = object.get_ref<common::Json::object_t&>();
  const auto& names = *columns_;
  const std::size_t count = std::min(names.size(), values_.size());
  members.reserve(count);
  // Repeated names are rare (a join or an alias clash): one sorted pass tells whether the row
  // has any, and only then is each name checked against the ones before it.
  std::vector<std::string_view> sorted(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(count));
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) {
    for (std::size_t i = 0; i < count; ++i) members.emplace_back(names[i], values_[i]);
    return object;
  }
  // The first of the repeated names is kept: columns (id, name, id) with values (1, "a", 2) give
  // id 1 and name "a". Case counts here, unlike in find, so "ID" and "id" both stay.
  std::unordered_set<std::string_view> seen;
  seen.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (seen.insert(names[i]).second) members.emplace_back(names[i], values_[i]);
  }
  return object;
}

// ---- LedgerConnection ---------------------------------------------------------------------------

LedgerConnection::LedgerConnection(const std::string& path, double timeout_seconds) {
  // Multi-thread mode: no binding to the opening thread, and no per-call mutex, since a connection
  // is used by one thread at a time (sqlite3_interrupt is safe from any thread regardless).
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  configure_library_once();
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the detailed message. It is null
    // only when SQLite could not allocate one, and then the bare code has to do.
    std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    int code = handle != nullptr ? sqlite3_extended_errcode(handle) : rc;
    // The handle is closed here because the destructor does not run for a constructor that throws,
    // and only after the message and code were read from it.
    sqlite3_close_v2(handle);
    throw DatabaseError(message, code);
  }
  db_ = handle;
  serial_ = next_serial();
  sqlite3_extended_result_codes(db_, 1);
  double ms = timeout_seconds * 1000.0;
  if (!(ms > 0)) ms = 0;  // NaN and negative values mean: do not wait
  // Converting a double beyond the range of int is undefined, so a wait of 3,000,000 seconds, or
  // 3e9 ms, is cut to 2147483647 ms.
  if (ms > std::numeric_limits<int>::max()) ms = std::numeric_limits<int>::max();
  sqlite3_busy_timeout(db_, static_cast<int>(ms));
}

LedgerConnection::~LedgerConnection() { close(); }

// A progress handler survives the move: SQLite holds a pointer to the heap-allocated state, and
// its address stays the same when the owning pointer moves.
LedgerConnection::LedgerConnection(LedgerConnection&& other) noexcept
    : db_(other.db_),
      serial_(other.serial_),
      manual_mode_(other.manual_mode_),
      scope_kind_(other.scope_kind_),
      progress_(std::move(other.progress_)),
      lender_(std::move(other.lender_)),
      versions_stmt_(std::move(other.versions_stmt_)) {
  // With no handle and no lender left, the source's destructor finds nothing to close or give
  // back.
  other.db_ = nullptr;
  other.serial_ = 0;
}

LedgerConnection& LedgerConnection::operator=(LedgerConnection&& other) noexcept {
  if (this != &other) {
    // What this object held is closed or given back first; overwriting db_ without this would leak
    // the handle.
    close();
    db_ = other.db_;
    serial_ = other.serial_;
    manual_mode_ = other.manual_mode_;
    scope_kind_ = other.scope_kind_;
    progress_ = std::move(other.progress_);
    lender_ = std::move(other.lender_);
    versions_stmt_ = std::move(other.versions_stmt_);
    other.db_ = nullptr;
    other.serial_ = 0;
  }
  return *this;
}

// From here on close(), and so the destructor too, offers the connection to the lender before
// really closing it.
void LedgerConnection::lend(std::shared_ptr<Lender> lender) {
  require_open();
  lender_ = std::move(lender);
}

void LedgerConnection::close() {
  // Closing ends a scope's transaction as a rollback would; the scope finds it gone.
  scope_kind_ = common::ScopeKind::None;
  if (lender_) {
    // The lender is taken out of the connection before the connection is handed over; otherwise
    // the next close() would give it back again. The local pointer also keeps the lender alive
    // during the call.
    std::shared_ptr<Lender> lender = std::move(lender_);
    lender_.reset();
    lender->give_back(std::move(*this));
    // A lender that did not take the connection back leaves it to be closed here.
  }
  // Reached with a null handle after a lender took the connection, after an earlier close() or
  // after a move, so closing twice is harmless.
  if (db_ == nullptr) return;
  // The kept statement goes before the handle: sqlite3_close_v2 defers the real close, and with it
  // the release of the file, while a statement still exists.
  versions_stmt_.reset();
  // An open transaction is rolled back by sqlite3_close_v2: closing discards uncommitted work.
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  sqlite3_close_v2(db_);
  db_ = nullptr;
  serial_ = 0;
}

sqlite3* LedgerConnection::require_open() const {
  if (db_ == nullptr) throw DatabaseError("Cannot operate on a closed database.", SQLITE_MISUSE);
  return db_;
}

void LedgerConnection::raise_error(int code) {
  // An exception thrown by the progress handler reached SQLite as a plain abort. The caller gets
  // the original exception here in place of an interrupt error.
  if (progress_ && progress_->error) {
    std::exception_ptr error = std::move(progress_->error);
    // Cleared so that a later, unrelated failure does not throw the old exception again.
    progress_->error = nullptr;
    std::rethrow_exception(error);
  }
  int extended = sqlite3_extended_errcode(db_);
  // The connection's extended code is used only if it belongs to the same primary error. With code
  // 19 and extended 2067 the low bytes agree and 2067 is kept; otherwise the code passed in
  // stands.
  if ((extended & 0xff) != (code & 0xff)) extended = code;
  throw DatabaseError(sqlite3_errmsg(db_), extended);
}

// Leaves *stmt null, without an error, when the text holds no SQL. The caller owns the statement
// even when this throws.
void LedgerConnection::prepare_single(std::string_view sql, sqlite3_stmt** stmt) {
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), stmt, &tail);
  if (rc != SQLITE_OK) raise_error(rc);
  // One statement per call: anything after it other than white space and comments is refused.
  const char* end = sql.data() + sql.size();
  // Preparing the remainder lets SQLite itself decide what is blank: "SELECT 1; -- done" yields no
  // second statement and passes, while "SELECT 1; SELECT 2" yields one and is refused.
  if (tail != nullptr && tail < end) {
    Statement rest;
    const char* ignored = nullptr;
    int rc2 = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), rest.out(), &ignored);
    if (rc2 != SQLITE_OK || rest.get() != nullptr) {
      throw DatabaseError("You can only execute one statement at a time.", SQLITE_MISUSE);
    }
  }
}

// Callers run this after preparing and binding, so a syntax error or wrong parameter count in a
// first statement leaves no transaction open. The transaction then lasts until commit, rollback or
// close.
void LedgerConnection::begin_implicitly_if_needed(std::string_view sql) {
  if (manual_mode_ || in_transaction() || !opens_implicit_transaction(sql)) return;
  int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) raise_error(rc);
}

void LedgerConnection::refuse_inside_scope(std::string_view call) const {
  if (scope_kind_ != common::ScopeKind::None) {
    throw common::TransactionScopeError(std::string(call) + " inside an open transaction scope");
  }
}

// A scope owns its transaction, so statements that would begin or end one are refused while it is
// open. Outside a scope refuse_inside_scope lets them pass.
void LedgerConnection::guard_scoped_statement(std::string_view sql, sqlite3_stmt* stmt) const {
  const std::string_view keyword = leading_keyword(sql);
  for (std::string_view control : {"begin", "commit", "end", "rollback"}) {
    if (common::ascii_iequals(keyword, control)) refuse_inside_scope(ascii_upper(keyword));
  }
  // SQLite is asked what the prepared statement does, since the first word can mislead: "WITH ...
  // DELETE" starts like a query but writes.
  if (scope_kind_ == common::ScopeKind::ReadSnapshot && sqlite3_stmt_readonly(stmt) == 0) {
    throw common::TransactionScopeError(ascii_upper(keyword) + " inside a read snapshot");
  }
}

// Goes around the guard and refuse_inside_scope, so that a scope can run its own BEGIN or COMMIT.
// The key is not read; requiring one limits who can call this.
void LedgerConnection::run_scope_statement(const common::ScopeKey&, std::string_view sql) {
  require_open();
  // sqlite3_exec needs terminated text, which a string_view does not promise.
  const std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) raise_error(rc);
}

void _bind_params(sqlite3* db, sqlite3_stmt* stmt, const Params& params) {
  // SQLite reports the highest parameter number, not how many are written: a statement that uses
  // only ?3 expects three values.
  const int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(expected) != params.size()) {
    throw DatabaseError("Incorrect number of bindings supplied. The current statement uses " +
                            std::to_string(expected) + ", and there are " +
                            std::to_string(params.size()) + " supplied.",
                        SQLITE_RANGE);
  }
  for (int i = 0; i < expected; ++i) {
    const Value& v = params[static_cast<std::size_t>(i)];
    int rc = SQLITE_OK;
    // SQLite numbers parameters from 1, the vector from 0.
    const int pos = i + 1;
    switch (v.type()) {
      case common::Json::value_t::null:
      case common::Json::value_t::discarded:
        rc = sqlite3_bind_null(stmt, pos);
        break;
      case common::Json::value_t::boolean:
        rc = sqlite3_bind_int64(stmt, pos, v.get<bool>() ? 1 : 0);
        break;
      case common::Json::value_t::number_integer:
        rc = sqlite3_bind_int64(stmt, pos, v.get<std::int64_t>());
        break;
      case common::Json::value_t::number_unsigned: {
        auto u = v.get<std::uint64_t>();
        // Values above 9223372036854775807 are refused, because the cast to a signed integer would
        // store them as negative numbers.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          throw std::overflow_error("parameter " + std::to_string(pos) +
                                    " is too large for an SQLite INTEGER");
        }
        rc = sqlite3_bind_int64(stmt, pos, static_cast<std::int64_t>(u));
        break;
      }
      case common::Json::value_t::number_float:
        rc = sqlite3_bind_double(stmt, pos, v.get<double>());
        break;
      case common::Json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the parameters need not outlive this
        // call. The explicit size keeps embedded NUL characters.
        rc = sqlite3_bind_text64(stmt, pos, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      case common::Json::value_t::binary: {
        const auto& b = v.get_binary();
        rc = sqlite3_bind_blob64(stmt, pos, b.data(), b.size(), SQLITE_TRANSIENT);
        break;
      }
      // Arrays and objects end here: a caller has to serialise them to text first.
      default:
        throw DatabaseError("Error binding parameter " + std::to_string(pos) +
                                ": type '" + std::string(v.type_name()) + "' is not supported",
                            SQLITE_MISMATCH);
    }
    if (rc != SQLITE_OK) throw DatabaseError(sqlite3_errmsg(db), rc);
  }
}

void LedgerConnection::for_each_row(std::string_view sql, const Params& params,
                                    const std::function<bool(const Row&)>& on_row) {
  require_open();
  Statement stmt;
  prepare_single(sql, stmt.out());
  if (stmt.get() == nullptr) return;  // empty text or a comment only
  // Guard, binding and BEGIN come in this order so that a refused or wrongly bound statement
  // changes nothing, not even the transaction state.
  _guard_statement(sql, stmt.get());
  _bind_params(db_, stmt.get(), params);
  begin_implicitly_if_needed(sql);

  int rc = SQLITE_OK;
  std::shared_ptr<const std::vector<std::string>> columns;
  const int ncols = sqlite3_column_count(stmt.get());
  if (ncols > 0) {
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(ncols));
    for (int i = 0; i < ncols; ++i) {
      const char* name = sqlite3_column_name(stmt.get(), i);
      names.emplace_back(name != nullptr ? name : "");
    }
    // The names are built once and shared by all rows of the result. A row holds them itself, so
    // it stays usable after the statement is finalized.
    columns = std::make_shared<const std::vector<std::string>>(std::move(names));
  }
  while (true) {
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return;
    if (rc != SQLITE_ROW) raise_error(rc);
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(ncols));
    for (int i = 0; i < ncols; ++i) values.push_back(column_value(stmt.get(), i));
    // Returning false ends the read early. The statement is finalized on the way out, also when
    // the callback throws.
    if (!on_row(Row(columns, std::move(values)))) return;
  }
}

// Holds the complete result in memory; for_each_row suits large reads better.
Rows LedgerConnection::execute(std::string_view sql, const Params& params) {
  Rows rows;
  for_each_row(sql, params, [&rows](const Row& row) {
    rows.push_back(row);
    return true;
  });
  return rows;
}

std::optional<Row> LedgerConnection::query_one(std::string_view sql, const Params& params) {
  std::optional<Row> first;
  for_each_row(sql, params, [&first](const Row& row) {
    first = row;
    // Stops after one row, so SQLite does not step to the others. No row at all leaves the
    // optional empty.
    return false;
  });
  return first;
}

void LedgerConnection::execute_many(std::string_view sql, const std::vector<Params>& rows) {
  require_open();
  Statement stmt;
  prepare_single(sql, stmt.out());
  if (stmt.get() == nullptr) return;
  _guard_statement(sql, stmt.get());
  int rc = SQLITE_OK;
  for (const Params& params : rows) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset has
    // to come before the new values.
    sqlite3_reset(stmt.get());
    sqlite3_clear_bindings(stmt.get());
    _bind_params(db_, stmt.get(), params);
    begin_implicitly_if_needed(sql);
    // Rows that the statement returns, as with RETURNING, are stepped over so that it runs to its
    // end.
    do {
      rc = sqlite3_step(stmt.get());
    } while (rc == SQLITE_ROW);
    // A failure stops the batch without a rollback: rows already done stay in the open
    // transaction, for the caller to commit or undo.
    if (rc != SQLITE_DONE) raise_error(rc);
  }
}

// Runs one statement for each parameter set and reports at most the first row of each, with the
// set's index. A set that finds nothing is reported with a null row, so results stay matched to
// their input.
void LedgerConnection::query_each(std::string_view sql, const std::vector<Params>& rows,
                                  const std::function<bool(std::size_t, const Row*)>& on_result) {
  require_open();
  Statement stmt;
  prepare_single(sql, stmt.out());
  if (stmt.get() == nullptr) return;
  _guard_statement(sql, stmt.get());
  const int ncols = sqlite3_column_count(stmt.get());
  auto columns = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < ncols; ++i) {
    const char* name = sqlite3_column_name(stmt.get(), i);
    columns->emplace_back(name != nullptr ? name : "");
  }
  std::shared_ptr<const std::vector<std::string>> shared_columns = std::move(columns);
  for (std::size_t index = 0; index < rows.size(); ++index) {
    sqlite3_reset(stmt.get());
    sqlite3_clear_bindings(stmt.get());
    _bind_params(db_, stmt.get(), rows[index]);
    begin_implicitly_if_needed(sql);
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) {
      std::vector<Value> values;
      values.reserve(static_cast<std::size_t>(ncols));
      for (int i = 0; i < ncols; ++i) values.push_back(column_value(stmt.get(), i));
      // The row lives only until the callback returns; a callback that needs it longer has to copy
      // it.
      Row row(shared_columns, std::move(values));
      if (!on_result(index, &row)) return;
    } else if (rc == SQLITE_DONE) {
      if (!on_result(index, nullptr)) return;
    } else {
      raise_error(rc);
    }
  }
}

void LedgerConnection::execute_script(std::string_view sql) {
  require_open();
  // Checked before the commit below, and under its own name, so the error tells the caller which
  // call was refused.
  refuse_inside_scope("execute_script()");
  // Work pending from an implicit transaction is saved first, so the script starts outside a
  // transaction and may hold its own BEGIN.
  commit();
  std::string text(sql);  // prepare needs the remaining text to stay alive and terminated
  const char* cursor = text.c_str();
  const char* end = text.c_str() + text.size();
  while (cursor < end) {
    Statement stmt;
    const char* tail = nullptr;
    // Each statement is prepared only after the one before has run, because it may use a table
    // that the earlier one created.
    int rc = sqlite3_prepare_v2(db_, cursor, static_cast<int>(end - cursor), stmt.out(), &tail);
    if (rc != SQLITE_OK) raise_error(rc);
    cursor = tail != nullptr ? tail : end;
    // Blank text or a trailing comment gives no statement. The cursor has already moved past it,
    // so the loop still ends.
    if (stmt.get() == nullptr) continue;
    do {
      rc = sqlite3_step(stmt.get());
    } while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) raise_error(rc);
  }
}

std::int64_t LedgerConnection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(require_open());
}

int LedgerConnection::changes() const { return sqlite3_changes(require_open()); }

std::int64_t LedgerConnection::total_changes() const {
  return sqlite3_total_changes64(require_open());
}

void LedgerConnection::commit() {
  refuse_inside_scope("commit()");
  // SQLite reports an error for COMMIT without a transaction; this check lets callers commit
  // whether or not anything was written.
  if (!in_transaction()) return;
  int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) raise_error(rc);
}

void LedgerConnection::rollback() {
  refuse_inside_scope("rollback()");
  // Some errors make SQLite roll back by itself, so a caller cleaning up after a failure may find
  // no transaction left.
  if (!in_transaction()) return;
  int rc = sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) raise_error(rc);
}

// The schema number changes when the schema does, the data number when another connection commits.
// Comparing two readings from the same connection shows whether cached results are still current.
LedgerConnection::Versions LedgerConnection::versions() {
  require_open();
  if (!versions_stmt_) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(
        db_, "SELECT schema_version, data_version FROM pragma_schema_version, pragma_data_version", -1,
        SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    // Stored before the check so that the statement has an owner on every path. After a failure it
    // is null, and the next call prepares again.
    versions_stmt_.reset(stmt);
    if (rc != SQLITE_OK) raise_error(rc);
  }
  sqlite3_stmt* stmt = versions_stmt_.get();
  int rc = sqlite3_step(stmt);
  Versions versions;
  if (rc == SQLITE_ROW) {
    versions.schema = sqlite3_column_int64(stmt, 0);
    versions.data = sqlite3_column_int64(stmt, 1);
  }
  // Resetting ends the statement's read transaction.
  const int reset_rc = sqlite3_reset(stmt);
  // Checked after the reset, so that a failed step does not leave the kept statement active for
  // the next call.
  if (rc != SQLITE_ROW) raise_error(reset_rc != SQLITE_OK ? reset_rc : rc);
  return versions;
}

bool LedgerConnection::in_transaction() const {
  // Autocommit is off exactly while a transaction is open, whether begun implicitly, by the
  // caller's own BEGIN or by a scope.
  return sqlite3_get_autocommit(require_open()) == 0;
}

// In manual mode no BEGIN is added, so each write commits by itself unless the caller has opened a
// transaction.
void LedgerConnection::set_manual_mode(bool manual) { manual_mode_ = manual; }

void LedgerConnection::set_progress_handler(int instructions, std::function<bool()> handler) {
  require_open();
  if (!handler) {
    // Unregistered before the state is freed, since SQLite holds a raw pointer to it.
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    progress_.reset();
    return;
  }
  auto state = std::make_unique<ProgressState>();
  state->handler = std::move(handler);
  sqlite3_progress_handler(
      db_, instructions,
      [](void* context) -> int {
        auto* s = static_cast<ProgressState*>(context);
        try {
          // True from the handler aborts the running statement, which then fails with an interrupt
          // error.
          return s->handler() ? 1 : 0;
        } catch (...) {
          // Cannot cross the C library: abort the statement and re-throw from it.
          s->error = std::current_exception();
          return 1;
        }
      },
      state.get());
  // The old state is freed only now that SQLite points to the new one; the other order would leave
  // it a dangling pointer for a moment.
  progress_ = std::move(state);
}

void LedgerConnection::interrupt() {
  // A closed connection has nothing to interrupt, so this does nothing where most other calls
  // would throw.
  if (db_ != nullptr) sqlite3_interrupt(db_);
}

// ---- get_connection --------------------------------------------------------------------------

const std::string& DB_PATH() {
  // Read at the first call and fixed for the rest of the process.
  static const std::string path = config::STARTUP_DB_PATH();
  return path;
}

namespace {

// Switching a new file to WAL takes an exclusive lock, and SQLite answers a connection that finds
// another one switching at the same moment with "database is locked" at once, without its busy
// wait: several first connections to one new file would fail. They wait here instead, within the
// connection's own timeout.
void set_wal_mode(LedgerConnection& conn, double timeout_seconds) {
  // Infinite, NaN and negative timeouts become 0, which means a single attempt: the deadline has
  // passed by the time a busy error is checked.
  const double wait = std::isfinite(timeout_seconds) ? std::max(timeout_seconds, 0.0) : 0.0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
  for (;;) {
    try {
      conn.execute("PRAGMA journal_mode = WAL;");
      return;
    } catch (const DatabaseError& e) {
      // Only a busy or locked database is worth another attempt. With a timeout of 0.02 s and
      // pauses of 5 ms, about four attempts fit before the error is passed on.
      if (!e.is_busy() || std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

LedgerConnection get_connection(const std::string& db_path, double timeout) {
  const bool in_memory = db_path == ":memory:";
  if (!in_memory) {
    std::filesystem::path parent = std::filesystem::path(db_path).parent_path();
    // SQLite creates a missing file but not its directories.
    if (!parent.empty()) std::filesystem::create_directories(parent);
  }
  // Done before the open, so pooled readers of a file that has since been replaced do not linger
  // beside the new connection.
  if (!in_memory) beside::drop_stale_readers();
  LedgerConnection conn(db_path, timeout);
  conn.execute("PRAGMA foreign_keys = ON;");
  if (!in_memory) {
    // The readers beside this connection depend on it: open_reader gives up on a file whose
    // journal mode is not WAL.
    set_wal_mode(conn, timeout);
    std::error_code ignored;
    // Leaves read and write for the owner only. An error is ignored, since the connection works
    // without this change.
    std::filesystem::permissions(db_path,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ignored);
  }
  return conn;
}

// Empty for a closed or in-memory connection, which has no file path, and when the reader cannot
// be opened. Callers need a way to go on without it.
std::optional<LedgerConnection> open_reader_beside(const LedgerConnection& conn) {
  return beside::detail::open_reader(beside::detail::ledger_path(conn));
}

}  // namespace db
