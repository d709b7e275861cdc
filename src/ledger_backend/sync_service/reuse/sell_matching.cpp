// Automatic sell-order matching: each pending furnace output bound to its one settled sale.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "ledger_backend/common/ascii.h"
#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/time_text.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/order_rows.h"
#include "ledger_backend/db/settings.h"
#include "ledger_backend/sync_service/reuse/reuse.h"
#include "ledger_backend/sync_service/reuse/rows.h"
#include "ledger_backend/sync_service/rules/rules.h"
#include "ledger_backend/sync_service/store/store.h"

namespace sync_service {

using common::Json;

namespace {

struct PendingFurnace {
  std::int64_t id = 0;
  std::string asset;  // trimmed
  bool has_wear = false;       // output_wear's trimmed text is not empty
  std::optional<double> wear;  // that text read by _wear_number
  std::string name;
  std::string hash;
  std::optional<LocalDateTime> sell_time;
  bool sale_locked = false;
};

// One eligible sell order. The list position stands for its order key: (platform, order_id) is
// the table's primary key, so two positions never share a key.
struct SellOrder {
  std::string platform;  // as text, "" when missing
  std::string order_id;
  std::string asset;  // trimmed
  std::optional<double> wear;  // float_value read by wear_number
  std::string item_name;
  std::string hash_name;
  std::optional<LocalDateTime> sold;
  double amount = 0.0;  // the net price, else the gross price, in the order's currency
  OrderStatusValues rules;  // platform, status and parsed raw_json; no state code
};

enum class DecisionState { None, Bound, Ambiguous };

struct SellDecision {
  DecisionState state = DecisionState::None;
  std::vector<std::size_t> candidates;
  std::unordered_map<std::size_t, int> tiers;
};

std::vector<PendingFurnace> read_pending_furnaces(db::LedgerConnection& conn) {
  // A record whose output already went into a furnace is consumed, not for sale.
  const ConsumedOutputs consumed = _read_consumed_outputs(conn);
  std::vector<PendingFurnace> pending;
  db::RecordCursor cursor(
      conn,
      "SELECT id, result_asset_id, output_wear, output_name_d, output_hash_name, occurred_at, created_at, "
      "user_locked_fields, eco_furnace_id, reinvested_to_furnace_id FROM furnace_records "
      "WHERE sale_status = 'pending_sale' AND output_sold_f IS NULL "
      "AND ((result_asset_id IS NOT NULL AND result_asset_id != '') "
      "OR (output_wear IS NOT NULL AND output_wear != '')) ORDER BY id");
  const reuse_detail::FurnaceColumns columns(cursor.layout());
  // The wear is read from its text form here, as stored values of any class show it.
  const int output_wear = cursor.layout().find("output_wear");
  while (cursor.next()) {
    const db::RecordRow stored = cursor.row();
    const reuse_detail::FurnaceRow row = columns.read(stored);
    if (consumed.consumed(row.reinvested_set, row.id, row.eco_furnace_id)) continue;
    PendingFurnace f;
    f.id = row.id;
    f.asset = common::strip(row.result_asset_id);
    const std::string wear = common::strip(db::text_form(stored.at_or_null(output_wear)));
    f.has_wear = !wear.empty();
    f.wear = _wear_number(Json(wear));
    f.name = common::strip(row.output_name_d);
    f.hash = common::strip(row.output_hash_name);
    f.sell_time = row.sell_time;
    f.sale_locked = reuse_detail::is_locked(row.user_locked_fields, "output_sold_f");
    pending.push_back(std::move(f));
  }
  return pending;
}

std::vector<SellOrder> read_eligible_orders(db::LedgerConnection& conn) {
  std::vector<SellOrder> orders;
  db::for_each_raw_sell_order(
      conn, "WHERE o.matched_furnace_id IS NULL ORDER BY o.sold_at DESC, o.synced_at DESC", {},
      [&orders](db::RawSellOrderRow&& row) {
        OrderStatusValues rules{row.platform.to_json(), row.status.to_json(), nullptr,
                                // Parsed once for the three rules that read it.
                                _raw_json_dict(row.raw_json.to_json())};
        // The cancel test runs first.
        if (_order_is_cancelled(rules.fields()) || !_order_is_settled(rules.fields())) return;
        SellOrder order;
        order.platform = row.platform.truthy() ? db::text_form(row.platform) : std::string();
        order.order_id = db::text_form(row.order_id);
        order.asset = common::strip(db::text_form(row.asset_id));
        order.wear = wear_number(row.float_value);
        order.item_name = blank_zero_text(row.item_name);
        order.hash_name = blank_zero_text(row.market_hash_name);
        order.sold = _parse_ts(std::string_view(db::text_form(row.sold_at)));
        order.amount = _to_float(row.net_price.is_null() ? row.gross_price : row.net_price, 0.0);
        order.rules = std::move(rules);
        orders.push_back(std::move(order));
      });
  return orders;
}

// The eligible orders with their lookups: by asset id, and by wear for the near-wear window. A
// furnace is compared only with the orders these can name; every other order fails the asset
// and wear tests anyway.
class OrderBook {
 public:
  explicit OrderBook(std::vector<SellOrder> orders) : orders_(std::move(orders)) {
    for (std::size_t i = 0; i < orders_.size(); ++i) {
      if (!orders_[i].asset.empty()) by_asset_[orders_[i].asset].push_back(i);
      wears_.add(orders_[i].wear, i);
    }
    wears_.finish();
  }

  const SellOrder& operator[](std::size_t i) const { return orders_[i]; }

  // Positions that can qualify for the furnace, in list order.
  std::vector<std::size_t> candidates_for(const PendingFurnace& f) const {
    std::vector<std::size_t> out;
    if (!f.asset.empty()) {
      if (auto found = by_asset_.find(f.asset); found != by_asset_.end()) out = found->second;
    }
    if (f.has_wear) {
      wears_.near(f.wear, WEAR_MATCH_TOLERANCE, [&out](std::size_t i) { out.push_back(i); });
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

 private:
  std::vector<SellOrder> orders_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_asset_;
  reuse_detail::WearIndex wears_;
};

SellDecision decide(const PendingFurnace& f, const OrderBook& book) {
  SellDecision decision;
  std::vector<std::size_t> asset_winners, wear_winners;
  const bool has_wear = f.has_wear;
  for (const std::size_t i : book.candidates_for(f)) {
    const SellOrder& order = book[i];
    const bool same_asset = !f.asset.empty() && f.asset == order.asset;
    // A different known asset lets an order through only on an exact wear of the same skin.
    if (!f.asset.empty() && !order.asset.empty() && !same_asset) {
      if (!has_wear || !wear_numbers_equal(f.wear, order.wear, EXACT_WEAR_TOLERANCE) ||
          !skin_texts_match(f.name, order.item_name, order.hash_name, f.hash)) {
        continue;
      }
    }
    if (f.sell_time && order.sold &&
        f.sell_time->naive_seconds() - order.sold->naive_seconds() > SELL_BEFORE_FURNACE_TOLERANCE_SECONDS) {
      continue;
    }
    if (same_asset) {
      asset_winners.push_back(i);
      decision.tiers[i] = 0;
      continue;
    }
    if (!has_wear || !wear_numbers_equal(f.wear, order.wear, WEAR_MATCH_TOLERANCE)) continue;
    if (!skin_texts_match(f.name, order.item_name, order.hash_name, f.hash)) continue;
    wear_winners.push_back(i);
    decision.tiers[i] = wear_numbers_equal(f.wear, order.wear, EXACT_WEAR_TOLERANCE) ? 1 : 2;
  }
  // Competing same-asset sales never fall through to a wear-only order.
  if (!asset_winners.empty()) {
    decision.state = asset_winners.size() >= 2 ? DecisionState::Ambiguous : DecisionState::Bound;
    decision.candidates = std::move(asset_winners);
    return decision;
  }
  if (wear_winners.size() >= 2) {
    std::vector<std::size_t> exact;
    for (const std::size_t i : wear_winners) {
      if (wear_numbers_equal(f.wear, book[i].wear, EXACT_WEAR_TOLERANCE)) exact.push_back(i);
    }
    if (!exact.empty()) wear_winners = std::move(exact);
  }
  if (wear_winners.empty()) return decision;
  decision.state = wear_winners.size() >= 2 ? DecisionState::Ambiguous : DecisionState::Bound;
  decision.candidates = std::move(wear_winners);
  return decision;
}

}  // namespace

std::int64_t _auto_match_sell_orders(db::LedgerConnection& conn) { return _auto_match_sell_orders(production_context(conn)); }

std::int64_t _auto_match_sell_orders(const SyncContext& ctx) {
  const SellPlan plan = plan_sell_matching(ctx.db());
  // The clock is read once there is a furnace to weigh, as the single pass read it.
  if (!plan.weighed) return 0;
  return apply_sell_matching(ctx.db(), plan.bindings, ctx.now());
}

SellPlan plan_sell_matching(db::LedgerConnection& conn) {
  const double rate = db::conversion_usd_cny_rate(conn);
  const std::vector<PendingFurnace> pending = read_pending_furnaces(conn);
  if (pending.empty()) return {};
  SellPlan plan;
  plan.weighed = true;
  const OrderBook book(read_eligible_orders(conn));

  // Decide every furnace before any write.
  std::unordered_map<std::int64_t, SellDecision> precomputed;
  std::unordered_map<std::size_t, std::vector<std::pair<std::int64_t, int>>> claim_tiers;
  for (const PendingFurnace& f : pending) {
    if (f.sale_locked) continue;
    SellDecision decision = decide(f, book);
    for (const std::size_t i : decision.candidates) {
      const auto tier = decision.tiers.find(i);
      claim_tiers[i].emplace_back(f.id, tier != decision.tiers.end() ? tier->second : 2);
    }
    precomputed.emplace(f.id, std::move(decision));
  }

  // A better tier beats a worse one; equal best tiers block each other, ambiguous claims included.
  std::unordered_map<std::size_t, std::int64_t> order_owner;
  for (const auto& [order, claims] : claim_tiers) {
    int best = 3;
    for (const auto& claim : claims) best = std::min(best, claim.second);
    std::int64_t owner = 0;
    int winners = 0;
    for (const auto& [fid, tier] : claims) {
      if (tier == best) {
        owner = fid;
        ++winners;
      }
    }
    if (winners == 1) order_owner.emplace(order, owner);
  }

  std::vector<SellBinding>& bindings = plan.bindings;
  std::unordered_set<std::size_t> used_order_ids;
  for (const PendingFurnace& f : pending) {
    const auto decided = precomputed.find(f.id);
    if (decided == precomputed.end()) continue;
    const SellDecision& decision = decided->second;
    if (decision.state != DecisionState::Bound || decision.candidates.size() != 1) continue;
    const std::size_t chosen = decision.candidates.front();
    const auto owner = order_owner.find(chosen);
    if (owner == order_owner.end() || owner->second != f.id || used_order_ids.contains(chosen)) continue;
    used_order_ids.insert(chosen);
    const SellOrder& order = book[chosen];
    bindings.push_back(
        {f.id, _to_cny(order.amount, _order_currency(order.rules.fields()), rate), order.order_id, order.platform});
  }
  return plan;
}

std::int64_t apply_sell_matching(db::LedgerConnection& conn, const std::vector<SellBinding>& bindings,
                                 const std::string& now) {
  reuse_detail::PreparedWrites writes(conn);
  for (const SellBinding& binding : bindings) {
    writes.run(
        "UPDATE furnace_records SET output_sold_f = ?, sale_status = 'settled', matched_sell_order_id = ?, "
        "updated_at = ? WHERE id = ?",
        {binding.price, binding.order_id, now, binding.furnace_id});
    writes.run("UPDATE raw_sell_orders SET matched_furnace_id = ? WHERE order_id = ? AND platform = ?",
               {binding.furnace_id, binding.order_id, binding.platform});
  }
  return static_cast<std::int64_t>(bindings.size());
}

}  // namespace sync_service
