// The purchase-order candidates and pick of one material slot, and the choice of a furnace's ECO
// material batch, each on a small stored pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ledger_backend/common/values.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/sync_service/matching/run_state.h"
#include "support/temp_dir.h"

namespace {

using namespace sync_service::matching_detail;

class PoolTest : public ::testing::Test {
 protected:
  // Stores settled BUFF orders (order id, wear, ordered_at, item name).
  void orders(const std::vector<std::tuple<std::string, double, std::string, std::string>>& rows) {
    for (const auto& [id, wear, at, name] : rows) {
      conn_.execute(
          "INSERT INTO raw_purchase_orders (platform, order_id, item_name, float_value, price, ordered_at, status) "
          "VALUES ('BUFF', ?, ?, ?, 10, ?, 'success')",
          {id, name, wear, at});
    }
  }
  OrderPool& pool() {
    if (!pool_) pool_.emplace(conn_, 7.0, names_);
    return *pool_;
  }
  // The order ids of the slot's candidate list.
  std::vector<std::string> candidates(double wear, std::optional<LocalSeconds> ft = std::nullopt,
                                      const std::string& name = "") {
    std::vector<std::uint32_t> out;
    pool()._po_candidates_for_wear({wear, names_.intern(name), 0, nullptr, ft}, out);
    std::vector<std::string> ids;
    for (const auto index : out) ids.push_back(pool().order(index).order_id);
    return ids;
  }
  std::optional<std::string> pick(double wear, std::int64_t identical) {
    const auto index = pool()._pick_po_for_wear({wear, 0, 0, nullptr, std::nullopt}, identical);
    if (!index) return std::nullopt;
    return pool().order(*index).order_id;
  }

  test_support::TempDir dir_;
  db::LedgerConnection conn_ = db::init_db(dir_.file("ledger.db"));
  TextInterner names_;
  std::optional<OrderPool> pool_;
};

// The pool holds its orders newest first, in just the order SQLite's "ORDER BY ordered_at DESC,
// synced_at DESC" gives: ties in table order, texts before blobs, an empty time last; orders it
// drops (cancelled, without a wear) leave the others' order as it is.
TEST_F(PoolTest, OrdersStandNewestFirstAsTheLedgerSortsThem) {
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> rows = {
      // order id, ordered_at (x'..' a blob), synced_at, status
      {"t1", "2024-05-01 10:00:00", "2024-06-01 00:00:00", "success"},
      {"t2", "2024-05-01 10:00:00", "2024-06-01 00:00:00", "success"},
      {"empty", "", "2024-06-01 00:00:00", "success"},
      {"newer-sync", "2024-05-01 10:00:00", "2024-06-02 00:00:00", "success"},
      {"blob", "x'323032342d30312d3031'", "2024-06-01 00:00:00", "success"},
      {"cancelled", "2024-05-03 10:00:00", "2024-06-01 00:00:00", "已取消"},
      {"t3", "2024-05-01 10:00:00", "2024-06-01 00:00:00", "success"},
      {"latest", "2024-05-02 10:00:00", "x'00'", "success"},
      {"latest-text", "2024-05-02 10:00:00", "2024-06-09 00:00:00", "success"},
      // Times that agree in their first 24 bytes and differ further on or only in length.
      {"long-1", "2024-05-01 10:00:00.000001", "2024-06-01 00:00:00", "success"},
      {"long-10", "2024-05-01 10:00:00.0000010", "2024-06-01 00:00:00", "success"},
      {"long-2", "2024-05-01 10:00:00.000002", "2024-06-01 00:00:00", "success"},
      {"long-sync-1", "2024-05-01 10:00:00", "2024-06-01 00:00:00.0000001", "success"},
      {"long-sync-9", "2024-05-01 10:00:00", "2024-06-01 00:00:00.0000009", "success"}};
  for (const auto& [id, at, synced, status] : rows) {
    const auto literal = [](const std::string& value) {
      return value.rfind("x'", 0) == 0 ? value : "'" + value + "'";
    };
    conn_.execute("INSERT INTO raw_purchase_orders (platform, order_id, float_value, price, ordered_at, synced_at, "
                  "status) VALUES ('BUFF', '" + id + "', 0.25, 10, " + literal(at) + ", " + literal(synced) + ", '" +
                  status + "')");
  }
  std::vector<std::string> expected;
  for (const auto& row : conn_.execute("SELECT order_id FROM raw_purchase_orders WHERE status = 'success' "
                                       "ORDER BY ordered_at DESC, synced_at DESC")) {
    expected.push_back(row[0].get<std::string>());
  }
  ASSERT_EQ(expected, (std::vector<std::string>{"blob", "latest", "latest-text", "long-2", "long-10", "long-1",
                                                 "newer-sync", "long-sync-9", "long-sync-1", "t1", "t2", "t3",
                                                 "empty"}));
  std::vector<std::string> held;
  for (std::uint32_t i = 0; i < pool().size(); ++i) held.push_back(pool().order(i).order_id);
  EXPECT_EQ(held, expected);
}

// A large pool read in stretches at once, all but the first beside the connection, holds what one
// read holds: the same orders in the same order, with the same name ids (names first met in a
// later stretch included), claims and ties across the splits.
TEST_F(PoolTest, StretchesReadBesideHoldWhatOneReadHolds) {
  std::vector<db::Params> rows;
  for (int i = 0; i < 70000; ++i) {
    rows.push_back({i % 5 == 0 ? "C5" : "BUFF", "O" + std::to_string(i),
                    i < 40000 ? "Skin " + std::to_string(i % 60) : "Late " + std::to_string(i % 80),
                    0.01 + (i % 9000) * 0.0001, "2024-05-0" + std::to_string(1 + i % 9) + " 10:00:00",
                    "2024-06-01 00:00:0" + std::to_string(i % 3), i % 17 == 0 ? "已取消" : "success"});
  }
  conn_.execute_many(
      "INSERT INTO raw_purchase_orders (platform, order_id, item_name, float_value, price, ordered_at, synced_at, "
      "status) VALUES (?, ?, ?, ?, 10, ?, ?, ?)",
      rows);
  conn_.execute("INSERT INTO purchase_order_claims (platform, order_id, furnace_record_id, created_at) "
                "VALUES ('BUFF', 'O69001', 1, '2024-06-01 00:00:00')");
  conn_.commit();
  const auto described = [&](bool split) {
    TextInterner names;
    const OrderPool pool(conn_, 7.0, names, split);
    std::string out;
    for (std::uint32_t i = 0; i < pool.size(); ++i) {
      const PoolOrder& order = pool.order(i);
      out += order.order_id + " " + std::to_string(order.platform) + "=" + std::string(names.text(order.platform)) +
             " " + std::to_string(order.item_name) + "=" + std::string(names.text(order.item_name)) + " " +
             std::to_string(order.hash_name) + " " + order.ordered_at + " " + std::to_string(order.wear) + " " +
             std::to_string(order.price_cny) + (order.claimed ? " claimed" : "") + "\n";
    }
    return out;
  };
  const std::string one_read = described(false);
  EXPECT_NE(one_read.find("O69001 "), std::string::npos);
  EXPECT_NE(one_read.find("claimed"), std::string::npos);
  EXPECT_EQ(described(true), one_read);
}

TEST_F(PoolTest, ExactTierBeforeNearOrders) {
  orders({{"far", 0.200001, "", ""}, {"near", 0.2000009, "", ""}, {"exact", 0.200000001, "", ""}});
  EXPECT_EQ(candidates(0.2), std::vector<std::string>{"exact"});
  EXPECT_EQ(pick(0.2, 1), "exact");
}

TEST_F(PoolTest, NearOrdersWhenNoExactOneIsLeft) {
  orders({{"n8", 0.3000008, "2024-01-02 00:00:00", ""}, {"n5", 0.3000005, "2024-01-01 00:00:00", ""},
          {"exact", 0.3, "2024-01-03 00:00:00", ""}});
  EXPECT_EQ(candidates(0.3), std::vector<std::string>{"exact"});
  // Once the exact order is taken (bound, contended or withheld), the near ones remain, closest first.
  std::vector<std::uint32_t> all;
  pool()._po_candidates_for_wear({0.3, 0, 0, nullptr, std::nullopt}, all);
  pool().mark_contended(all.front());
  EXPECT_EQ(candidates(0.3), (std::vector<std::string>{"n5", "n8"}));
  EXPECT_EQ(pick(0.3, 1), std::nullopt);  // two candidates for one slot: ambiguous
  EXPECT_EQ(pick(0.3, 2), "n5");
}

TEST_F(PoolTest, ExcludedOrdersAreSkipped) {
  orders({{"a", 0.4, "", ""}, {"b", 0.4000004, "", ""}});
  std::vector<std::uint32_t> all;
  pool()._po_candidates_for_wear({0.4, 0, 0, nullptr, std::nullopt}, all);
  ASSERT_EQ(all.size(), 1u);
  const std::vector<std::uint32_t> excluded = {all.front()};
  std::vector<std::uint32_t> out;
  pool()._po_candidates_for_wear({0.4, 0, 0, &excluded, std::nullopt}, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(pool().order(out.front()).order_id, "b");
}

TEST_F(PoolTest, OrdersBoughtAfterTheFurnaceAreDropped) {
  orders({{"on-time", 0.5, "2024-05-10 12:05:00", ""}, {"late", 0.5, "2024-05-10 12:05:01", ""},
          {"day-before", 0.5, "2024-05-09 18:00:00", ""}, {"undated", 0.5, "", ""}, {"bad", 0.5, "soon", ""}});
  const auto ft = local_seconds(std::string_view("2024-05-10 12:00:00"));
  // Sorted by ordered_at text: the undated order first.
  EXPECT_EQ(candidates(0.5, ft), (std::vector<std::string>{"undated", "day-before", "on-time", "bad"}));
  EXPECT_EQ(candidates(0.5).size(), 5u);
}

TEST_F(PoolTest, EqualWearsSortByTimeThenIdTextAndSlotsOfABucketTakeThemInTurn) {
  orders({{"9", 0.6, "2024-01-01 00:00:00", ""}, {"10", 0.6, "2024-01-01 00:00:00", ""},
          {"early", 0.6, "2023-12-31 00:00:00", ""}});
  EXPECT_EQ(candidates(0.6), (std::vector<std::string>{"early", "10", "9"}));
  EXPECT_EQ(pick(0.6, 1), std::nullopt);
  EXPECT_EQ(pick(0.6, 0), std::nullopt);  // 0 counts as 1
  EXPECT_EQ(pick(0.6, 3), "early");
}

TEST_F(PoolTest, SkinNamesMustAgreeWhenBothAreKnown) {
  orders({{"ak", 0.7, "", "AK-47 | 红线 (久经沙场)"}, {"awp", 0.7, "", "AWP | 二西莫夫"}, {"blank", 0.7, "", ""}});
  EXPECT_EQ(candidates(0.7, std::nullopt, "AK-47 | 红线"), (std::vector<std::string>{"ak", "blank"}));
  EXPECT_EQ(candidates(0.7).size(), 3u);  // a slot without a name takes any skin
}

// A slot picked among what its scan met before anything was marked gets the order a scan of the
// whole pool gives it now, whatever was bound, contended or withheld since: exact and near tiers,
// equal wears and times, skins and furnace times mixed.
TEST_F(PoolTest, PickAmongWhatAnEarlierScanMetIsThePoolsPick) {
  // Ten wears far apart, each with two orders of the wear itself and two near it.
  const std::vector<double> offsets = {0.0, 0.0, 4e-7, 9e-7};
  const std::vector<std::string> skins = {"", "AK-47 | 红线 (久经沙场)", "AWP | 二西莫夫 (略有磨损)"};
  std::vector<std::tuple<std::string, double, std::string, std::string>> rows;
  for (int i = 0; i < 40; ++i) {
    rows.emplace_back("o" + std::to_string(i), 0.2 + 0.001 * (i % 10) + offsets[i / 10],
                      i % 7 == 0 ? "" : "2024-05-0" + std::to_string(1 + i % 3) + " 12:00:00", skins[i % 3]);
  }
  orders(rows);
  struct Slot {
    SlotQuery query;
    std::vector<std::uint32_t> met;
  };
  std::vector<Slot> slots;
  OrderPool::SkinMemo memo;
  const auto ft = local_seconds(std::string_view("2024-05-02 12:00:00"));
  for (const double wear : {0.2, 0.2000006, 0.203, 0.2030005, 0.207, 0.2070002, 0.5}) {
    for (const std::string& skin : {std::string(), std::string("AK-47 | 红线"), std::string("AWP | 二西莫夫")}) {
      for (const auto furnace_time : {std::optional<LocalSeconds>(), ft}) {
        Slot slot{{wear, names_.intern(skin), 0, nullptr, furnace_time}, {}};
        pool().scan_for_wear(slot.query, slot.met, memo);
        slots.push_back(std::move(slot));
      }
    }
  }
  std::uint32_t seed = 7;
  const auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) % 1000; };
  for (int round = 0; round < 6; ++round) {
    for (std::uint32_t i = 0; i < pool().size(); ++i) {
      if (next() < 100) pool().mark_used(i);
    }
    for (Slot& slot : slots) {
      std::vector<std::uint32_t> excluded;
      for (const std::uint32_t index : slot.met) {
        if (next() < 200) excluded.push_back(index);
      }
      std::sort(excluded.begin(), excluded.end());
      slot.query.excluded = excluded.empty() ? nullptr : &excluded;
      for (std::int64_t identical = 0; identical <= 6; ++identical) {
        const auto whole = pool()._pick_po_for_wear(slot.query, identical);
        EXPECT_EQ(pool()._pick_po_among(slot.query, slot.met.data(), slot.met.size(), identical), whole)
            << "round " << round << " wear " << slot.query.wear << " identical " << identical;
      }
      slot.query.excluded = nullptr;
    }
  }
}

// Orders of one platform and status differ only in their stored raw JSON: an empty object, blank or
// broken text, and an object that cancels the order or names its currency each keep their own
// verdict, whichever of them the pool meets first.
TEST_F(PoolTest, RawJsonDecidesEachOrderWhateverOrderTheyAreMetIn) {
  struct Case {
    const char* id;
    std::string raw;
    bool kept;
    const char* currency;
  };
  const std::vector<Case> cases = {
      {"empty", "{}", true, "CNY"},
      {"blank", "", true, "CNY"},
      {"broken", "{", true, "CNY"},
      {"spaced", "{ }", true, "CNY"},
      {"cancelled", R"({"statusCode": 11})", false, ""},
      {"usd", R"({"currency": "usd"})", true, "USD"},
  };
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "newest first" : "oldest first");
    conn_.execute("DELETE FROM raw_purchase_orders");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::size_t minute = reversed ? cases.size() - i : i;
      conn_.execute(
          "INSERT INTO raw_purchase_orders (platform, order_id, float_value, price, ordered_at, status, raw_json) "
          "VALUES ('BUFF', ?, 0.3, 10, ?, 'success', ?)",
          {cases[i].id, "2024-05-10 10:0" + std::to_string(minute) + ":00", cases[i].raw});
    }
    TextInterner names;
    OrderPool pool(conn_, 7.0, names);
    for (const Case& c : cases) {
      std::optional<std::string> currency;
      for (std::uint32_t i = 0; i < pool.size(); ++i) {
        if (pool.order(i).order_id == c.id) currency = pool.order(i).currency;
      }
      EXPECT_EQ(currency.has_value(), c.kept) << c.id;
      if (currency) {
        EXPECT_EQ(*currency, c.currency) << c.id;
      }
    }
  }
}

class BatchTest : public ::testing::Test {
 protected:
  // One batch: `items` transfers of 10.0 each, the last created at `last_create`, updated at `update`.
  void batch(const std::string& update, const std::string& last_create, int items, double amount = 10.0) {
    for (int i = 0; i < items; ++i) {
      conn_.execute(
          "INSERT INTO raw_eco_materials (order_num, paint_wear, order_amount, create_time, update_time) "
          "VALUES (?, '0.1', ?, ?, ?)",
          {update + "#" + std::to_string(i), amount, i + 1 == items ? last_create : "2024-05-10 11:00:00", update});
    }
  }
  // The update time of the batch picked for a furnace at `ft`.
  std::string picked(const std::string& ft, std::int64_t my_slots = 0, double value_c = 100.0) {
    TextInterner names;
    BatchBook book(conn_, names);
    const auto index = book._pick_batch(local_seconds(std::string_view(ft)), my_slots, value_c);
    return index ? book.batches()[*index].update_time : "none";
  }

  test_support::TempDir dir_;
  db::LedgerConnection conn_ = db::init_db(dir_.file("ledger.db"));
};

TEST_F(BatchTest, TimeWindowsAreInclusive) {
  struct Row {
    const char* last_create;
    const char* update;
    bool fits;
  } rows[] = {
      {"2024-05-10 12:00:00", "2024-05-10 12:01:00", true},   // created at the furnace time
      {"2024-05-10 11:20:00", "2024-05-10 12:01:00", true},   // 2400 s before
      {"2024-05-10 11:19:59", "2024-05-10 12:01:00", false},  // 2401 s before
      {"2024-05-10 12:00:01", "2024-05-10 12:01:00", false},  // after the furnace
      {"2024-05-10 11:50:00", "2024-05-10 11:59:00", true},   // updated 60 s before
      {"2024-05-10 11:50:00", "2024-05-10 11:58:59", false},  // 61 s before
      {"2024-05-10 11:50:00", "2024-05-10 17:00:00", true},   // 18000 s after
      {"2024-05-10 11:50:00", "2024-05-10 17:00:01", false},  // 18001 s after
  };
  for (const auto& row : rows) {
    conn_.execute("DELETE FROM raw_eco_materials");
    batch(row.update, row.last_create, 10);
    EXPECT_EQ(picked("2024-05-10 12:00:00"), row.fits ? row.update : "none") << row.last_create << " " << row.update;
  }
  EXPECT_EQ(picked(""), "none");
}

TEST_F(BatchTest, ScoreWeighsSlotsThenAmountThenTime) {
  // Nine items cost 5000 more than ten, whatever the time gap.
  batch("2024-05-10 12:01:00", "2024-05-10 11:59:59", 9);
  batch("2024-05-10 12:02:00", "2024-05-10 11:30:00", 10);
  EXPECT_EQ(picked("2024-05-10 12:00:00"), "2024-05-10 12:02:00");
  // With three own slots, seven items make the furnace.
  batch("2024-05-10 12:03:00", "2024-05-10 11:40:00", 7);
  EXPECT_EQ(picked("2024-05-10 12:00:00", 3, 70.0), "2024-05-10 12:03:00");
}

// Batches follow the first row of each by creation time, and a batch's items follow creation time
// with equal times in table order, as "ORDER BY create_time" reads them.
TEST_F(BatchTest, BatchesAndItemsFollowCreationTimeWithTiesInTableOrder) {
  conn_.execute_script(R"SQL(
    INSERT INTO raw_eco_materials (order_num, create_time, update_time) VALUES
      ('z', '2024-05-10 11:50:00', '2024-05-10 12:02:00'),
      ('m', '2024-05-10 11:40:00', '2024-05-10 12:03:00'),
      ('a', '2024-05-10 11:50:00', '2024-05-10 12:02:00'),
      ('k', '2024-05-10 11:30:00', '2024-05-10 12:02:00'),
      ('b', '2024-05-10 11:40:00', '2024-05-10 12:03:00'),
      ('x', '2024-05-10 11:45:00', '   '),
      ('q', '2024-05-10 11:50:00', ' 2024-05-10 12:02:00 ');
  )SQL");
  TextInterner names;
  BatchBook book(conn_, names);
  std::vector<std::string> seen;
  for (const auto& batch : book.batches()) {
    std::string items;
    for (std::uint32_t i = 0; i < batch.item_count; ++i) items += book.text(book.item(batch.first_item + i).order_num);
    seen.push_back(batch.update_time + "=" + items);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"2024-05-10 12:02:00=kzaq", "2024-05-10 12:03:00=mb"}));
}

// Creation times that agree in their first bytes and differ only further on or in length, texts
// with zero bytes, high bytes, numbers and blobs: a batch's items stand as SQLite orders the
// texts, equal ones in table order.
TEST_F(BatchTest, ItemsFollowTheLedgersOrderOfAnyCreationText) {
  const std::string head = "2024-05-10 11:50:00.00000";  // 25 bytes
  const std::vector<std::string> times = {
      head + "9",  head + "10", head,        head + "1",   head.substr(0, 24), head.substr(0, 23) + "1",
      "2024-05-10 11:50:00", "2024-05-10 11:50:00", "2024-05-10 11:50", "2024-05-10 11:50:00\x01",
      "二〇二四", "\x7f", "", "2024-05-10 11:50:00" + std::string(8, 'z') + "a", "2024-05-10 11:50:00" + std::string(8, 'z')};
  for (std::size_t i = 0; i < times.size(); ++i) {
    conn_.execute("INSERT INTO raw_eco_materials (order_num, create_time, update_time) VALUES (?, ?, '2024-05-10 12:02:00')",
                  {"r" + std::to_string(i), times[i]});
  }
  conn_.execute_script(R"SQL(
    INSERT INTO raw_eco_materials (order_num, create_time, update_time) VALUES
      ('nul', '2024-05-10 11:50:00' || char(0), '2024-05-10 12:02:00'),
      ('nul2', '2024-05-10 11:50:00' || char(0) || char(0), '2024-05-10 12:02:00'),
      ('blob', x'323032342d30352d3130', '2024-05-10 12:02:00'),
      ('blob0', x'', '2024-05-10 12:02:00'),
      ('num', 20240510, '2024-05-10 12:02:00');
  )SQL");
  std::vector<std::string> expected;
  for (const auto& row : conn_.execute("SELECT order_num FROM raw_eco_materials ORDER BY create_time, rowid")) {
    expected.push_back(common::text_form(row[0]));
  }
  TextInterner names;
  BatchBook book(conn_, names);
  ASSERT_EQ(book.batches().size(), 1u);
  std::vector<std::string> seen;
  for (std::uint32_t i = 0; i < book.batches()[0].item_count; ++i) {
    seen.emplace_back(book.text(book.item(book.batches()[0].first_item + i).order_num));
  }
  EXPECT_EQ(seen, expected);
}

// A large table read in stretches at once, all but the first beside the connection, makes the book
// one read makes: transfers spread over every stretch, names first met in a later one, equal
// creation times on both sides of the splits, blobs among the times, cancelled rows.
TEST_F(BatchTest, StretchesReadBesideMakeTheBookOneReadMakes) {
  std::vector<db::Params> rows;
  for (int i = 0; i < 70000; ++i) {
    const int transfer = (i * 7919) % 9000;  // every transfer has rows in every stretch
    const std::string name = i < 40000 ? "Skin " + std::to_string(i % 50) : "Late " + std::to_string(i % 70);
    rows.push_back({"N" + std::to_string(i), name, i % 3 == 0 ? name + " (FT)" : "",
                    "0." + std::to_string(100000 + i), 1.0 + i % 13,
                    i % 97 == 0 ? "2024-05-10 11:00:00" : "2024-05-10 1" + std::to_string(i % 10) + ":00:00",
                    "2024-05-1" + std::to_string(transfer % 9) + " 12:" + std::to_string(10 + transfer % 50) + ":00",
                    i % 41 == 0 ? 3 : 0});
  }
  conn_.execute_many(
      "INSERT INTO raw_eco_materials (order_num, goods_name, hash_name, paint_wear, order_amount, create_time, "
      "update_time, order_state_code) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      rows);
  conn_.execute("UPDATE raw_eco_materials SET create_time = CAST(create_time AS BLOB) WHERE rowid % 1013 = 0");
  conn_.commit();
  const auto described = [&](bool split) {
    TextInterner names;
    BatchBook book(conn_, names, split);
    std::string out;
    for (const MaterialBatch& batch : book.batches()) {
      out += batch.update_time + " " + std::to_string(batch.ut) + " " + std::to_string(batch.last_create) + " " +
             std::to_string(batch.sum_amount) + " " + std::to_string(batch.item_count) + ":";
      for (std::uint32_t i = 0; i < batch.item_count; ++i) {
        const BatchItem& item = book.item(batch.first_item + i);
        out += " " + std::string(book.text(item.order_num)) + "/" + std::string(book.text(item.paint_wear)) + "/" +
               std::to_string(item.goods_name) + "=" + std::string(names.text(item.goods_name)) + "/" +
               std::to_string(item.hash_name) + "/" + std::to_string(item.wear) + "/" + std::to_string(item.amount);
      }
      out += "\n";
    }
    return out;
  };
  const std::string one_read = described(false);
  EXPECT_GT(one_read.size(), 1000000u);
  EXPECT_EQ(described(true), one_read);
}

TEST_F(BatchTest, EqualScoresKeepTheBatchFirstInOrder) {
  // Same item count, amount and last creation: the batch whose first row comes first wins.
  conn_.execute_script(R"SQL(
    INSERT INTO raw_eco_materials (order_num, order_amount, create_time, update_time) VALUES
      ('b1', 50, '2024-05-10 11:50:00', '2024-05-10 12:02:00'),
      ('a1', 50, '2024-05-10 11:40:00', '2024-05-10 12:03:00'),
      ('a2', 50, '2024-05-10 11:55:00', '2024-05-10 12:03:00'),
      ('b2', 50, '2024-05-10 11:55:00', '2024-05-10 12:02:00');
  )SQL");
  EXPECT_EQ(picked("2024-05-10 12:00:00", 8, 100.0), "2024-05-10 12:03:00");
}

}  // namespace
