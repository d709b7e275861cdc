// ConnectionSizing: the larger sizes hold while it lives, and the connection gets its own back.
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/db/sizing.h"

namespace {

using Sizing = db_test::LedgerFileTest;

std::int64_t pragma(db::LedgerConnection& conn, const char* name) {
  return (*conn.query_one(std::string("PRAGMA ") + name))[0].get<std::int64_t>();
}

TEST_F(Sizing, LargerSizesHoldForTheScopeAndTheOldOnesComeBack) {
  auto conn = db::init_db(path_);
  const std::int64_t cache = pragma(conn, "cache_size");
  const std::int64_t mmap = pragma(conn, "mmap_size");
  {
    db::ConnectionSizing sizing(conn, 65536, 1 << 24);
    EXPECT_EQ(pragma(conn, "cache_size"), -65536);
    EXPECT_EQ(pragma(conn, "mmap_size"), 1 << 24);
  }
  EXPECT_EQ(pragma(conn, "cache_size"), cache);
  EXPECT_EQ(pragma(conn, "mmap_size"), mmap);
  {
    db::ConnectionSizing only_the_map(conn, 0, 1 << 24);  // 0 leaves the cache as it is
    EXPECT_EQ(pragma(conn, "cache_size"), cache);
  }
  EXPECT_EQ(pragma(conn, "mmap_size"), mmap);
}

}  // namespace
