// The sync store's shared helpers: coercions, locked fields, periods, targets, counts and the log.
#include <gtest/gtest.h>

#include <cmath>

#include "ledger_backend/common/transaction.h"
#include "ledger_backend/sync_service/store/store.h"
#include "store_fixture.h"

namespace {

using common::Json;
using namespace sync_service;
using sync_store_test::Ledger;
using sync_store_test::NOW;

// Text is trimmed and has to parse as a whole, so " 2.5 " gives 2.5 while "2x" gives the fallback
// 3.0 instead of 2. Null, blank text, arrays and objects also take the fallback. A boolean counts
// as a number: false with fallback 9.0 gives 0.0.
TEST(SyncHelpers, ToFloat) {
  struct Row {
    Json value;
    double fallback;
    double expected;
  } rows[] = {
      {nullptr, 4.0, 4.0}, {"", 4.0, 4.0},     {"  ", 4.0, 4.0},  {" 2.5 ", 0.0, 2.5},  {"1e3", 0.0, 1000.0},
      {"abc", 1.0, 1.0},   {"1,5", 0.0, 0.0},  {"2x", 3.0, 3.0},  {true, 0.0, 1.0},    {false, 9.0, 0.0},
      {Json::array({1}), 7.0, 7.0},             {Json::object(), 7.0, 7.0},              {-3, 0.0, -3.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.dump());
    EXPECT_EQ(_to_float(row.value, row.fallback), row.expected);
  }
  // NaN compares unequal even to itself, so it can't sit in the table, which checks with
  // EXPECT_EQ.
  EXPECT_TRUE(std::isnan(_to_float("nan")));
  EXPECT_EQ(_to_float("-inf"), -INFINITY);
}

TEST(SyncHelpers, LockedFields) {
  using Names = std::vector<std::string>;
  // A string is decoded as JSON first, and only an array yields names; broken text, an object or a
  // bare scalar gives an empty list instead of throwing. An array that is already decoded is taken
  // as it is. Parsing keeps repeats.
  struct Row {
    Json raw;
    Names names;
  } rows[] = {
      {nullptr, {}},
      {"", {}},
      {"not json", {}},
      {R"({"note": 1})", {}},
      {R"("note")", {}},
      {"5", {}},
      {5, {}},
      {false, {}},
      {R"(["note", "value_c", "note"])", {"note", "value_c", "note"}},
      {Json::array({"a", "b"}), {"a", "b"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.raw.dump());
    EXPECT_EQ(_parse_locked(row.raw), row.names);
  }
  // Repeats are dropped on writing, not on reading: the first occurrence stays in its place.
  // Non-ASCII names are written unescaped.
  EXPECT_EQ(_dump_locked({"note", "value_c", "note"}), R"(["note", "value_c"])");
  EXPECT_EQ(_dump_locked({}), "[]");
  EXPECT_EQ(_dump_locked({"备注", "a\"b"}), R"(["备注", "a\"b"])");
  EXPECT_EQ(_parse_locked(_dump_locked({"备注", "a\"b", "备注"})), (Names{"备注", "a\"b"}));
}

// A real name wins over the date. A blank name or "auto", in any case and with spaces around it,
// takes the first seven characters of occurred_at, or the month of NOW (2024-06) when the date
// doesn't have that shape. "2024-3" is one character short and falls back, while "abcd-efgh"
// passes as "abcd-ef" because digits aren't checked.
TEST(SyncHelpers, PeriodOfASyncedRecord) {
  struct Row {
    const char* name;
    const char* occurred_at;
    const char* period;
  } rows[] = {
      {"第五期", "2024-03-05 10:00:00", "第五期"},
      {" AUTO ", "2024-03-05 10:00:00", "2024-03"},
      {"", "2024/03/05", "2024-06"},
      {"", "2024-3", "2024-06"},
      {"auto", "abcd-efgh", "abcd-ef"},
      {"auto", "", "2024-06"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " / " + row.occurred_at);
    EXPECT_EQ(_resolve_period_name(row.name, row.occurred_at, NOW), row.period);
  }
}

// Null and an empty array both mean every target. Names are trimmed and matched in any case, and
// "reconcile" is another name for match.
TEST(SyncHelpers, SyncTargets) {
  using Targets = std::set<std::string>;
  const Targets all = {"cs_contract", "eco_furnace", "match"};
  struct Row {
    Json targets;
    Targets expected;
  } rows[] = {
      {nullptr, all},
      {Json::array(), all},
      {Json::array({"ECO", " cs "}), {"cs_contract", "eco_furnace"}},
      {Json::array({"reconcile"}), {"match"}},
      {Json::array({"all", "bogus"}), all},
      {Json::array({"hl", "*"}), all},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.targets.dump());
    EXPECT_EQ(_normalize_targets(row.targets), row.expected);
  }
  // Order matters: entries are read from left to right and "all" ends the reading, so "bogus"
  // raises before "all" but passes after it. The message quotes text, but shows a number bare and
  // null as None.
  struct Bad {
    Json targets;
    const char* message;
  } bad[] = {
      {Json::array({"bogus", "all"}), "未知的同步目标：'bogus'"},
      {Json::array({""}), "未知的同步目标：''"},
      {Json::array({5}), "未知的同步目标：5"},
      {Json::array({nullptr}), "未知的同步目标：None"},
  };
  for (const Bad& row : bad) {
    SCOPED_TRACE(row.targets.dump());
    try {
      _normalize_targets(row.targets);
      // This failure isn't fatal, so the remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const common::ValueError& error) {
      EXPECT_STREQ(error.what(), row.message);
    }
  }
}

using SyncStoreHelpers = Ledger;

TEST_F(SyncStoreHelpers, SettingsCountsAndTheLog) {
  EXPECT_EQ(_get_app_setting(conn, "eco_full_history_synced_at"), "");
  _set_app_setting(conn, "eco_full_history_synced_at", "  2024-01-02 03:04:05 ");
  EXPECT_TRUE(conn.in_transaction());  // left for the caller to commit
  EXPECT_EQ(_get_app_setting(conn, "eco_full_history_synced_at"), "2024-01-02 03:04:05");
  // Undoing the write proves that the setter didn't commit on its own.
  conn.rollback();
  EXPECT_EQ(_get_app_setting(conn, "eco_full_history_synced_at"), "");

  EXPECT_EQ(_count(conn, CountedTable::RawEcoFurnaces), 0);
  EXPECT_EQ(counted_table_name(CountedTable::RawPurchaseOrders), "raw_purchase_orders");

  // Counts are coerced to integers: 3.9 is cut to 3 and the text "7" becomes 7. Unlike the
  // settings writer, the log leaves no transaction open.
  _log_sync(conn, "eco_furnace", "2024-06-01 11:59:00", "ok", 3.9, "7", "", NOW);
  _log_sync(conn, "match", "2024-06-01 11:59:00", "error", 0, 0, "boom", NOW);
  EXPECT_FALSE(conn.in_transaction());
  auto rows = conn.execute("SELECT source, finished_at, status, fetched_count, upserted_count, message FROM sync_logs");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].to_object(), Json::parse(R"({"source": "eco_furnace", "finished_at": "2024-06-01 12:00:00",
      "status": "ok", "fetched_count": 3, "upserted_count": 7, "message": ""})"));
  EXPECT_EQ(rows[1]["message"], "boom");
  // A count that isn't numeric throws and leaves no row behind, so the total below stays at 2.
  EXPECT_THROW(_log_sync(conn, "match", NOW, "ok", "x", 0, "", NOW), common::ValueError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_logs"), 2);
}

TEST_F(SyncStoreHelpers, DefaultPeriodJoinsTheOpenTransaction) {
  // Baseline for showing that "auto" adds no row to periods.
  const std::int64_t periods = count("SELECT COUNT(*) FROM periods");
  EXPECT_EQ(_default_period(conn), "auto");
  db::update_settings(conn, Json{{"default_period", "Auto"}});
  EXPECT_EQ(_default_period(conn), "auto");
  EXPECT_EQ(count("SELECT COUNT(*) FROM periods"), periods);

  // Written with plain SQL so the stored value keeps its spaces and has no periods row yet; the
  // read has to trim it. The commit closes this write's transaction before the scope below opens
  // its own.
  conn.execute("INSERT OR REPLACE INTO app_settings(key, value) VALUES ('default_period', '  第九期 ')");
  conn.commit();
  {
    common::ImmediateTransaction<db::LedgerConnection> scope(conn);
    // Reading a named default also inserts its missing periods row, inside the caller's
    // transaction.
    EXPECT_EQ(_default_period(conn), "第九期");
    EXPECT_EQ(count("SELECT COUNT(*) FROM periods WHERE name = '第九期'"), 1);
  }  // no commit: rolled back
  // Had the helper committed by itself, the row would have outlived the rollback and this count
  // would be 1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM periods WHERE name = '第九期'"), 0);
}

}  // namespace
