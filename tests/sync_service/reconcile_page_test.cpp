// The reconcile page as written text, and the sync run's count of its entries, on ledgers that
// reach every part of the page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/db/beside/beside.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "ledger_backend/sync_service/reuse/reuse.h"
#include "reconcile_page_ledgers.h"
#include "reuse_test_ledger.h"
#include "support/beside_faults.h"

namespace {

using common::Json;
using reconcile_page_test::reference_ledgers;

std::string recorded_path(std::string name) {
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return std::string(LEDGER_SOURCE_DIR) + "/tests/sync_service/data/reconcile_page/" + name + ".json";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The page's counts object: its last member, which holds the sizes of its two lists. (The whole
// page of the awkward ledger does not read back: some of its texts are no UTF-8.)
Json page_counts(db::LedgerConnection& conn) {
  const sync_service::PageText page = sync_service::write_reconcile_candidates(conn);
  std::string_view text = page.view();
  const std::string_view key = "\"counts\": ";
  text.remove_prefix(text.rfind(key) + key.size());
  text.remove_suffix(1);
  return common::parse_json(text);
}

TEST(ReconcileCount, EqualsThePagesTwoListSizes) {
  for (auto& [name, ledger] : reference_ledgers()) {
    const Json counts = page_counts(ledger->conn());
    const sync_service::ReconcileCandidateCount count = sync_service::count_reconcile_candidates(ledger->conn());
    EXPECT_EQ(count.pending_sell, counts["pending_sell"].get<std::int64_t>()) << name;
    EXPECT_EQ(count.pending_cost, counts["pending_cost"].get<std::int64_t>()) << name;
  }
  // The lists' sizes, as the recorded answers hold them.
  const Json generated = page_counts(reference_ledgers()[3].ledger->conn());
  EXPECT_EQ(generated["pending_sell"], 92);
  EXPECT_EQ(generated["pending_cost"], 16);
}

// What the page raises, or "" when it is written.
template <typename Build>
std::string failure_of(Build&& build) {
  try {
    build();
  } catch (const common::ValueError& error) {
    return error.what();
  }
  return "";
}

// The count fails exactly where the page does: on the first audited furnace, in the audit's
// order, whose link to a later furnace is no integer, and not on one the audit does not show.
TEST(ReconcileCount, FailsExactlyWhereThePageFails) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, Json>> linked;  // (occurred_at, reinvested_to_furnace_id)
    const char* sale_status;
    int newer_synced;  // ECO-synced furnaces newer than every linked one
    const char* failure;
  };
  const Case cases[] = {
      {"a link that is no integer", {{"2024-05-01", "x7"}}, "settled", 0, "ID 必须是整数：'x7'"},
      {"a link that reads as one", {{"2024-05-01", " 12 "}}, "settled", 0, ""},
      {"an empty link", {{"2024-05-01", ""}}, "settled", 0, ""},
      {"the newer of two is named", {{"2024-05-01", "x7"}, {"2024-06-01", "y8"}}, "settled", 0, "ID 必须是整数：'y8'"},
      {"a fraction, cut to its whole part", {{"2024-05-01", 7.5}}, "settled", 0, ""},
      {"past the audit's 120 newest", {{"2024-05-01", "x7"}}, "settled", 120, ""},
      {"past them, but pending a sale", {{"2024-05-01", "x7"}}, "pending_sale", 120, "ID 必须是整数：'x7'"},
  };
  for (const Case& c : cases) {
    reuse_test::Ledger ledger;
    for (const auto& [occurred_at, link] : c.linked) {
      ledger.furnace({{"sale_status", c.sale_status}, {"occurred_at", occurred_at}, {"reinvested_to_furnace_id", link}});
    }
    for (int i = 0; i < c.newer_synced; ++i) {
      ledger.furnace({{"sale_status", "settled"}, {"source", "eco_sync"}, {"occurred_at", "2024-07-01"}});
    }
    db::LedgerConnection& conn = ledger.conn();
    const std::string page = failure_of([&] { sync_service::write_reconcile_candidates(conn); });
    EXPECT_EQ(page, c.failure) << c.name;
    EXPECT_EQ(failure_of([&] { sync_service::count_reconcile_candidates(conn); }), page) << c.name;
  }
}

// An output consumed as a material, whichever way the ledger shows it, is never offered on the page,
// counted by the run, sold by the sell matching, nor bound to a sale by hand.
TEST(ConsumedOutput, IsNeitherOfferedNorSoldByAnyReader) {
  reuse_test::Ledger ledger;
  const std::int64_t consumer = ledger.furnace({{"sale_status", "settled"}, {"occurred_at", "2024-06-01"}});
  const auto pending = [&](const char* asset, Json extra) {
    Json fields = {{"sale_status", "pending_sale"}, {"occurred_at", "2024-05-01 10:00:00"},
                   {"output_name_d", "AK-47 | Redline"}, {"output_wear", "0.2"}, {"result_asset_id", asset}};
    for (const auto& [key, value] : extra.items()) fields[key] = value;
    const std::int64_t id = ledger.furnace(fields);
    ledger.sell_order({{"order_id", std::string("S-") + asset}, {"platform", "BUFF"}, {"asset_id", asset},
                       {"item_name", "AK-47 | Redline"}, {"gross_price", 10}, {"status", "交易成功"},
                       {"sold_at", "2024-05-08 10:00:00"}});
    return id;
  };
  const std::int64_t free = pending("A-free", Json::object());
  const std::int64_t linked = pending("A-linked", {{"reinvested_to_furnace_id", consumer}});
  const std::int64_t marked = pending("A-marked", Json::object());
  const std::int64_t lower = pending("A-lower", Json::object());
  const std::int64_t raw = pending("A-raw", {{"eco_furnace_id", " E9 "}});
  ledger.slot(consumer, 1, {{"purchase_order_id", "FURNACE#" + std::to_string(marked)}, {"match_status", "reinvested"}});
  ledger.slot(consumer, 2, {{"purchase_order_id", "furnace#" + std::to_string(lower)}, {"match_status", "reinvested"}});
  ledger.slot(consumer, 3, {{"purchase_order_id", "RAWECO#E9 "}, {"match_status", "reinvested"}});

  db::LedgerConnection& conn = ledger.conn();
  const Json page = sync_service::get_reconcile_candidates(conn);
  ASSERT_EQ(page["pending_sell"].size(), 1u) << page["pending_sell"].dump();
  EXPECT_EQ(page["pending_sell"][0]["id"], free);
  EXPECT_EQ(sync_service::count_reconcile_candidates(conn).pending_sell, 1);

  sync_service::SyncContext ctx;
  ctx.conn = &conn;
  ctx.now = [] { return std::string("2024-06-02 12:00:00"); };
  const std::string named_by_slot = " 已作为回炉材料计入炉子 #" + std::to_string(consumer) + "，不能再绑定";
  const std::pair<std::int64_t, std::string> refusals[] = {
      {linked, "该炉产物已关联回炉，请先解除回炉再绑定卖单"},
      {marked, "产物 #" + std::to_string(marked) + named_by_slot},
      {lower, "产物 #" + std::to_string(lower) + named_by_slot},
      {raw, "产物 #" + std::to_string(raw) + named_by_slot},
  };
  for (const auto& refusal : refusals) {
    const std::int64_t record = refusal.first;
    EXPECT_EQ(failure_of([&] { sync_service::bind_sell_order(ctx, record, "S-A-free"); }), refusal.second) << record;
  }

  EXPECT_EQ(sync_service::_auto_match_sell_orders(conn), 1);
  EXPECT_EQ(ledger.furnace_value(free, "matched_sell_order_id"), "S-A-free");
  for (const std::int64_t record : {linked, marked, lower, raw}) {
    EXPECT_EQ(ledger.furnace_value(record, "sale_status"), "pending_sale") << record;
  }
}

// The answers were recorded from the page as it was built before it was written as text: a JSON
// tree of every row, then written by common::dump_json.
TEST(ReconcilePageText, BytesEqualTheRecordedAnswers) {
  for (auto& [name, ledger] : reference_ledgers()) {
    const std::string bytes(sync_service::write_reconcile_candidates(ledger->conn()).view());
    const std::string expected = read_file(recorded_path(name));
    ASSERT_FALSE(expected.empty()) << name;
    EXPECT_EQ(bytes.size(), expected.size()) << name;
    EXPECT_TRUE(bytes == expected) << name;
  }
}

// Free slots that store the same names share what is read of them; a name stored as a blob is
// another name than the same bytes stored as text, and each slot shows its own.
TEST(ReconcilePageText, ReuseSuggestionsShowEachSlotsOwnStoredName) {
  reuse_test::Ledger ledger;
  const std::int64_t producer = ledger.furnace(
      {{"sale_status", "pending_sale"}, {"output_wear", 0.25}, {"occurred_at", "2024-05-01 10:00:00"}});
  std::vector<std::int64_t> later;
  for (const char* name : {"'5'", "x'35'", "'5'", "x'35'"}) {
    later.push_back(ledger.furnace({{"sale_status", "settled"}, {"occurred_at", "2024-05-0" +
                                                                                  std::to_string(later.size() + 2)}}));
    ledger.conn().execute("INSERT INTO furnace_materials (furnace_record_id, slot_index, item_name, hash_name, "
                          "paint_wear, match_status) VALUES (?, 1, " + std::string(name) + ", " + name +
                              ", 0.25, 'unmatched')",
                          {later.back()});
  }
  ledger.conn().commit();
  const Json page = sync_service::get_reconcile_candidates(ledger.conn());
  ASSERT_EQ(page["pending_sell"].size(), 1u);
  EXPECT_EQ(page["pending_sell"][0]["id"], producer);
  const Json& suggested = page["pending_sell"][0]["reinvest_candidates"];
  ASSERT_EQ(suggested.size(), 4u) << suggested.dump();
  for (std::size_t i = 0; i < later.size(); ++i) {
    EXPECT_EQ(suggested[i]["target_furnace_id"], later[i]);
    EXPECT_EQ(suggested[i]["confidence"], 0.98);
    if (i % 2 == 0) {
      EXPECT_EQ(suggested[i]["slot_item_name"], "5") << suggested.dump();
    } else {
      EXPECT_EQ(suggested[i]["slot_item_name"], Json::array({53})) << suggested.dump();  // the blob as its bytes
    }
  }
}

// The reuse suggestions are read beside the page's connection, which sees only what is committed:
// a page built on a connection holding uncommitted slots shows them all the same.
TEST(ReconcilePageText, ReuseSuggestionsSeeWhatItsOwnConnectionHolds) {
  reuse_test::Ledger ledger;
  ledger.furnace({{"sale_status", "pending_sale"}, {"output_wear", 0.25}, {"occurred_at", "2024-05-01 10:00:00"}});
  const auto free_slot = [&](const char* day) {
    const std::int64_t later = ledger.furnace({{"sale_status", "settled"}, {"occurred_at", day}});
    ledger.slot(later, 1, {{"item_name", "n"}, {"paint_wear", 0.25}, {"match_status", "unmatched"}});
  };
  const auto suggested = [&] {
    return sync_service::get_reconcile_candidates(ledger.conn())["pending_sell"][0]["reinvest_candidates"].size();
  };
  free_slot("2024-05-02 10:00:00");
  ledger.conn().commit();
  EXPECT_EQ(suggested(), 1u);
  {
    db::ImmediateTransaction writing(ledger.conn());
    ledger.conn().execute(
        "INSERT INTO furnace_records (id, period_name, recipe_name, sale_status, occurred_at) "
        "VALUES (50, '2024-05', 'r', 'settled', '2024-05-03 10:00:00')");
    ledger.conn().execute(
        "INSERT INTO furnace_materials (furnace_record_id, slot_index, item_name, paint_wear, match_status) "
        "VALUES (50, 1, 'n', 0.25, 'unmatched')");
    EXPECT_EQ(suggested(), 2u);
  }  // rolled back
  EXPECT_EQ(suggested(), 1u);
}

// The audit's slots and the reuse targets' slots come from readers beside the connection: the
// audit's a batch of furnaces at a time, each reader taking every other batch, the targets' in two
// halves split at a furnace with free slots. Joined, they are the page the connection alone writes
// (inside a snapshot of its own, nothing is read beside it).
// 2,600 furnaces, most of them pending a sale, whose outputs fit the free slots of the furnaces
// right after them: the audit takes several batches of slots and the picks several stretches.
void fill_many_furnaces(reuse_test::Ledger& ledger) {
  const std::string numbers = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2600) ";
  // Each output fits the free slots of the furnaces right after it.
  ledger.conn().execute(
      "INSERT INTO furnace_records (id, period_name, recipe_name, source, sale_status, occurred_at, output_name_d, "
      "output_wear) " + numbers +
      "SELECT i, '2024-05', 'r', 'eco_sync', CASE WHEN i % 7 = 0 THEN 'settled' ELSE 'pending_sale' END, "
      "datetime('2024-01-01', '+' || i || ' hours'), 'n' || i, 0.1 + i / 10000.0 FROM n");
  ledger.conn().execute(
      "INSERT INTO furnace_materials (furnace_record_id, slot_index, item_name, paint_wear, match_status) " + numbers +
      ", k(j) AS (VALUES (1), (2), (3)) SELECT i, j, 'n' || (i - j), 0.1 + (i - j) / 10000.0, CASE (i + j) % 5 WHEN 0 THEN "
      "'matched' WHEN 1 THEN 'self_slot' WHEN 2 THEN 'unmatched' WHEN 3 THEN 'reinvested' ELSE 'pending' END "
      "FROM n, k WHERE j <= i % 4");
  ledger.conn().commit();
}

TEST(ReconcilePageText, SlotsReadBesideInPartsGiveThePageOneReadGives) {
  reuse_test::Ledger ledger;
  fill_many_furnaces(ledger);
  const std::string beside(sync_service::write_reconcile_candidates(ledger.conn()).view());
  std::string alone;
  {
    db::ReadSnapshot snapshot(ledger.conn());
    alone = std::string(sync_service::write_reconcile_candidates(ledger.conn()).view());
  }
  EXPECT_GT(alone.size(), std::size_t{1} << 20);
  const Json page = common::parse_json(alone);
  std::size_t suggested = 0;
  for (const Json& entry : page["pending_sell"]) {
    suggested += entry["reinvest_candidates"].size();
  }
  EXPECT_GT(suggested, 2000u);
  EXPECT_TRUE(beside == alone);
}

// Every helper thread start, and separately every reader open, of one page made to fail in turn:
// each page is the same bytes, written on the threads and readers that could be had and inline on
// the page's own for the rest.
TEST(ReconcilePageText, ThreadsOrReadersFailingOneByOneChangeNoByte) {
  reuse_test::Ledger ledger;
  fill_many_furnaces(ledger);
  const auto page = [&] { return std::string(sync_service::write_reconcile_candidates(ledger.conn()).view()); };
  std::string expected;
  const beside_faults::Used pool = beside_faults::used_by([&] { expected = page(); });
  ASSERT_GT(pool.threads, 2u);
  ASSERT_GT(pool.readers, 2u);
  beside_faults::with_each_failure(pool, [&] { EXPECT_TRUE(page() == expected); });
  // With no helper thread at all, every part is read inline.
  db::beside::_restart_for_testing();
  const unsigned configured = db::beside::threads();
  db::beside::set_threads(0);
  EXPECT_TRUE(page() == expected);
  db::beside::set_threads(configured);
}

TEST(ReconcilePageText, GrowsPastItsMappingsKeepingEveryByte) {
  sync_service::PageText text;
  std::string expected;
  std::mt19937 rng(3);
  while (expected.size() < (std::size_t{5} << 20)) {
    std::string piece(1 + rng() % 300000, static_cast<char>('a' + rng() % 26));
    text.append(piece);
    expected += piece;
  }
  text.append("");
  EXPECT_EQ(text.size(), expected.size());
  EXPECT_TRUE(text.view() == expected);
  sync_service::PageText moved = std::move(text);
  EXPECT_TRUE(moved.view() == expected);
  EXPECT_EQ(text.size(), 0u);
}

}  // namespace
