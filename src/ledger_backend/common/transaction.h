#pragma once
// Multi-step writes: one scope that begins "BEGIN IMMEDIATE", commits at its end and rolls back on
// any exception.

#include <concepts>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "ledger_backend/common/log.h"

namespace common {

// What ImmediateTransaction needs of a connection; db::LedgerConnection has it. commit() and
// rollback() do nothing when no transaction is open; in manual mode the connection opens no
// transaction of its own.
template <typename C>
concept TransactionalConnection = requires(C& conn, bool manual) {
  conn.execute(std::string_view("BEGIN IMMEDIATE"));
  conn.commit();
  conn.rollback();
  { conn.manual_mode() } -> std::convertible_to<bool>;
  conn.set_manual_mode(manual);
};

inline constexpr Logger transaction_logger{"ledger_backend.transaction"};

// The scope of one multi-step write on `conn`.
// - Construction commits a transaction the connection already has open, then runs
//   "BEGIN IMMEDIATE", which takes the write lock at once: what the scope reads is what it writes
//   over. It throws what those statements throw (a busy database after the connection's busy
//   timeout) and then leaves no transaction open and the connection as it was.
// - While the scope lives the connection is in manual mode, so no statement inside it commits
//   part of the work on its own; the mode it had comes back when the scope ends.
// - commit() commits the work. A scope that ends without a successful commit() (an exception, an
//   early return, a failed COMMIT) rolls back. A rollback that fails is logged as
//   "[ledger-db] rollback failed: <reason>" and swallowed, so the error that ended the scope is the
//   one that propagates.
// Not copyable; used by one thread at a time, like its connection.
template <TransactionalConnection Connection>
class ImmediateTransaction {
 public:
  explicit ImmediateTransaction(Connection& conn) : conn_(conn), manual_(conn.manual_mode()) {
    conn_.commit();
    conn_.set_manual_mode(true);
    try {
      conn_.execute(std::string_view("BEGIN IMMEDIATE"));
    } catch (...) {
      conn_.set_manual_mode(manual_);
      throw;
    }
  }

  ~ImmediateTransaction() {
    if (!committed_) {
      try {
        conn_.rollback();
      } catch (const std::exception& error) {
        transaction_logger.error(std::string("[ledger-db] rollback failed: ") + error.what());
      } catch (...) {
        transaction_logger.error("[ledger-db] rollback failed");
      }
    }
    conn_.set_manual_mode(manual_);
  }

  ImmediateTransaction(const ImmediateTransaction&) = delete;
  ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;

  // Commits the scope's work; throws what COMMIT throws (the scope then rolls back when it ends).
  void commit() {
    conn_.commit();
    committed_ = true;
  }

 private:
  Connection& conn_;
  bool manual_;
  bool committed_ = false;
};

// Runs `body` inside an ImmediateTransaction on `conn` and commits when it returns; returns what
// `body` returns. Any exception rolls the work back and propagates.
template <TransactionalConnection Connection, typename Body>
auto with_immediate_transaction(Connection& conn, Body&& body) -> decltype(body()) {
  ImmediateTransaction<Connection> transaction(conn);
  if constexpr (std::is_void_v<decltype(body())>) {
    body();
    transaction.commit();
  } else {
    auto result = body();
    transaction.commit();
    return result;
  }
}

}  // namespace common
