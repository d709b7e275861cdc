// The built program finds the seed data it ships: its first start on an empty data directory
// leaves the skin catalogue and the reference prices in the new ledger, with no network.
#include <gtest/gtest.h>

#include "ledger_backend/db/connection.h"
#include "process_harness.h"
#include "support/temp_dir.h"

namespace {

using run_test::Child;

TEST(SeededStart, FirstStartOnAnEmptyDataDirectorySeedsTheLedger) {
  test_support::TempDir dir;
  Child child = Child::spawn({"--port", "0", "--no-browser", "--data-dir", dir.file("data"), "--auth-token",
                              "0123456789abcdef0123456789ABCDEF"});
  std::optional<std::string> ready = child.read_stdout_line();
  ASSERT_TRUE(ready && ready->starts_with("VESKA_LEDGER_READY ")) << ready.value_or("(no output)");

  auto conn = db::get_connection(dir.file("data/ledger.db"));
  auto count = [&conn](const char* sql) { return (*conn.query_one(sql))[0].get<std::int64_t>(); };
  EXPECT_GT(count("SELECT COUNT(*) FROM skin_collections2 WHERE zh_name <> '' AND collection_name <> ''"), 1000);
  EXPECT_GT(count("SELECT COUNT(*) FROM skin_price WHERE price_usd > 0"), 10000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key IN "
                  "('recipe_collections_seed_version', 'recipe_price_seed_version', 'recipe_supplement_version')"),
            3);
  conn.close();

  child.interrupt();
  EXPECT_EQ(child.wait(), 0) << child.stderr_text();
}

}  // namespace
