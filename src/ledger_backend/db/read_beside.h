#pragma once
// A read made on a reader of the ledger beside a connection: the std::future form of
// db::beside::read, for callers not moved to it yet.

#include <future>
#include <type_traits>
#include <utility>

#include "ledger_backend/db/beside/beside.h"
#include "ledger_backend/db/connection.h"

namespace db {

// db::beside::read(conn, work) as a future, which is always valid: where no thread or reader can be
// had, its get() runs `work(conn)` on the calling thread, inside a read snapshot of `conn` (or the
// transaction `conn` is in). Get it on the thread that owns `conn`.
template <typename Work>
auto read_beside(const LedgerConnection& conn, Work work) -> std::future<std::invoke_result_t<Work, LedgerConnection&>> {
  // The connection is only read, on the caller's thread, where the read runs inline.
  auto ahead = beside::read(const_cast<LedgerConnection&>(conn), std::move(work));
  return std::async(std::launch::deferred, [ahead = std::move(ahead)]() mutable { return ahead.get(); });
}

}  // namespace db
