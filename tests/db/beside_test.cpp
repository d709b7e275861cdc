#include "ledger_backend/db/beside/beside.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ledger_backend/db/connection.h"
#include "support/temp_dir.h"

namespace {

using db::LedgerConnection;
namespace beside = db::beside;

std::int64_t count_rows(LedgerConnection& conn) { return (*conn.query_one("SELECT COUNT(*) FROM t"))[0].get<std::int64_t>(); }

// Every test starts from a pool without threads or readers and the default setting, and leaves it so.
class Beside : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    beside::_set_faults_for_testing({});
    beside::_restart_for_testing();
    beside::set_threads(beside::default_threads());
  }
  LedgerConnection ledger(const std::string& name, int rows) {
    LedgerConnection conn = db::get_connection(dir_.file(name));
    conn.execute("CREATE TABLE IF NOT EXISTS t (v INTEGER)");
    for (int v = 0; v < rows; ++v) conn.execute("INSERT INTO t VALUES (?)", {v});
    conn.commit();
    return conn;
  }
  test_support::TempDir dir_;
};

// The ways work beside can be denied; each must give what the pool gives.
struct Shortage {
  const char* name;
  unsigned threads;
  beside::Faults faults;
};
const Shortage kShortages[] = {
    {"pool", 4, {}},
    {"no threads (setting 0)", 0, {}},
    {"the first thread start fails", 1, {1, 0}},
    {"the second thread start fails", 2, {2, 0}},
    {"the first reader open fails", 4, {0, 1}},
    {"the second reader open fails", 4, {0, 2}},
};

// A little of everything the capability gives, on `conn` inside its write lock: a read beside with a
// read nested in it, a stream over two reading lanes with an item that fails, a fan-out and a relay.
std::vector<std::int64_t> workload(LedgerConnection& conn) {
  std::vector<std::int64_t> out;
  db::ImmediateTransaction writing(conn);
  // Written inside the lock but to a table no read below looks at.
  conn.execute("CREATE TABLE IF NOT EXISTS other (v INTEGER)");
  conn.execute("INSERT INTO other VALUES (1)");
  auto read = beside::read(conn, [](LedgerConnection& reader) {
    auto nested = beside::read(reader, [](LedgerConnection& again) { return count_rows(again); });
    return count_rows(reader) * 100 + nested.get();
  });
  auto stream = beside::Stream<std::int64_t>::reading(conn, 7, 2, 3, [](LedgerConnection& reader) {
    return beside::Stream<std::int64_t>::Maker([&reader](std::size_t i) -> std::int64_t {
      if (i == 3) throw std::runtime_error("item 3");
      return (*reader.query_one("SELECT COALESCE(SUM(v), 0) FROM t WHERE v <= ?", {static_cast<std::int64_t>(i)}))[0]
          .get<std::int64_t>();
    });
  });
  for (std::size_t i = 0; i < 7; ++i) {
    if (i == 5) continue;  // passed over
    try {
      out.push_back(stream.take(i));
    } catch (const std::runtime_error& error) {
      out.push_back(-static_cast<std::int64_t>(std::string(error.what()).size()));
    }
  }
  std::int64_t total = 0;
  for (std::int64_t part : beside::fan_out(10, 2, [](std::size_t begin, std::size_t end) {
         std::int64_t sum = 0;
         for (std::size_t i = begin; i < end; ++i) sum += static_cast<std::int64_t>(i);
         return sum;
       })) {
    total += part;
  }
  out.push_back(total);
  beside::Relay<std::int64_t> relay(2, [&out](std::int64_t&& v) { out.push_back(v); });
  for (std::int64_t v = 0; v < 5; ++v) relay.push([v] { return v * v; });
  relay.finish();
  out.push_back(read.get());
  return out;
}

TEST_F(Beside, EveryShortageGivesThePoolsResultOnTheCallersThread) {
  LedgerConnection conn = ledger("ledger.db", 6);
  // The stream's sums (item 3 fails, item 5 is passed over), the fan-out's total, the relay's
  // squares in order, the nested read.
  const std::vector<std::int64_t> expected = {0, 1, 3, -6, 10, 15, 45, 0, 1, 4, 9, 16, 606};
  EXPECT_EQ(workload(conn), expected);
  for (const Shortage& shortage : kShortages) {
    SCOPED_TRACE(shortage.name);
    reset();
    beside::set_threads(shortage.threads);
    beside::_set_faults_for_testing(shortage.faults);
    EXPECT_EQ(workload(conn), expected);
  }
  // Every thread start and every reader open of the workload failing in turn.
  for (std::uint64_t k = 1; k <= 8; ++k) {
    for (const beside::Faults faults : {beside::Faults{k, 0}, beside::Faults{0, k}}) {
      SCOPED_TRACE("fault " + std::to_string(faults.thread_start) + "/" + std::to_string(faults.reader_open));
      reset();
      beside::_set_faults_for_testing(faults);
      EXPECT_EQ(workload(conn), expected);
    }
  }
}

TEST_F(Beside, AReadBesideSeesTheStateTheWriterFoundNotItsOwnWrites) {
  LedgerConnection conn = ledger("ledger.db", 2);
  LedgerConnection other = db::get_connection(dir_.file("ledger.db"));
  for (const Shortage& shortage : kShortages) {
    SCOPED_TRACE(shortage.name);
    reset();
    beside::set_threads(shortage.threads);
    beside::_set_faults_for_testing(shortage.faults);
    beside::Confirm confirm(conn);
    auto before_lock = beside::read(conn, [](LedgerConnection& reader) { return count_rows(reader); });
    db::ImmediateTransaction writing(conn);
    EXPECT_TRUE(confirm.holds(conn));
    EXPECT_EQ(before_lock.get(), 2);
    auto ahead = beside::read(conn, [](LedgerConnection& reader) { return count_rows(reader); });
    EXPECT_EQ(ahead.get(), 2);
  }
  // A commit of another connection between the read and the lock is caught.
  beside::Confirm confirm(conn);
  auto stale = beside::read(conn, [](LedgerConnection& reader) { return count_rows(reader); });
  other.execute("INSERT INTO t VALUES (9)");
  other.commit();
  {
    db::ReadSnapshot snapshot(conn);
    EXPECT_FALSE(confirm.holds(conn));
  }
  EXPECT_EQ(stale.get(), 2);
  // A connection with work of its own open cannot be read beside.
  conn.execute("INSERT INTO t VALUES (10)");
  EXPECT_FALSE(beside::Confirm(conn).usable());
  conn.rollback();
}

TEST_F(Beside, ReadersAreOpenedOncePerLedgerAndKept) {
  LedgerConnection first = ledger("first.db", 1);
  LedgerConnection second = ledger("second.db", 3);
  beside::set_threads(1);
  const beside::Counts start = beside::counts();
  const auto read_count = [](LedgerConnection& conn) {
    return beside::read(conn, [](LedgerConnection& reader) { return count_rows(reader); }).get();
  };
  for (int k = 0; k < 3; ++k) EXPECT_EQ(read_count(first), 1);
  EXPECT_EQ(beside::counts().threads_started - start.threads_started, 1u);
  EXPECT_EQ(beside::counts().readers_opened - start.readers_opened, 1u);
  EXPECT_EQ(read_count(second), 3);  // another ledger: reopened
  EXPECT_EQ(beside::counts().readers_opened - start.readers_opened, 2u);
  // A file replaced at the same path is not read through the old reader.
  const std::string path = dir_.file("second.db");
  second.close();
  std::filesystem::remove(path);
  LedgerConnection replaced = ledger("second.db", 5);
  EXPECT_EQ(read_count(replaced), 5);
  EXPECT_EQ(beside::counts().readers_opened - start.readers_opened, 3u);
  // An in-memory ledger has no reader: the read runs inline.
  LedgerConnection memory = db::get_connection(":memory:");
  memory.execute("CREATE TABLE t (v INTEGER)");
  auto inline_read = beside::read(memory, [](LedgerConnection& reader) { return count_rows(reader); });
  EXPECT_FALSE(inline_read.beside());
  EXPECT_EQ(inline_read.get(), 0);
}

TEST_F(Beside, TheLedgersVersionMovesWithAnotherConnectionsCommitAndAReplacedFile) {
  LedgerConnection writer = ledger("watched.db", 1);
  const std::string path = dir_.file("watched.db");
  const beside::LedgerVersion first = beside::ledger_version(path);
  EXPECT_EQ(beside::ledger_version(path), first);  // nothing committed in between
  EXPECT_EQ(beside::ledger_version_if_watched(path), first);
  EXPECT_EQ(beside::ledger_version_if_watched(dir_.file("other.db")), std::nullopt);  // never opens one
  writer.execute("INSERT INTO t VALUES (2)");
  EXPECT_EQ(beside::ledger_version(path), first);  // not yet committed
  writer.commit();
  const beside::LedgerVersion committed = beside::ledger_version(path);
  EXPECT_NE(committed, first);
  EXPECT_EQ(committed.watch, first.watch);
  // Another file at the path starts a new watch, whatever its own versions are.
  writer.close();
  std::filesystem::remove(path);
  LedgerConnection replaced = ledger("watched.db", 1);
  EXPECT_EQ(beside::ledger_version_if_watched(path), std::nullopt);  // the watch is of the old file
  const beside::LedgerVersion after = beside::ledger_version(path);
  EXPECT_NE(after.watch, committed.watch);
  EXPECT_EQ(beside::ledger_version(path), after);
}

TEST_F(Beside, AStreamStopsWhenLetGoAndTheOldFutureFormIsNeverInvalid) {
  LedgerConnection conn = ledger("ledger.db", 1);
  std::atomic<int> made{0};
  {
    auto stream = beside::Stream<int>::making(1000000, 4, [&made](std::size_t i) {
      ++made;
      return static_cast<int>(i);
    });
    EXPECT_EQ(stream.take(0), 0);
    EXPECT_EQ(stream.take(10), 10);
  }  // cancelled: the lane stops within its window
  EXPECT_LT(made.load(), 100);
  // A lane that cannot even begin hands its failure to every item it owes, beside or inline.
  for (const unsigned threads : {4u, 0u}) {
    beside::set_threads(threads);
    auto broken = beside::Stream<int>::reading(conn, 4, 2, 2, [](LedgerConnection& reader) -> beside::Stream<int>::Maker {
      reader.execute("SELECT * FROM no_such_table");
      return [](std::size_t i) { return static_cast<int>(i); };
    });
    EXPECT_THROW(broken.take(0), db::DatabaseError);
    EXPECT_THROW(broken.take(3), db::DatabaseError);
  }
  beside::set_threads(beside::default_threads());
  // A long read asked to stop hands back what it returned.
  auto stopping = beside::read(conn, [](LedgerConnection&, const beside::Stop& stop) {
    while (!stop.requested()) std::this_thread::yield();
    return 7;
  });
  stopping.stop();
  EXPECT_EQ(stopping.get(), 7);
  for (const Shortage& shortage : kShortages) {
    SCOPED_TRACE(shortage.name);
    reset();
    beside::set_threads(shortage.threads);
    beside::_set_faults_for_testing(shortage.faults);
    auto ahead = beside::read(conn, [](LedgerConnection& reader) { return count_rows(reader); });
    EXPECT_EQ(ahead.get(), 1);
  }
}

TEST_F(Beside, LettingGoRunsTheDestructorOffTheCallersThreadOrHere) {
  struct Marks {
    std::atomic<int>* gone;
    ~Marks() {
      if (gone != nullptr) ++*gone;
    }
    Marks(std::atomic<int>* g) : gone(g) {}
    Marks(Marks&& other) noexcept : gone(std::exchange(other.gone, nullptr)) {}
  };
  std::atomic<int> gone{0};
  for (const Shortage& shortage : kShortages) {
    SCOPED_TRACE(shortage.name);
    reset();
    beside::set_threads(shortage.threads);
    beside::_set_faults_for_testing(shortage.faults);
    beside::Ahead<void> freeing = beside::let_go(std::make_unique<Marks>(&gone));
    freeing = {};
  }
  EXPECT_EQ(gone.load(), static_cast<int>(std::size(kShortages)));
}

}  // namespace
