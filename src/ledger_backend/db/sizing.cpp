#include "ledger_backend/db/sizing.h"

#include <string>

namespace db {

namespace {

std::int64_t pragma_value(LedgerConnection& conn, const char* name) {
  const auto row = conn.query_one(std::string("PRAGMA ") + name);
  return row && (*row)[0].is_number_integer() ? (*row)[0].get<std::int64_t>() : 0;
}

}  // namespace

ConnectionSizing::ConnectionSizing(LedgerConnection& conn, std::int64_t cache_kib, std::int64_t mmap_bytes)
    : conn_(conn), serial_(static_cast<std::int64_t>(conn.serial())) {
  if (cache_kib > 0) {
    cache_size_ = pragma_value(conn, "cache_size");
    conn.execute("PRAGMA cache_size = " + std::to_string(-cache_kib));
  }
  if (mmap_bytes > 0) {
    mmap_size_ = pragma_value(conn, "mmap_size");
    conn.execute("PRAGMA mmap_size = " + std::to_string(mmap_bytes));
  }
}

ConnectionSizing::~ConnectionSizing() {
  // A connection closed or replaced meanwhile has nothing to give back.
  if (!conn_.is_open() || static_cast<std::int64_t>(conn_.serial()) != serial_) return;
  try {
    if (cache_size_) conn_.execute("PRAGMA cache_size = " + std::to_string(*cache_size_));
    if (mmap_size_) conn_.execute("PRAGMA mmap_size = " + std::to_string(*mmap_size_));
  } catch (const std::exception&) {
    // Sizes only: the connection works the same with the larger ones.
  }
}

}  // namespace db
