#pragma once
// PreparedStatement: one statement of a connection, prepared once and run many times with typed
// binding and typed column reading, for the passes whose row counts make a parameter list or a row
// object per row too dear.
//
// Every run follows the connection's rules as its own statements do: the first step of a run goes
// through the connection's scope guard (inside a scope a statement the scope refuses raises
// common::TransactionScopeError before anything runs) and, for a statement whose text begins with
// INSERT, UPDATE, DELETE or REPLACE, opens the deferred transaction the connection's rule opens
// outside one. Errors raise DatabaseError. Must not outlive its connection; one thread at a time.

#include <cstdint>
#include <string>
#include <string_view>

#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/record_rows.h"

struct sqlite3_stmt;

namespace db {

class PreparedStatement {
 public:
  // Prepares the one statement of `sql` (text after it other than white space and comments is
  // refused, as LedgerConnection::execute refuses it).
  PreparedStatement(LedgerConnection& conn, std::string_view sql);
  ~PreparedStatement();
  PreparedStatement(PreparedStatement&& other) noexcept;
  PreparedStatement& operator=(PreparedStatement&&) = delete;
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;

  // Ends the current run (its read, its row views) and keeps the bindings; the next step starts a
  // new run.
  void reset();
  // Sets every parameter back to null.
  void clear_bindings();

  // Binding by position, from 1. A bound text is not copied: it must stay as it is until the run
  // ends or the parameter is bound again.
  void bind_null(int position);
  void bind_int64(int position, std::int64_t value);
  void bind_double(int position, double value);
  void bind_text(int position, std::string_view value);
  // Binds every parameter as the connection's own statements bind `params`; a count or type
  // mismatch throws before anything runs.
  void bind(const Params& params);

  // Advances the run: true with a row to read, false when it is done.
  bool step();
  // Runs the statement to its end and resets it (a write, or a read whose rows are not wanted).
  void run();

  int column_count() const;
  // The current row's value at `column`, with its storage class; text and blob bytes are viewed and
  // stay valid until the next step or reset.
  StoredValue column(int column) const;
  StoredValue::Type type_at(int column) const;

  const std::string& sql() const { return sql_; }

 private:
  void check(int rc) const;

  LedgerConnection* conn_;
  std::string sql_;
  sqlite3_stmt* stmt_ = nullptr;
  bool running_ = false;  // a run has taken its first step since the last reset
};

}  // namespace db
