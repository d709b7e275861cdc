// The indexed sell candidates of the reconcile page against the plain rule: every open order
// scored against every unsold output, on a generated ledger with shared names, partial names,
// asset ids, wears and repeated sale times.
#include <gtest/gtest.h>

#include <algorithm>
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

TEST(ReconcileCandidatesReference, IndexedCandidatesEqualTheFullScan) {
  reuse_test::Ledger ledger;
  std::mt19937 rng(7);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Names that equal, contain or are contained in one another, plus unrelated ones.
  const char* names[] = {"AK-47 | 红线", "AK-47 | 红线 (久经沙场)", "AK-47 | 红线 (崭新出厂)", "红线", "AWP | 二西莫夫",
                         "AWP | 二西莫夫 (略有磨损)", "M4A4 | 皇后", "M4A1-S | 火蛇 (久经沙场)", ""};
  const char* wears[] = {"", "0.15", "0.1500000001", "0.31", "abc"};
  for (int i = 0; i < 60; ++i) {
    char occurred[32];
    std::snprintf(occurred, sizeof occurred, "2024-05-%02d 10:00:00", 1 + pick(20));
    ledger.furnace({{"sale_status", "pending_sale"}, {"output_name_d", names[pick(9)]},
                    {"output_wear", wears[pick(5)]},
                    {"result_asset_id", pick(4) == 0 ? Json("A" + std::to_string(pick(10))) : Json(nullptr)},
                    {"output_value_e", pick(3) == 0 ? 0.0 : 50.0 + pick(100)},
                    {"occurred_at", occurred}});
  }
  for (int i = 0; i < 400; ++i) {
    char sold[32];
    std::snprintf(sold, sizeof sold, "2024-05-%02d 00:00:00", 1 + pick(25));  // many equal sale times
    ledger.sell_order({{"order_id", "S" + std::to_string(i)}, {"item_name", names[pick(9)]},
                       {"market_hash_name", pick(3) == 0 ? names[pick(9)] : ""},
                       {"asset_id", pick(6) == 0 ? "A" + std::to_string(pick(10)) : ""},
                       {"float_value", pick(2) == 0 ? Json(nullptr) : Json(0.10 + pick(10) * 0.01)},
                       {"gross_price", 20.0 + pick(200)},
                       {"sold_at", sold},
                       // Equal sale times fall back to the newest sync, and equal syncs to the read.
                       {"synced_at", "2024-06-0" + std::to_string(1 + pick(3)) + " 00:00:00"},
                       {"status", pick(15) == 0 ? "cancelled" : "success"}});
  }
  ledger.conn().commit();

  std::vector<Json> open;
  ledger.conn().for_each_row(
      "SELECT * FROM raw_sell_orders WHERE matched_furnace_id IS NULL ORDER BY sold_at DESC, synced_at DESC", {},
      [&](const db::Row& row) {
        Json order = row.to_object();
        if (!sync_service::_order_is_cancelled(order) && sync_service::_order_is_settled(order)) open.push_back(order);
        return true;
      });

  const Json page = sync_service::get_reconcile_candidates(ledger.conn());
  ASSERT_EQ(page["pending_sell"].size(), 60u);
  std::size_t with_candidates = 0;
  for (const Json& furnace : page["pending_sell"]) {
    std::vector<std::pair<std::string, double>> got;
    for (const Json& candidate : furnace["candidates"]) {
      got.emplace_back(candidate["order_id"].get<std::string>(), candidate["confidence"].get<double>());
    }
    EXPECT_EQ(got, reference(furnace, open, page["summary"]["usd_cny_rate"].get<double>())) << "furnace " << furnace["id"];
    if (!got.empty()) ++with_candidates;
  }
  EXPECT_GT(with_candidates, 30u);
}

}  // namespace
