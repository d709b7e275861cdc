#pragma once
// A read made on a reader of the ledger beside a connection, on a thread of its own.

#include <exception>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

#include "ledger_backend/db/connection.h"

namespace db {

// Runs `work(reader)` on a thread of its own, inside a read snapshot of a reader beside `conn`
// (open_reader_beside) that is closed on that thread afterwards. Returns once that snapshot is
// taken: a snapshot `conn` takes after the call holds the same commit or a later one, and while
// `conn` holds the write lock, the very state `conn` found. An invalid future where no reader can
// be opened or its snapshot cannot be taken; the caller then reads on `conn` itself.
template <typename Work>
auto read_beside(const LedgerConnection& conn, Work work) -> std::future<std::invoke_result_t<Work, LedgerConnection&>> {
  std::optional<LedgerConnection> reader = open_reader_beside(conn);
  if (!reader) return {};
  std::promise<void> taken;
  std::future<void> snapshot_taken = taken.get_future();
  auto result = std::async(std::launch::async, [reader = std::move(*reader), taken = std::move(taken),
                                                work = std::move(work)]() mutable {
    LedgerConnection on_thread = std::move(reader);
    std::optional<ReadSnapshot> snapshot;
    try {
      snapshot.emplace(on_thread);
      on_thread.data_version();  // the first read takes the snapshot
    } catch (...) {
      // The promise lives as long as this thread's shared state, not just this call: unless it is
      // told, the caller waits for it for ever.
      taken.set_exception(std::current_exception());
      throw;
    }
    taken.set_value();
    return work(on_thread);
  });
  try {
    snapshot_taken.get();
  } catch (const std::exception&) {
    return {};  // it failed before its snapshot (the thread has ended by now)
  }
  return result;
}

}  // namespace db
