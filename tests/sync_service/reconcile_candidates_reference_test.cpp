// The indexed sell candidates of the reconcile page against the plain rule: every open order
// scored against every unsold output, on a generated ledger with shared names, partial names,
// asset ids, wears and repeated sale times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "ledger_backend/sync_service/rules/status.h"
#include "reuse_test_ledger.h"

namespace {

using common::Json;

// The top five open orders of `furnace` by the rule alone: highest score first, then the earlier
// sale text, then the order of the open-order read.
std::vector<std::pair<std::string, double>> reference(const Json& furnace, const std::vector<Json>& orders,
                                                      double rate) {
  struct Hit {
    std::size_t order;
    double score;
  };
  std::vector<Hit> hits;
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const double score = sync_service::_score_sell_candidate(furnace, orders[i], rate).first;
    if (score > 0) hits.push_back({i, score});
  }
  std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    return orders[a.order]["sold_at"].get<std::string>() < orders[b.order]["sold_at"].get<std::string>();
  });
  std::vector<std::pair<std::string, double>> top;
  for (std::size_t k = 0; k < hits.size() && k < 5; ++k) {
    top.emplace_back(orders[hits[k].order]["order_id"].get<std::string>(), hits[k].score);
  }
  return top;
}

// Names that equal, contain or are contained in one another, plus unrelated ones.
const char* const kReferenceNames[] = {"AK-47 | 红线", "AK-47 | 红线 (久经沙场)", "AK-47 | 红线 (崭新出厂)",
                                       "红线", "AWP | 二西莫夫", "AWP | 二西莫夫 (略有磨损)",
                                       "M4A4 | 皇后", "M4A1-S | 火蛇 (久经沙场)", ""};

void add_reference_sell_orders(reuse_test::Ledger& ledger, std::mt19937& rng, int count) {
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int i = 0; i < count; ++i) {
    char sold[32];
    std::snprintf(sold, sizeof sold, "2024-05-%02d 00:00:00", 1 + pick(25));  // many equal sale times
    ledger.sell_order({{"order_id", "S" + std::to_string(i)}, {"item_name", kReferenceNames[pick(9)]},
                       {"market_hash_name", pick(3) == 0 ? kReferenceNames[pick(9)] : ""},
                       {"asset_id", pick(6) == 0 ? "A" + std::to_string(pick(10)) : ""},
                       {"float_value", pick(2) == 0 ? Json(nullptr) : Json(0.10 + pick(10) * 0.01)},
                       {"gross_price", 20.0 + pick(200)},
                       {"sold_at", sold},
                       // Equal sale times fall back to the newest sync, and equal syncs to the read.
                       {"synced_at", "2024-06-0" + std::to_string(1 + pick(3)) + " 00:00:00"},
                       {"status", pick(15) == 0 ? "cancelled" : "success"}});
  }
}

std::vector<Json> reference_open_orders(reuse_test::Ledger& ledger) {
  std::vector<Json> open;
  ledger.conn().for_each_row(
      "SELECT * FROM raw_sell_orders WHERE matched_furnace_id IS NULL ORDER BY sold_at DESC, synced_at DESC", {},
      [&](const db::Row& row) {
        Json order = row.to_object();
        if (!sync_service::_order_is_cancelled(order) && sync_service::_order_is_settled(order)) open.push_back(order);
        return true;
      });
  return open;
}

// Compares every `step`-th furnace of the page's pending_sell list with the rule; returns how many
// of them have candidates.
std::size_t expect_reference_candidates(reuse_test::Ledger& ledger, std::size_t furnaces, std::size_t step) {
  const std::vector<Json> open = reference_open_orders(ledger);
  const Json page = sync_service::get_reconcile_candidates(ledger.conn());
  EXPECT_EQ(page["pending_sell"].size(), furnaces);
  std::size_t with_candidates = 0;
  for (std::size_t k = 0; k < page["pending_sell"].size(); k += step) {
    const Json& furnace = page["pending_sell"][k];
    std::vector<std::pair<std::string, double>> got;
    for (const Json& candidate : furnace["candidates"]) {
      got.emplace_back(candidate["order_id"].get<std::string>(), candidate["confidence"].get<double>());
    }
    EXPECT_EQ(got, reference(furnace, open, page["summary"]["usd_cny_rate"].get<double>())) << "furnace " << furnace["id"];
    if (!got.empty()) ++with_candidates;
  }
  return with_candidates;
}

TEST(ReconcileCandidatesReference, IndexedCandidatesEqualTheFullScan) {
  reuse_test::Ledger ledger;
  std::mt19937 rng(7);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* wears[] = {"", "0.15", "0.1500000001", "0.31", "abc"};
  for (int i = 0; i < 60; ++i) {
    char occurred[32];
    std::snprintf(occurred, sizeof occurred, "2024-05-%02d 10:00:00", 1 + pick(20));
    ledger.furnace({{"sale_status", "pending_sale"}, {"output_name_d", kReferenceNames[pick(9)]},
                    {"output_wear", wears[pick(5)]},
                    {"result_asset_id", pick(4) == 0 ? Json("A" + std::to_string(pick(10))) : Json(nullptr)},
                    {"output_value_e", pick(3) == 0 ? 0.0 : 50.0 + pick(100)},
                    {"occurred_at", occurred}});
  }
  add_reference_sell_orders(ledger, rng, 400);
  ledger.conn().commit();
  EXPECT_GT(expect_reference_candidates(ledger, 60, 1), 30u);
}

// Thousands of outputs waiting for a sale have their candidates picked in stretches, several at
// once, and joined in page order: every furnace still shows its own, wherever its stretch lies.
TEST(ReconcileCandidatesReference, ThousandsOfFurnacesPickedInStretchesShowTheirOwn) {
  reuse_test::Ledger ledger;
  std::string names = "names(k, name) AS (VALUES ";
  for (int k = 0; k < 9; ++k) {
    names += std::string(k ? ", " : "") + "(" + std::to_string(k) + ", '" + kReferenceNames[k] + "')";
  }
  names += ")";
  ledger.conn().execute(
      "INSERT INTO furnace_records (period_name, recipe_name, source, sale_status, output_name_d, output_wear, "
      "result_asset_id, output_value_e, occurred_at) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 7000), " + names +
      " SELECT '2024-05', 'r', 'eco_sync', 'pending_sale', name, "
      "CASE i % 5 WHEN 0 THEN '' WHEN 1 THEN '0.15' WHEN 2 THEN '0.1500000001' WHEN 3 THEN '0.31' ELSE 'abc' END, "
      "CASE WHEN i % 4 = 0 THEN 'A' || (i % 10) END, CASE WHEN i % 3 = 0 THEN 0.0 ELSE 50.0 + i % 100 END, "
      "printf('2024-05-%02d 10:00:00', 1 + i % 20) FROM n JOIN names ON k = (i * 7) % 9");
  std::mt19937 rng(11);
  add_reference_sell_orders(ledger, rng, 300);
  ledger.conn().commit();
  EXPECT_GT(expect_reference_candidates(ledger, 7000, 29), 100u);
}

}  // namespace
