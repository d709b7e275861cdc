/*
 * Checks how settings are read, validated and stored, and how periods come into being, by running
 * update_settings, get_settings and the ensure_period functions against SQLite databases. The
 * table-driven tests open a fresh in-memory ledger for each case, so no case sees another's
 * writes. The PeriodsOnFile tests open several connections on one file instead, since separate
 * connections to ":memory:" would each get a database of their own. Stored text is read back
 * beside the parsed result because its exact format is part of what is checked. The last two tests
 * set creators of one name against each other, first by chance and then in a forced order.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "db/db_test_util.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/db/settings.h"

namespace {

using common::Json;
using db_test::setting;

const char* const FEE_INVALID = "预估卖出手续费率必须是有效有限数值";
// Both ends belong to the range: 0 and 0.5 are accepted below, -0.0001 and 0.5001 are refused.
const char* const FEE_RANGE = "预估卖出手续费率必须在 0 到 0.5 之间（例如 0.025 代表 2.5%）";
const char* const RATE_INVALID = "USD/CNY 汇率必须是有效有限数值";
// The upper end is judged on the value as given: 100 passes, but 100.00001 is refused although
// four decimals would show it as 100.0000.
const char* const RATE_RANGE = "USD/CNY 汇率必须大于 0 且不超过 100";

// Turns a refusal into its message so that a table row can compare it. An update that is wrongly
// accepted yields "<no error>", which matches no expected message; exceptions of another type pass
// through and fail the test.
std::string error_of(db::LedgerConnection& conn, const Json& updates) {
  try {
    db::update_settings(conn, updates);
  } catch (const common::ValueError& e) {
    // The caller reads the settings back on this same connection, which would see its own pending
    // writes if they were not undone first.
    conn.rollback();
    return e.what();
  }
  return "<no error>";
}

TEST(Settings, ReadingStoredTextWithFallbacks) {
  auto conn = db::get_connection(":memory:");
  // The table is made by hand so that it starts without rows, and each of the three values has to
  // come from its fallback.
  conn.execute("CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  EXPECT_EQ(db::get_settings(conn).dump(),
            R"({"est_sell_fee_rate":0.025,"default_period":"auto","usd_cny_rate":6.7097})");

  // One row for each way of reading: text that is no number gives the default, a padded number is
  // parsed, and the period name comes back as stored.
  conn.execute_many("INSERT INTO app_settings VALUES (?, ?)",
                    {{"est_sell_fee_rate", "abc"}, {"usd_cny_rate", " 7.1 "}, {"default_period", " 第五期 "}});
  Json s = db::get_settings(conn);
  EXPECT_EQ(s["est_sell_fee_rate"], 0.025);
  EXPECT_EQ(s["usd_cny_rate"], 7.1);
  EXPECT_EQ(s["default_period"], " 第五期 ");  // not trimmed on reading

  // Unlike "abc", "nan" parses as a number, so the default does not replace it. isnan is needed
  // because NaN compares unequal even to itself.
  conn.execute("UPDATE app_settings SET value = 'nan' WHERE key = 'est_sell_fee_rate'");
  EXPECT_TRUE(std::isnan(db::get_settings(conn)["est_sell_fee_rate"].get<double>()));
}

// The fee is stored in a short form and the rate with four fixed decimals, so 0.00005 becomes
// "5e-05" as a fee and "0.0001" as a rate. Plain truncation would not give that rate, nor would
// rounding halves up give 6.7097 for 6.70975; such decimals have no exact double, and the nearest
// one decides.
TEST(Settings, ValidValuesAndTheirStoredText) {
  struct Case {
    Json updates;
    const char* key;
    const char* stored;
  };
  const Case cases[] = {
      {{{"est_sell_fee_rate", 0}}, "est_sell_fee_rate", "0.0"},
      {{{"est_sell_fee_rate", 0.5}}, "est_sell_fee_rate", "0.5"},
      {{{"est_sell_fee_rate", " 0.03 "}}, "est_sell_fee_rate", "0.03"},
      {{{"est_sell_fee_rate", 0.00005}}, "est_sell_fee_rate", "5e-05"},
      {{{"est_sell_fee_rate", false}}, "est_sell_fee_rate", "0.0"},
      {{{"usd_cny_rate", 100}}, "usd_cny_rate", "100.0000"},
      {{{"usd_cny_rate", "7"}}, "usd_cny_rate", "7.0000"},
      {{{"usd_cny_rate", 6.70975}}, "usd_cny_rate", "6.7097"},
      {{{"usd_cny_rate", 0.00005}}, "usd_cny_rate", "0.0001"},
      {{{"default_period", "AUTO"}}, "default_period", "AUTO"},
      {{{"default_period", " 第五期\u3000"}}, "default_period", "第五期"},
      {{{"default_period", 202401}}, "default_period", "202401"},
  };
  for (const auto& c : cases) {
    auto conn = db::init_db(":memory:");
    Json result = db::update_settings(conn, c.updates);
    // update_settings has committed by the time it returns; the caller has nothing left to commit.
    EXPECT_FALSE(conn.in_transaction()) << c.updates.dump();
    EXPECT_EQ(setting(conn, c.key), c.stored) << c.updates.dump();
    EXPECT_EQ(result, db::get_settings(conn)) << c.updates.dump();
  }
}

// "nan" and "inf" count as invalid, not as out of range. Booleans count as numbers: true is 1 and
// breaks the fee limit, while false is accepted as 0 in the test above. The last case pairs a good
// fee with a bad rate, to show that the good half is not kept either.
TEST(Settings, InvalidValuesAreRefusedWithTheirMessage) {
  struct Case {
    Json updates;
    const char* message;
  };
  const Case cases[] = {
      {{{"est_sell_fee_rate", ""}}, FEE_INVALID},
      {{{"est_sell_fee_rate", "abc"}}, FEE_INVALID},
      {{{"est_sell_fee_rate", "nan"}}, FEE_INVALID},
      {{{"est_sell_fee_rate", "inf"}}, FEE_INVALID},
      {{{"est_sell_fee_rate", Json::array()}}, FEE_INVALID},
      {{{"est_sell_fee_rate", 0.5001}}, FEE_RANGE},
      {{{"est_sell_fee_rate", -0.0001}}, FEE_RANGE},
      {{{"est_sell_fee_rate", true}}, FEE_RANGE},
      {{{"usd_cny_rate", "x"}}, RATE_INVALID},
      {{{"usd_cny_rate", "-inf"}}, RATE_INVALID},
      {{{"usd_cny_rate", 0}}, RATE_RANGE},
      {{{"usd_cny_rate", 100.00001}}, RATE_RANGE},
      {{{"usd_cny_rate", 0.00001}}, RATE_RANGE},  // would be stored as 0.0000
      {{{"default_period", " \t"}}, "账期名称不能为空"},
      {{{"est_sell_fee_rate", 0.03}, {"usd_cny_rate", 0}}, RATE_RANGE},
  };
  for (const auto& c : cases) {
    auto conn = db::init_db(":memory:");
    EXPECT_EQ(error_of(conn, c.updates), c.message) << c.updates.dump();
    // Nothing of the refused call is committed.
    EXPECT_EQ(setting(conn, "est_sell_fee_rate"), "0.025") << c.updates.dump();
    EXPECT_EQ(setting(conn, "usd_cny_rate"), "6.7097") << c.updates.dump();
  }
}

TEST(Settings, SkippedValuesAndIgnoredKeys) {
  auto conn = db::init_db(":memory:");
  Json result = db::update_settings(
      conn, {{"est_sell_fee_rate", nullptr}, {"usd_cny_rate", nullptr}, {"default_period", ""},
             {"other", 5}});
  EXPECT_EQ(result.dump(), R"({"est_sell_fee_rate":0.025,"default_period":"auto","usd_cny_rate":6.7097})");
  // For default_period these empty or zero values mean "no change", as "" does. The numeric
  // settings differ: a rate of 0 is refused and a fee of false is stored as 0.0. Blank text such
  // as " \t" is not skipped but refused.
  for (const Json& skipped : {Json(nullptr), Json(false), Json(0), Json(Json::array()), Json(Json::object())}) {
    db::update_settings(conn, {{"default_period", skipped}});
    EXPECT_EQ(setting(conn, "default_period"), "auto") << skipped.dump();
  }
  EXPECT_FALSE(conn.query_one("SELECT 1 FROM app_settings WHERE key = 'other'"));
  // Keeping "auto" creates no period.
  EXPECT_EQ(conn.execute("SELECT * FROM periods").size(), 0u);
}

// The first call creates the trimmed name, the second finds it, and "Auto" is reserved in any
// letter case, so it is stored as written without becoming a period.
TEST(Settings, DefaultPeriodCreatesTheTrimmedPeriodOnce) {
  auto conn = db::init_db(":memory:");
  db::update_settings(conn, {{"default_period", "  第五期 "}, {"usd_cny_rate", 7}});
  db::update_settings(conn, {{"default_period", "第五期"}});
  db::update_settings(conn, {{"default_period", "Auto"}});
  auto periods = conn.execute("SELECT name, sort_order FROM periods");
  ASSERT_EQ(periods.size(), 1u);
  EXPECT_EQ(periods[0]["name"], "第五期");
  EXPECT_EQ(periods[0]["sort_order"], 10);
  EXPECT_EQ(setting(conn, "default_period"), "Auto");
  // The later calls name only default_period, so the rate from the first one stands.
  EXPECT_EQ(setting(conn, "usd_cny_rate"), "7.0000");
}

TEST(Periods, EnsurePeriod) {
  auto conn = db::init_db(":memory:");
  const std::int64_t first = db::ensure_period(conn, " 第一期 ", std::nullopt);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(db::ensure_period(conn, "第一期", 99), first);  // existing: sort order ignored
  EXPECT_FALSE(conn.in_transaction());
  // Names differing in case are different periods, although "auto" is matched without regard to
  // case.
  const std::int64_t upper = db::ensure_period(conn, "Q1", std::nullopt);
  const std::int64_t lower = db::ensure_period(conn, "q1", std::nullopt);
  EXPECT_NE(upper, lower);
  db::ensure_period(conn, "imported", 50);
  db::ensure_period(conn, "next", std::nullopt);
  std::string orders;
  for (const auto& row : conn.execute("SELECT name, sort_order FROM periods ORDER BY id")) {
    orders += row[0].get<std::string>() + "=" + std::to_string(row[1].get<std::int64_t>()) + " ";
  }
  // Without a given order a period gets ten more than the last one: 10, 20, 30, then 60 after the
  // given 50. Counting rows would have given the fifth period 50.
  EXPECT_EQ(orders, "第一期=10 Q1=20 q1=30 imported=50 next=60 ");

  // Trimming comes before both checks, so an ideographic space alone is an empty name and " AUTO "
  // is still reserved. Here "" is an error, whereas update_settings skips it.
  const std::pair<const char*, const char*> refused[] = {
      {"", "账期名称不能为空"}, {" \u3000 ", "账期名称不能为空"}, {"Auto", "账期名称不能为 auto"},
      {" AUTO ", "账期名称不能为 auto"}};
  for (const auto& [name, message] : refused) {
    try {
      db::ensure_period(conn, name, std::nullopt);
      ADD_FAILURE() << "accepted " << name;
    } catch (const common::ValueError& e) {
      EXPECT_STREQ(e.what(), message) << name;
    }
  }
}

TEST(Periods, UncommittedCreationFollowsTheCallersRollback) {
  auto conn = db::init_db(":memory:");
  db::ensure_period_uncommitted(conn, "第二期", std::nullopt);
  EXPECT_TRUE(conn.in_transaction());
  conn.rollback();
  EXPECT_EQ(conn.execute("SELECT * FROM periods").size(), 0u);
}

using PeriodsOnFile = db_test::LedgerFileTest;

// Creating a period that another connection created meanwhile is not a conflict.
TEST_F(PeriodsOnFile, SimultaneousCreationsOfOnePeriodAllSucceedAndOneMadeIt) {
  constexpr int CREATORS = 16;
  std::vector<db::LedgerConnection> conns;
  // Opened before any thread starts, so that setting up the ledger is not part of the race.
  for (int i = 0; i < CREATORS; ++i) conns.push_back(db::init_db(path_));
  // Sized in advance: each thread writes just its own slot, which needs no lock as long as the
  // vectors do not grow.
  std::vector<db::EnsuredPeriod> results(CREATORS);
  std::vector<std::string> errors(CREATORS);
  std::latch start(CREATORS);
  std::vector<std::thread> threads;
  for (int i = 0; i < CREATORS; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // An exception leaving a thread's function would end the whole process, so its text is
      // carried back to the main thread.
      try {
        results[i] = db::ensure_period_created(conns[i], "2026-12", std::nullopt);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  int created = 0;
  for (int i = 0; i < CREATORS; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(results[i].id, results[0].id) << i;
    EXPECT_FALSE(conns[i].in_transaction()) << i;
    created += results[i].created ? 1 : 0;
  }
  EXPECT_EQ(created, 1);
  auto rows = conns[0].execute("SELECT id, sort_order FROM periods");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], results[0].id);
  EXPECT_EQ(rows[0]["sort_order"], 10);
}

// The race made certain: the loser's look-up finds no row, its insert waits for the write lock
// the winner holds, and the winner commits the same name meanwhile.
TEST_F(PeriodsOnFile, ACreationThatLosesTheRaceAnswersWithTheWinnersRow) {
  db::LedgerConnection winner = db::init_db(path_);
  db::LedgerConnection loser = db::init_db(path_);
  struct Waiting {
    std::promise<void> started;
    // SQLite calls the handler again for each retry, and a second set_value on the promise would
    // throw.
    std::atomic<bool> signalled{false};
  } waiting;
  // Replaces the connection's busy handling. A nonzero return makes SQLite try again, so the loser
  // waits as long as the winner needs.
  sqlite3_busy_handler(
      loser.handle(),
      [](void* context, int) -> int {
        auto* w = static_cast<Waiting*>(context);
        if (!w->signalled.exchange(true)) w->started.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 1;  // keep waiting
      },
      &waiting);

  std::int64_t winner_id = 0;
  // Declared outside the block because a future from std::async waits in its destructor. If the
  // block is left early, the winner's lock is released before that wait begins.
  std::future<db::EnsuredPeriod> lost;
  {
    db::ImmediateTransaction transaction(winner);
    // The order 70 marks the winner's row; one made by the loser in an empty table would carry 10.
    winner.execute("INSERT INTO periods(name, sort_order) VALUES ('2026-12', 70)");
    winner_id = winner.last_insert_rowid();
    lost = std::async(std::launch::async,
                      [&] { return db::ensure_period_created(loser, "2026-12", std::nullopt); });
    // Until the loser waits for the lock (or has failed without waiting, which the checks show).
    std::future<void> started = waiting.started.get_future();
    while (started.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           lost.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    }
    transaction.commit();
  }
  // get() also rethrows whatever the loser threw, so a busy or constraint error would fail the
  // test here.
  const db::EnsuredPeriod period = lost.get();
  EXPECT_FALSE(period.created);
  EXPECT_EQ(period.id, winner_id);
  EXPECT_FALSE(loser.in_transaction());
  auto rows = loser.execute("SELECT id, sort_order FROM periods");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["sort_order"], 70);
}

}  // namespace
