// Workers keep their ledger connection between requests, yet every request sees the ledger as a
// connection opened for it would.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/server/http_server.h"
#include "live_server.h"

using server_test::LiveServer;

namespace {

void add_records(const std::string& path, int n) {
  auto conn = db::get_connection(path);
  for (int i = 0; i < n; ++i) {
    conn.execute("INSERT INTO furnace_records(period_name, recipe_name) VALUES ('p', 'r')");
  }
  conn.commit();
}

// The record counts health reports to `clients` concurrent clients sending `each` requests each,
// so that several workers answer.
std::vector<std::int64_t> health_counts(const LiveServer& live, int clients, int each) {
  std::vector<std::vector<std::int64_t>> seen(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&live, &seen, c, each] {
      for (int i = 0; i < each; ++i) {
        auto r = live.get("/api/health");
        seen[static_cast<std::size_t>(c)].push_back(
            r.status == 200 ? common::parse_json(r.body).at("record_count").get<std::int64_t>() : -r.status);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::int64_t> all;
  for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  return all;
}

TEST(WorkerConnections, EveryRequestSeesTheLedgerAsAFreshConnectionWould) {
  LiveServer live;
  const std::string path = live.server().db_path;
  const int workers = server::WORKER_THREADS;
  auto all_equal = [](const std::vector<std::int64_t>& counts, std::int64_t expected) {
    for (std::int64_t c : counts) {
      if (c != expected) {
        return ::testing::AssertionFailure() << "a request saw " << c << ", not " << expected;
      }
    }
    return ::testing::AssertionSuccess();
  };

  EXPECT_TRUE(all_equal(health_counts(live, workers, 4), 0));
  // The connections stay open between requests: the log that the last close removes stays.
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));

  add_records(path, 3);  // committed by another connection
  EXPECT_TRUE(all_equal(health_counts(live, workers, 4), 3));

  {
    auto conn = db::get_connection(path);
    conn.execute("DROP TABLE furnace_records");  // the set-up makes it again
  }
  EXPECT_TRUE(all_equal(health_counts(live, workers, 4), 0));

  const std::string replacement = live.dir().file("replacement.db");
  db::init_db(replacement).close();
  add_records(replacement, 2);
  std::filesystem::rename(replacement, path);
  EXPECT_TRUE(all_equal(health_counts(live, workers, 4), 2));
  {
    auto conn = db::get_connection(path);
    EXPECT_EQ((*conn.query_one("PRAGMA integrity_check"))[0], "ok");
  }

  std::filesystem::remove(path);
  EXPECT_TRUE(all_equal(health_counts(live, workers, 4), 0));
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
