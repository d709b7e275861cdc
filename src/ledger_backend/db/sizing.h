#pragma once
// The memory one connection gives SQLite, enlarged for one long piece of work and given back after.

#include <cstdint>
#include <optional>

#include "ledger_backend/db/connection.h"

namespace db {

// While it lives, `conn` keeps up to `cache_kib` KiB of pages in its page cache and reads the
// database file through a memory map of up to `mmap_bytes` (0 leaves either as it is); then the
// connection gets back the sizes it had. Settings only: what the connection reads and writes is
// the same either way. Errors setting a size raise DatabaseError from the constructor; restoring is
// best effort.
class ConnectionSizing {
 public:
  ConnectionSizing(LedgerConnection& conn, std::int64_t cache_kib, std::int64_t mmap_bytes);
  ~ConnectionSizing();
  ConnectionSizing(const ConnectionSizing&) = delete;
  ConnectionSizing& operator=(const ConnectionSizing&) = delete;

 private:
  LedgerConnection& conn_;
  std::int64_t serial_;
  std::optional<std::int64_t> cache_size_;  // PRAGMA cache_size before, when changed
  std::optional<std::int64_t> mmap_size_;   // PRAGMA mmap_size before, when changed
};

}  // namespace db
