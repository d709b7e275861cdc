#pragma once
// Transaction scopes: the one write scope of a multi-step write ("BEGIN IMMEDIATE", commit at its
// end, rollback on any exception) and the read snapshot of a multi-statement read (plain "BEGIN").
//
// While a scope is open its connection refuses every call that would end the scope's transaction
// early: commit(), rollback(), execute_script() and any statement that begins, commits or rolls
// back a transaction. Such a call raises TransactionScopeError naming the call, so a callee can
// never commit half of a scope's work and leave the rest to commit statement by statement.

#include <concepts>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/log.h"

namespace common {

// A call that would end an open transaction scope's transaction from inside the scope, or open a
// write scope inside another scope. A fault of the calling code, never of the data.
class TransactionScopeError : public LedgerError {
 public:
  using LedgerError::LedgerError;
};

// What a transaction scope is, as its connection keeps it.
enum class ScopeKind {
  None,          // no scope open
  Write,         // an ImmediateTransaction
  ReadSnapshot,  // a ReadSnapshot that began its own transaction
};

// The scopes' pass to the connection's unguarded transaction statements; only the scopes below
// can make one.
class ScopeKey;

// What the scopes need of a connection; db::LedgerConnection has it. commit() and rollback() end
// the open transaction outside a scope (and do nothing when none is open); in manual mode the
// connection opens no transaction of its own. run_scope_statement runs "BEGIN", "BEGIN IMMEDIATE",
// "COMMIT" or "ROLLBACK" past the connection's guard; set_scope records the scope the connection
// is in, which the guard reads.
template <typename C>
concept TransactionalConnection =
    requires(C& conn, const C& cconn, bool manual, const ScopeKey& key, ScopeKind kind) {
      conn.commit();
      { cconn.in_transaction() } -> std::convertible_to<bool>;
      { cconn.manual_mode() } -> std::convertible_to<bool>;
      conn.set_manual_mode(manual);
      { cconn.scope_kind() } -> std::convertible_to<ScopeKind>;
      conn.set_scope(key, kind);
      conn.run_scope_statement(key, std::string_view("COMMIT"));
    };

template <TransactionalConnection Connection>
class ImmediateTransaction;
template <TransactionalConnection Connection>
class ReadSnapshot;

class ScopeKey {
 private:
  ScopeKey() = default;
  template <TransactionalConnection Connection>
  friend class ImmediateTransaction;
  template <TransactionalConnection Connection>
  friend class ReadSnapshot;
};

inline constexpr Logger transaction_logger{"ledger_backend.transaction"};

namespace detail {

// Ends a scope's own transaction without letting a failure replace the error that ended the scope:
// a rollback that fails is logged as "[ledger-db] rollback failed: <reason>" and swallowed.
template <TransactionalConnection Connection>
void roll_back_quietly(Connection& conn, const ScopeKey& key) noexcept {
  try {
    if (conn.in_transaction()) conn.run_scope_statement(key, std::string_view("ROLLBACK"));
  } catch (const std::exception& error) {
    transaction_logger.error(std::string("[ledger-db] rollback failed: ") + error.what());
  } catch (...) {
    transaction_logger.error("[ledger-db] rollback failed");
  }
}

}  // namespace detail

// The scope of one multi-step write on `conn`.
// - Construction refuses to open inside another scope of the connection (TransactionScopeError:
//   a function that may run inside a caller's scope takes that scope instead of opening one). It
//   commits a transaction the connection opened implicitly, then runs "BEGIN IMMEDIATE", which
//   takes the write lock at once: what the scope reads is what it writes over. It throws what
//   those statements throw (a busy database after the connection's busy timeout) and then leaves
//   no transaction open and the connection as it was.
// - While the scope lives the connection is in manual mode and refuses every call that would end
//   the transaction early (see above).
// - commit() commits the work and closes the scope. A scope that ends without a successful
//   commit() (an exception, an early return, a failed COMMIT) rolls back. A rollback that fails is
//   logged as "[ledger-db] rollback failed: <reason>" and swallowed, so the error that ended the
//   scope is the one that propagates.
// Not copyable; used by one thread at a time, like its connection.
template <TransactionalConnection Connection>
class ImmediateTransaction {
 public:
  explicit ImmediateTransaction(Connection& conn) : conn_(conn), manual_(conn.manual_mode()) {
    if (conn_.scope_kind() != ScopeKind::None) {
      throw TransactionScopeError("ImmediateTransaction inside an open transaction scope");
    }
    conn_.commit();
    conn_.set_manual_mode(true);
    try {
      conn_.run_scope_statement(ScopeKey(), std::string_view("BEGIN IMMEDIATE"));
    } catch (...) {
      conn_.set_manual_mode(manual_);
      throw;
    }
    conn_.set_scope(ScopeKey(), ScopeKind::Write);
    open_ = true;
  }

  ~ImmediateTransaction() {
    if (open_) {
      detail::roll_back_quietly(conn_, ScopeKey());
      conn_.set_scope(ScopeKey(), ScopeKind::None);
    }
    conn_.set_manual_mode(manual_);
  }

  ImmediateTransaction(const ImmediateTransaction&) = delete;
  ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;

  // The connection the scope is open on: a callee handed the scope writes through it.
  Connection& connection() const { return conn_; }

  // Commits the scope's work; throws what COMMIT throws (the scope then rolls back when it ends).
  void commit() {
    if (conn_.in_transaction()) conn_.run_scope_statement(ScopeKey(), std::string_view("COMMIT"));
    conn_.set_scope(ScopeKey(), ScopeKind::None);
    open_ = false;
  }

 private:
  Connection& conn_;
  bool manual_;
  bool open_ = false;
};

// The scope of one read that spans statements on `conn`: every statement inside it sees one
// snapshot of the ledger.
// - Inside a transaction the connection already has open (another scope's, or one a write opened
//   implicitly) it takes that transaction: its reads see the caller's work, and it ends nothing.
// - Otherwise it runs a deferred "BEGIN" and, when it ends, "COMMIT" (a read ends the same either
//   way); a failure of that COMMIT is logged and swallowed as a rollback's is. A write statement
//   inside a snapshot of its own is refused (TransactionScopeError), since nothing would keep it.
// - While it lives the connection refuses every call that would end the transaction early.
// Not copyable; used by one thread at a time, like its connection.
template <TransactionalConnection Connection>
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Connection& conn)
      : conn_(conn), outer_kind_(conn.scope_kind()) {
    ScopeKind kind = outer_kind_;
    if (!conn_.in_transaction()) {
      conn_.run_scope_statement(ScopeKey(), std::string_view("BEGIN"));
      kind = ScopeKind::ReadSnapshot;
      owns_ = true;
    } else if (kind == ScopeKind::None) {
      // A transaction opened implicitly by a write: the snapshot joins it and guards it like a
      // write scope while it lives.
      kind = ScopeKind::Write;
    }
    conn_.set_scope(ScopeKey(), kind);
  }

  ~ReadSnapshot() {
    conn_.set_scope(ScopeKey(), outer_kind_);
    if (!owns_) return;
    try {
      if (conn_.in_transaction()) conn_.run_scope_statement(ScopeKey(), std::string_view("COMMIT"));
    } catch (...) {
      detail::roll_back_quietly(conn_, ScopeKey());
    }
  }

  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  Connection& conn_;
  ScopeKind outer_kind_;
  bool owns_ = false;
};

// Runs `body` inside an ImmediateTransaction on `conn` and commits when it returns; returns what
// `body` returns. A body that takes the scope (ImmediateTransaction&) is handed it, so that it can
// pass it on to the callees that work inside their caller's scope. Any exception rolls the work
// back and propagates.
template <TransactionalConnection Connection, typename Body>
decltype(auto) with_immediate_transaction(Connection& conn, Body&& body) {
  ImmediateTransaction<Connection> transaction(conn);
  auto run = [&]() -> decltype(auto) {
    if constexpr (std::is_invocable_v<Body&, ImmediateTransaction<Connection>&>) {
      return body(transaction);
    } else {
      return body();
    }
  };
  using Result = decltype(run());
  if constexpr (std::is_void_v<Result>) {
    run();
    transaction.commit();
  } else {
    Result result = run();
    transaction.commit();
    return result;
  }
}

}  // namespace common
