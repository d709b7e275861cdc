#pragma once
// LedgerConnection: one SQLite connection to ledger.db with the engine's transaction rule.
//
// Transaction rule (every caller relies on it):
// - In the default mode a statement whose text, after leading white space, begins with INSERT,
//   UPDATE, DELETE or REPLACE (any case) first opens a deferred transaction (BEGIN) when none is
//   open. Any other statement opens nothing; outside a transaction SQLite commits it on its own.
// - commit()/rollback() end the open transaction and do nothing when none is open.
// - execute_script() commits an open transaction first, then runs the statements as they are.
// - Closing (or destroying) the connection with a transaction open discards its work.
// - set_manual_mode(true) stops the implicit BEGIN.
// - Multi-statement work runs in a transaction scope (ImmediateTransaction for writes,
//   ReadSnapshot for reads; common/transaction.h). While one is open the connection refuses
//   commit(), rollback(), execute_script() and every statement that begins, commits or rolls back
//   a transaction (BEGIN, COMMIT, END, ROLLBACK), and inside a read snapshot of its own every
//   statement that writes: each raises common::TransactionScopeError naming the call, before
//   anything runs. Only the scope ends its transaction.
// A connection may be used from any thread, but by one thread at a time.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/common/transaction.h"

struct sqlite3;
struct sqlite3_stmt;

namespace db {

class PreparedStatement;

// A SQLite failure; `code()` is the extended result code (SQLITE_BUSY, SQLITE_CONSTRAINT_UNIQUE...).
class DatabaseError : public common::LedgerError {
 public:
  DatabaseError(const std::string& message, int code) : LedgerError(message), code_(code) {}
  int code() const { return code_; }
  // True for constraint violations (the HTTP layer answers 409).
  bool is_constraint() const;
  // True when a lock held by another connection outlasted the busy timeout (SQLITE_BUSY or
  // SQLITE_LOCKED, "database is locked").
  bool is_busy() const;

 private:
  int code_;
};

// Parameters and column values: null, integer, float, text (UTF-8) or blob (Json binary).
using Value = common::Json;
using Params = std::vector<Value>;

// One fetched row, readable by position and by column name (names compare without regard to
// ASCII case; the first of two equal names answers).
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const Value& operator[](std::size_t index) const { return values_.at(index); }
  // Throws std::out_of_range naming the column when there is no such column.
  const Value& operator[](std::string_view name) const;
  const Value* find(std::string_view name) const;
  const std::vector<std::string>& columns() const { return *columns_; }
  const std::vector<Value>& values() const { return values_; }
  // The row as an ordered object (first of two equal column names wins).
  common::Json to_object() const;

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

using Rows = std::vector<Row>;

class LedgerConnection {
 public:
  // The owner of a connection that is lent out for one use (see lend): it takes the connection
  // back when the borrower closes or destroys it. give_back runs on the borrower's thread.
  class Lender {
   public:
    virtual ~Lender() = default;
    virtual void give_back(LedgerConnection&& conn) noexcept = 0;
  };

  // Opens `path` (":memory:" for a private in-memory database) with the given busy timeout.
  // Does not configure pragmas; db::get_connection does.
  LedgerConnection(const std::string& path, double timeout_seconds);
  ~LedgerConnection();
  LedgerConnection(LedgerConnection&& other) noexcept;
  LedgerConnection& operator=(LedgerConnection&& other) noexcept;
  LedgerConnection(const LedgerConnection&) = delete;
  LedgerConnection& operator=(const LedgerConnection&) = delete;

  // Runs one statement with positional `?` parameters and returns all rows.
  Rows execute(std::string_view sql, const Params& params = {});
  // The first row, or nullopt.
  std::optional<Row> query_one(std::string_view sql, const Params& params = {});
  // Streams rows to `on_row` without collecting them; `on_row` returns false to stop early.
  void for_each_row(std::string_view sql, const Params& params,
                    const std::function<bool(const Row&)>& on_row);
  // Runs one statement once per parameter row.
  void execute_many(std::string_view sql, const std::vector<Params>& rows);
  // Runs one statement, prepared once, for each parameter row in turn and hands `on_result` the
  // row's index and its first result row (nullptr when it yields none); `on_result` returns false
  // to stop. For many small keyed lookups.
  void query_each(std::string_view sql, const std::vector<Params>& rows,
                  const std::function<bool(std::size_t, const Row*)>& on_result);
  // Commits an open transaction, then runs a multi-statement script. Refused inside a scope.
  void execute_script(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  // Rows changed by the last statement / since the connection opened.
  int changes() const;
  std::int64_t total_changes() const;

  // End the open transaction (nothing when none is open); refused inside a scope.
  void commit();
  void rollback();
  bool in_transaction() const;
  void set_manual_mode(bool manual);
  bool manual_mode() const { return manual_mode_; }

  // The transaction scope open on the connection (None outside one).
  common::ScopeKind scope_kind() const { return scope_kind_; }
  // For the scopes alone: record the scope the connection is in, and run the scope's own
  // "BEGIN", "BEGIN IMMEDIATE", "COMMIT" or "ROLLBACK" past the guard.
  void set_scope(const common::ScopeKey&, common::ScopeKind kind) { scope_kind_ = kind; }
  void run_scope_statement(const common::ScopeKey&, std::string_view sql);
  // Raises common::TransactionScopeError when the prepared statement `stmt` (text `sql`) may not
  // run in the open scope; nothing outside a scope. For the module's own cursors.
  void _guard_statement(std::string_view sql, sqlite3_stmt* stmt) const {
    if (scope_kind_ != common::ScopeKind::None) guard_scoped_statement(sql, stmt);
  }

  // Calls `handler` every `instructions` virtual-machine steps; returning true aborts the running
  // statement (it then fails with SQLITE_INTERRUPT). An empty handler removes it.
  void set_progress_handler(int instructions, std::function<bool()> handler);
  // Aborts the running statement from any thread.
  void interrupt();

  // Closes the connection, discarding an open transaction; a lent connection is handed back to its
  // lender instead (which ends the borrower's use of it: the object is closed afterwards).
  void close();
  // Marks this open connection as lent by `lender`: from now on close() and the destructor hand it
  // back instead of closing it. Moving the object moves the loan with it.
  void lend(std::shared_ptr<Lender> lender);
  bool is_lent() const { return lender_ != nullptr; }
  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }
  // A process-unique id of the open SQLite handle, never reused by a later open (0 when closed).
  // A cache keyed by it cannot mistake a new handle at a recycled address for the old one.
  std::uint64_t serial() const { return serial_; }
  // PRAGMA schema_version and PRAGMA data_version, read together in one read transaction by a
  // statement prepared once per open handle. data_version changes when another connection
  // commits to the database, never for this handle's own commits.
  struct Versions {
    std::int64_t schema = 0;
    std::int64_t data = 0;
  };
  Versions versions();
  std::int64_t data_version() { return versions().data; }

 private:
  // Runs the connection's guard, implicit BEGIN and error rules on its own prepared statements.
  friend class PreparedStatement;

  struct ProgressState {
    std::function<bool()> handler;
    std::exception_ptr error;  // thrown by the handler; re-thrown by the aborted statement
  };

  // Prepares the one statement of `sql` into `*stmt` (null for white space or comments only).
  void prepare_single(std::string_view sql, sqlite3_stmt** stmt);
  void begin_implicitly_if_needed(std::string_view sql);
  void guard_scoped_statement(std::string_view sql, sqlite3_stmt* stmt) const;
  // Raises common::TransactionScopeError for `call` ("commit()") inside a scope.
  void refuse_inside_scope(std::string_view call) const;
  sqlite3* require_open() const;
  [[noreturn]] void raise_error(int code);

  sqlite3* db_ = nullptr;
  std::uint64_t serial_ = 0;
  bool manual_mode_ = false;
  common::ScopeKind scope_kind_ = common::ScopeKind::None;
  std::unique_ptr<ProgressState> progress_;
  std::shared_ptr<Lender> lender_;
  struct FinalizeStatement {
    void operator()(sqlite3_stmt* stmt) const;
  };
  std::unique_ptr<sqlite3_stmt, FinalizeStatement> versions_stmt_;  // reset before the handle closes
};

// The default database path: config::STARTUP_DB_PATH, the path the start-up computed, which a later
// change of the data directory does not move.
const std::string& DB_PATH();

// Opens and configures one connection: creates the parent directory of `db_path` (with missing
// ancestors, no mode imposed) unless it is ":memory:", opens it with the busy timeout `timeout`
// (seconds), switches foreign keys on and, for a file, the write-ahead log and file mode 0600
// (best effort). No schema work. Throws DatabaseError (open or PRAGMA failure) or
// std::filesystem::filesystem_error (directory); no half-configured connection is returned.
LedgerConnection get_connection(const std::string& db_path = DB_PATH(), double timeout = 30.0);

// A second connection to the file `conn` has open, for reading on another thread while `conn`
// holds the write lock: with the write-ahead log a reader sees the last commit and neither waits
// for the writer nor makes it wait. A read snapshot begun on it after `conn` took the lock sees the
// ledger exactly as `conn` found it, without `conn`'s own uncommitted writes. The connection
// refuses every write. nullopt for an in-memory or temporary database, for a file not in
// write-ahead-log mode and when the file cannot be opened again: the caller then reads on `conn`,
// later but alike.
std::optional<LedgerConnection> open_reader_beside(const LedgerConnection& conn);

// The transaction scopes of ledger connections (see common/transaction.h).
using ImmediateTransaction = common::ImmediateTransaction<LedgerConnection>;
using ReadSnapshot = common::ReadSnapshot<LedgerConnection>;
// Runs the body inside an ImmediateTransaction, commits at the end and rolls back (re-throwing)
// on any exception.
using common::with_immediate_transaction;

// Binds `params` to `stmt` of `db` as the connection's own statements bind them; a count or type
// mismatch throws before anything runs. For the module's own cursors.
void _bind_params(sqlite3* db, sqlite3_stmt* stmt, const Params& params);

}  // namespace db
