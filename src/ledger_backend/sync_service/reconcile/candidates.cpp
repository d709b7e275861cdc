// The reconcile page: unsold outputs with their scored sell orders and reuse targets, ECO furnaces
// still without a cost, and the audit of furnaces with their slot and output states.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "ledger_backend/common/ascii.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/record_rows.h"
#include "ledger_backend/db/settings.h"
#include "ledger_backend/sync_service/reconcile/link_undo.h"
#include "ledger_backend/sync_service/reconcile/name_index.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "ledger_backend/sync_service/reconcile/reinvest_targets.h"
#include "ledger_backend/sync_service/reconcile/sell_score.h"
#include "ledger_backend/sync_service/reuse/reuse.h"
#include "ledger_backend/sync_service/rules/names.h"
#include "ledger_backend/sync_service/rules/platform.h"
#include "ledger_backend/sync_service/store/constants.h"
#include "ledger_backend/sync_service/store/helpers.h"
#include "ledger_backend/sync_service/matching/matching.h"
#include "ledger_backend/sync_service/rules/currency.h"
#include "ledger_backend/sync_service/rules/notes.h"
#include "ledger_backend/sync_service/rules/status.h"
#include "ledger_backend/sync_service/rules/wear.h"

namespace sync_service {

using common::Json;
using common::member_or_null;
using namespace reconcile_detail;

namespace {

std::string text_or_empty(const Json& value) { return value.is_null() ? std::string() : common::text_form(value); }

// The canonical code of a row's platform, else its own text trimmed.
std::string platform_of(const Json& row) {
  const std::string code = _canonical_platform(member_or_null(row, "platform"));
  return code.empty() ? common::strip(text_or_empty(member_or_null(row, "platform"))) : code;
}

std::vector<Json> rows_of(db::LedgerConnection& conn, std::string_view sql, const db::Params& params = {}) {
  std::vector<Json> rows;
  conn.for_each_row(sql, params, [&](const db::Row& row) {
    rows.push_back(row.to_object());
    return true;
  });
  return rows;
}

// Adds the keys, null, before their values move in: a key added after a large value would make the
// object's storage grow, and growing copies every member instead of moving it.
// A row as an object with room for `extra` more keys, so adding them moves nothing. The names of
// a single table's columns are distinct; a statement with repeated names keeps the first of them.
Json object_with_room(const db::Row& row, std::size_t extra) {
  const auto& names = row.columns();
  const auto& values = row.values();
  const std::size_t count = std::min(names.size(), values.size());
  for (std::size_t i = 1; i < count; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (names[i] == names[j]) return row.to_object();
    }
  }
  Json object = Json::object();
  auto& members = object.get_ref<Json::object_t&>();
  members.reserve(count + extra);
  for (std::size_t i = 0; i < count; ++i) members.emplace_back(names[i], values[i]);
  return object;
}

void add_keys(Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) object[key] = nullptr;
}

bool open_order(const Json& row) { return !_order_is_cancelled(row) && _order_is_settled(row); }

// Where a statement's columns stand, by name, found once instead of once per row: the first
// column of the name, any case, as db::Row::find reads it.
int column_position(const std::vector<std::string>& names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (common::ascii_iequals(names[i], name)) return static_cast<int>(i);
  }
  return -1;
}

// The sell order columns the score and the open test read, located in one statement's columns.
struct OrderColumns {
  explicit OrderColumns(const std::vector<std::string>& names)
      : asset_id(column_position(names, "asset_id")),
        float_value(column_position(names, "float_value")),
        item_name(column_position(names, "item_name")),
        market_hash_name(column_position(names, "market_hash_name")),
        net_price(column_position(names, "net_price")),
        gross_price(column_position(names, "gross_price")),
        sold_at(column_position(names, "sold_at")),
        platform(column_position(names, "platform")),
        status(column_position(names, "status")),
        raw_json(column_position(names, "raw_json")) {}
  int asset_id, float_value, item_name, market_hash_name, net_price, gross_price, sold_at, platform, status, raw_json;
};

// The open sell orders as rows sharing one list of column names, read typed off the statement:
// only an open order's columns become values.
struct OpenOrders {
  std::vector<std::string> names;
  std::vector<std::vector<Json>> rows;  // each row's values in column order
};

OpenOrders read_open_orders(db::LedgerConnection& conn) {
  OpenOrders open;
  db::RecordCursor cursor(
      conn, "SELECT * FROM raw_sell_orders WHERE matched_furnace_id IS NULL ORDER BY sold_at DESC, synced_at DESC");
  for (std::size_t i = 0; i < cursor.layout().size(); ++i) open.names.push_back(cursor.layout().name(i));
  const OrderColumns at(open.names);
  const std::size_t count = open.names.size();
  static const Json null_value;  // a missing column, and the state code a sell order has none of
  while (cursor.next()) {
    const db::RecordRow row = cursor.row();
    // Nearly every order is open: its values are made once, before the test reads three of them.
    std::vector<Json> values;
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) values.push_back(row.at(i).to_json());
    const auto value = [&](int column) -> const Json& {
      return column < 0 ? null_value : values[static_cast<std::size_t>(column)];
    };
    const OrderStatusFields fields{value(at.platform), value(at.status), null_value, value(at.raw_json)};
    if (_order_is_cancelled(fields) || !_order_is_settled(fields)) continue;
    open.rows.push_back(std::move(values));
  }
  return open;
}

// The open sell orders indexed by what can make a score positive: asset id, wear and the two
// normalized names. A furnace's candidates are the orders these lookups reach, scored by the rule.
class SellOrderIndex {
 public:
  SellOrderIndex(const OpenOrders& orders, double rate) : columns_(orders.names) {
    prepared_.reserve(orders.rows.size());
    NameCache names;
    for (std::size_t i = 0; i < orders.rows.size(); ++i) {
      prepared_.push_back(prepare_order(view_of(orders.rows[i]), rate, &names));
      const PreparedOrder& order = prepared_.back();
      if (!order.asset.empty()) by_asset_[order.asset].push_back(i);
      const auto wear = common::read_number(order.float_value, {.booleans = false, .finite_only = true});
      if (wear && *wear > 0) by_wear_.emplace_back(*wear, i);
      std::array<std::size_t, 2> own{NO_GROUP, NO_GROUP};
      for (std::size_t k = 0; k < 2; ++k) {
        const std::string& name = k == 0 ? order.item_name : order.hash_name;
        if (name.empty()) continue;
        const std::size_t group = names_.add(name);
        if (group >= groups_.size()) groups_.resize(group + 1);
        groups_[group].push_back(i);
        own[k] = group;
      }
      name_groups_.push_back(own);
    }
    std::sort(by_wear_.begin(), by_wear_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    names_.build();
    // Equal scores rank by the sale time's text; its rank among all orders compares as cheaply.
    std::vector<std::size_t> by_sold(prepared_.size());
    for (std::size_t i = 0; i < by_sold.size(); ++i) by_sold[i] = i;
    std::stable_sort(by_sold.begin(), by_sold.end(), [&](std::size_t a, std::size_t b) {
      return prepared_[a].sold_at_text < prepared_[b].sold_at_text;
    });
    sold_rank_.assign(prepared_.size(), 0);
    for (std::size_t k = 0; k < by_sold.size(); ++k) {
      const bool same = k > 0 && prepared_[by_sold[k]].sold_at_text == prepared_[by_sold[k - 1]].sold_at_text;
      sold_rank_[by_sold[k]] = same ? sold_rank_[by_sold[k - 1]] : k;
    }
  }

  OrderView view_of(const std::vector<Json>& values) const {
    static const Json null_value;
    const auto column = [&](int at) -> const Json& {
      return at >= 0 && static_cast<std::size_t>(at) < values.size() ? values[static_cast<std::size_t>(at)] : null_value;
    };
    const int net = columns_.net_price;
    return {column(columns_.asset_id),    column(columns_.float_value), column(columns_.item_name),
            column(columns_.market_hash_name), net >= 0 && static_cast<std::size_t>(net) < values.size() ? &values[static_cast<std::size_t>(net)] : nullptr,
            column(columns_.gross_price), column(columns_.sold_at),     column(columns_.platform),
            column(columns_.status),      column(columns_.raw_json)};
  }

  const PreparedOrder& order(std::size_t i) const { return prepared_[i]; }
  // Orders with the same rank have the same sale time text; a lower rank sorts before.
  std::size_t sold_rank(std::size_t i) const { return sold_rank_[i]; }

  // How order `i`'s item name (k = 0) or hash name (k = 1) relates to the name the last
  // reachable() call was given: the groups related to a name are exactly the names equal to it,
  // containing it or contained in it, so only a name outside them is left to the texts.
  NameMatch name_match(std::size_t i, std::size_t k) const {
    const std::size_t group = name_groups_[i][k];
    if (group == NO_GROUP) return NameMatch::None;
    if (current_ == nullptr) return NameMatch::Unknown;
    if (group == current_->group) return NameMatch::Equal;
    return current_->related[group] ? NameMatch::Partial : NameMatch::Unknown;
  }

  // Indexes of every order that may score above 0 against `furnace`, ascending; valid until the
  // next call.
  const std::vector<std::size_t>& reachable(const PreparedFurnace& furnace) {
    std::vector<std::size_t>& found = found_;
    found.clear();
    if (!furnace.asset.empty()) {
      if (const auto it = by_asset_.find(furnace.asset); it != by_asset_.end()) {
        found.insert(found.end(), it->second.begin(), it->second.end());
      }
    }
    const auto wear = common::read_number_text(furnace.wear, {.finite_only = true});
    if (!furnace.wear.empty() && wear && *wear > 0) {
      const double margin = 2 * WEAR_MATCH_TOLERANCE + 1e-12;
      auto it = std::lower_bound(by_wear_.begin(), by_wear_.end(), *wear - margin,
                                 [](const auto& entry, double value) { return entry.first < value; });
      for (; it != by_wear_.end() && it->first <= *wear + margin; ++it) found.push_back(it->second);
    }
    current_ = &by_name(furnace.name);
    const std::vector<std::size_t>& named = current_->orders;
    found.insert(found.end(), named.begin(), named.end());
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
  }

 private:
  OrderColumns columns_;
  std::vector<PreparedOrder> prepared_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_asset_;
  std::vector<std::pair<double, std::size_t>> by_wear_;
  NameIndex names_;
  std::vector<std::vector<std::size_t>> groups_;
  std::vector<std::size_t> sold_rank_;
  std::vector<std::size_t> found_;
  static constexpr std::size_t NO_GROUP = static_cast<std::size_t>(-1);
  // Each order's item and hash name groups, NO_GROUP for an empty name.
  std::vector<std::array<std::size_t, 2>> name_groups_;

  // What one furnace name reaches: the orders, its own group and the related groups.
  struct Named {
    std::vector<std::size_t> orders;
    std::size_t group = NO_GROUP;
    std::vector<bool> related;
  };
  // By name: outputs repeat a few thousand names.
  std::unordered_map<std::string, Named> named_;
  const Named* current_ = nullptr;

  const Named& by_name(const std::string& name) {
    if (const auto it = named_.find(name); it != named_.end()) return it->second;
    Named named;
    named.related.assign(groups_.size(), false);
    names_.related(name, [&](std::size_t group) {
      if (named.related[group]) return;
      named.related[group] = true;
      named.orders.insert(named.orders.end(), groups_[group].begin(), groups_[group].end());
    });
    if (const std::size_t own = names_.group_of(name); own < names_.size()) named.group = own;
    std::sort(named.orders.begin(), named.orders.end());
    named.orders.erase(std::unique(named.orders.begin(), named.orders.end()), named.orders.end());
    return named_.emplace(name, std::move(named)).first->second;
  }
};

// The open orders as page entries, once every furnace's orders are picked.
class OrderEntries {
 public:
  explicit OrderEntries(const OpenOrders& orders) : orders_(orders), first_of_name_(orders.names.size(), true) {
    for (std::size_t k = 0; k < orders_.names.size(); ++k) {
      for (std::size_t j = 0; j < k; ++j) {
        if (orders_.names[j] == orders_.names[k]) first_of_name_[k] = false;
      }
    }
  }

  // The order as a page entry: its columns (the first of a repeated name), its platform
  // canonical, and room for the two keys the caller adds.
  Json entry(std::size_t i) const {
    const std::vector<Json>& values = orders_.rows[i];
    Json object = Json::object();
    auto& members = object.get_ref<Json::object_t&>();
    const std::size_t count = std::min(orders_.names.size(), values.size());
    members.reserve(count + 2);
    for (std::size_t k = 0; k < count; ++k) {
      if (!first_of_name_[k]) continue;
      members.emplace_back(orders_.names[k], values[k]);
    }
    add_keys(object, {"confidence", "match_reasons"});
    object["platform"] = platform_of(object);
    return object;
  }

 private:
  const OpenOrders& orders_;
  std::vector<bool> first_of_name_;
};

struct SellHit {
  std::size_t order;
  SellScore score;
};

// Appends the five best orders for `furnace` to `shown`, best first; `hits` is scratch space,
// kept by the caller so that its storage serves every furnace.
void pick_sell_candidates(const Json& furnace, SellOrderIndex& index, std::vector<SellHit>& hits,
                          std::vector<SellHit>& shown) {
  using Hit = SellHit;
  const PreparedFurnace prepared = prepare_furnace(furnace);
  hits.clear();
  for (std::size_t i : index.reachable(prepared)) {
    const SellScore score =
        score_prepared(prepared, index.order(i), index.name_match(i, 0), index.name_match(i, 1));
    if (score.score > 0) hits.push_back({i, score});
  }
  // Equal scores: the earlier sale first, then the order of the open-order read.
  const std::size_t count = std::min<std::size_t>(hits.size(), 5);
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(count), hits.end(),
                    [&](const Hit& a, const Hit& b) {
                      if (a.score.score != b.score.score) return a.score.score > b.score.score;
                      const std::size_t rank_a = index.sold_rank(a.order), rank_b = index.sold_rank(b.order);
                      return rank_a != rank_b ? rank_a < rank_b : a.order < b.order;
                    });
  shown.insert(shown.end(), hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(count));
}

// The page's candidate list of picked orders.
Json sell_candidates(const SellHit* begin, const SellHit* end, const OrderEntries& orders) {
  Json list = Json::array();
  for (const SellHit* hit = begin; hit != end; ++hit) {
    Json entry = orders.entry(hit->order);
    entry["confidence"] = hit->score.score;
    Json reasons = Json::array();
    for (std::string& reason : hit->score.texts()) reasons.push_back(std::move(reason));
    entry["match_reasons"] = std::move(reasons);
    list.push_back(std::move(entry));
  }
  return list;
}

// The free slots of every furnace, in slot order, keyed by furnace id.
std::unordered_map<std::int64_t, std::vector<Json>> free_slots_by_furnace(db::LedgerConnection& conn) {
  std::unordered_map<std::int64_t, std::vector<Json>> slots;
  // The SQL only narrows the read; the rule itself decides below.
  conn.for_each_row(std::string(_MATERIAL_SLOT_SELECT) +
                        "WHERE (m.source_furnace_id IS NULL OR TRIM(m.source_furnace_id) IN ('', '0')) AND "
                        "(m.match_status = 'unmatched' OR m.match_source = 'contract_snapshot') "
                        "ORDER BY m.furnace_record_id ASC, m.slot_index ASC",
                    {}, [&](const db::Row& row) {
                      Json slot = row.to_object();
                      if (_slot_accepts_reinvest(slot)) slots[int_or_zero(slot["furnace_record_id"])].push_back(std::move(slot));
                      return true;
                    });
  return slots;
}

// What makes a furnace one of the page's two lists, shared with the run's count of them. A
// pending-sale row of the query still waits for a sale unless its output was consumed as a
// material: linked to a later furnace, or its ECO furnace named by a "RAWECO#" slot.
constexpr const char* PENDING_SALE_FROM =
    "FROM furnace_records WHERE sale_status = 'pending_sale' AND output_sold_f IS NULL";
constexpr const char* PENDING_COST_FROM =
    "FROM furnace_records WHERE eco_furnace_id IS NOT NULL AND sale_status != 'in_progress' AND "
    "(cost_b IS NULL OR cost_b <= 0)";

bool waits_for_sale(const Json& reinvested_to, const Json& eco_furnace_id,
                    const std::unordered_set<std::string>& raw_consumed) {
  if (!common::is_null_or_empty_text(reinvested_to)) return false;
  const std::string eco = trimmed(eco_furnace_id);
  return eco.empty() || !raw_consumed.contains(eco);
}

// ECO furnace ids whose output a "RAWECO#" slot booked.
std::unordered_set<std::string> raw_consumed_eco_ids(db::LedgerConnection& conn) {
  std::unordered_set<std::string> ids;
  conn.for_each_row(
      "SELECT purchase_order_id FROM furnace_materials WHERE purchase_order_id >= 'RAWECO#' AND "
      "purchase_order_id < 'RAWECO$'",
      {}, [&](const db::Row& row) {
        const std::string marker = text_or_empty(row[0]);
        ids.insert(marker.substr(std::string_view("RAWECO#").size()));
        return true;
      });
  return ids;
}

Json contract_for(db::LedgerConnection& conn, const Json& furnace, const std::vector<Json>& contracts) {
  const std::string formula = common::strip(text_or_empty(member_or_null(furnace, "eco_formula_id")));
  if (!formula.empty()) {
    const auto row = conn.query_one(
        "SELECT * FROM raw_contract_records WHERE eco_formula_id = ? AND total_cost IS NOT NULL AND total_cost > 0 "
        "ORDER BY created_at DESC, synced_at DESC LIMIT 1",
        {formula});
    if (row) return row->to_object();
  }
  const std::string recipe_key = _norm_name(member_or_null(furnace, "recipe_name"));
  const double value = _to_float(member_or_null(furnace, "value_c"), 0.0);
  if (recipe_key.empty() || value <= 0) return nullptr;
  Json best = nullptr;
  double best_diff = 999.0;
  for (const Json& contract : contracts) {
    const std::string key = _norm_name(member_or_null(contract, "contract_name"));
    const double cost = _to_float(member_or_null(contract, "total_cost"), 0.0);
    if (key.empty() || cost <= 0) continue;
    if (recipe_key.find(key) == std::string::npos && key.find(recipe_key) == std::string::npos) continue;
    const double diff = std::fabs(cost - value) / std::max(value, 1.0);
    if (diff <= 0.25 && diff < best_diff) {
      best = contract;
      best_diff = diff;
    }
  }
  return best;
}

}  // namespace

Json _score_reinvest_targets(const Json& source, const Json& furnaces, const Json& mats_by_rec) {
  std::vector<TargetFurnace> targets;
  for (const Json& row : furnaces) {
    TargetFurnace target = target_of(row);
    if (const Json* slots = common::member(mats_by_rec, std::to_string(target.id)); slots && slots->is_array()) {
      for (const Json& slot : *slots) {
        if (_slot_accepts_reinvest(slot)) target.free_slots.push_back(slot);
      }
    }
    targets.push_back(std::move(target));
  }
  return ReinvestTargets(std::move(targets)).score(source);
}

Json get_reconcile_candidates(db::LedgerConnection& conn) {
  double rate = _to_float(db::get_settings(conn)["usd_cny_rate"], 0.0);
  if (rate == 0.0) rate = 6.7097;

  OpenOrders open_orders = read_open_orders(conn);
  // Outputs already consumed as a material are not waiting for a sale.
  const std::unordered_set<std::string> raw_consumed = raw_consumed_eco_ids(conn);
  std::vector<Json> pending_sale;
  conn.for_each_row(std::string("SELECT * ") + PENDING_SALE_FROM + " ORDER BY occurred_at DESC, id DESC", {},
                    [&](const db::Row& row) {
                      Json record = object_with_room(row, 3);
                      if (!waits_for_sale(record["reinvested_to_furnace_id"], record["eco_furnace_id"], raw_consumed)) {
                        return true;
                      }
                      pending_sale.push_back(std::move(record));
                      return true;
                    });

  Json pending_sell = Json::array();
  const std::size_t open_count = open_orders.rows.size();
  if (!pending_sale.empty()) {
    // Every furnace's orders are picked first, so that the index is released before the entries
    // are made and they take its memory instead of growing the heap.
    std::vector<SellHit> shown;
    std::vector<std::size_t> shown_end;
    shown_end.reserve(pending_sale.size());
    {
      SellOrderIndex index(open_orders, rate);
      std::vector<SellHit> hits;
      for (const Json& furnace : pending_sale) {
        pick_sell_candidates(furnace, index, hits, shown);
        shown_end.push_back(shown.size());
      }
    }
    {
      const OrderEntries entries(open_orders);
      for (std::size_t f = 0; f < pending_sale.size(); ++f) {
        Json& furnace = pending_sale[f];
        add_keys(furnace, {"candidates", "best_confidence", "reinvest_candidates"});
        const std::size_t from = f == 0 ? 0 : shown_end[f - 1];
        Json candidates = sell_candidates(shown.data() + from, shown.data() + shown_end[f], entries);
        const double best = candidates.empty() ? 0.0 : candidates[0]["confidence"].get<double>();
        furnace["candidates"] = std::move(candidates);
        furnace["best_confidence"] = best;
      }
    }
    // The orders are done with: the targets below take their memory instead of growing the heap.
    open_orders.rows = {};

    auto free_slots = free_slots_by_furnace(conn);
    std::vector<TargetFurnace> targets;
    if (const auto count = conn.query_one("SELECT COUNT(*) FROM furnace_records")) {
      targets.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, int_or_zero((*count)[0]))));
    }
    // Every record is a possible target: read typed, straight off the statement.
    db::RecordCursor cursor(conn,
                            "SELECT id, recipe_name, period_name, occurred_at, sale_status, reinvested_to_furnace_id "
                            "FROM furnace_records ORDER BY occurred_at ASC, id ASC");
    while (cursor.next()) {
      const db::RecordRow row = cursor.row();
      TargetFurnace target = target_of(row.at(0).to_json(), row.at(1).to_json(), row.at(2).to_json(),
                                       row.at(3).to_json(), row.at(4).to_json(), row.at(5).to_json());
      if (auto it = free_slots.find(target.id); it != free_slots.end()) target.free_slots = std::move(it->second);
      targets.push_back(std::move(target));
    }
    const ReinvestTargets reuse(std::move(targets));
    for (Json& furnace : pending_sale) {
      furnace["reinvest_candidates"] = reuse.score(furnace);
      pending_sell.push_back(std::move(furnace));
    }
  }

  Json pending_cost = Json::array();
  {
    std::vector<Json> purchases;
    for (Json& row : rows_of(conn, "SELECT * FROM raw_purchase_orders ORDER BY ordered_at DESC, synced_at DESC LIMIT 40")) {
      if (!open_order(row) || purchases.size() >= 20) continue;
      row["platform"] = platform_of(row);
      purchases.push_back(std::move(row));
    }
    const std::vector<Json> contracts = rows_of(
        conn,
        "SELECT * FROM raw_contract_records WHERE total_cost IS NOT NULL AND total_cost > 0 "
        "ORDER BY created_at DESC, synced_at DESC LIMIT 200");
    for (Json& furnace : rows_of(conn, std::string("SELECT * ") + PENDING_COST_FROM + " ORDER BY occurred_at DESC, id DESC")) {
      add_keys(furnace, {"contract_candidate", "purchase_candidates"});
      furnace["contract_candidate"] = contract_for(conn, furnace, contracts);
      furnace["purchase_candidates"] = Json(purchases);
      pending_cost.push_back(std::move(furnace));
    }
  }

  // The audit: recent synced or linked furnaces plus every pending one.
  std::map<std::pair<std::string, std::int64_t>, Json, std::greater<>> audit;
  std::unordered_set<std::int64_t> audited;
  const auto add_audit = [&](Json row) {
    const std::int64_t id = int_or_zero(row["id"]);
    if (!audited.insert(id).second) return;
    audit.emplace(std::make_pair(text_or_empty(row["occurred_at"]), id), std::move(row));
  };
  // Only the columns an audit row shows or decides by: every pending record is read again here.
  const std::string audit_select =
      "SELECT id, period_name, recipe_name, source, mode, self_ratio, occurred_at, cost_b, value_c, output_name_d, "
      "output_value_e, output_sold_f, sale_status, note, reinvested_to_furnace_id FROM furnace_records ";
  for (Json& row : rows_of(conn, audit_select +
                                     "WHERE source = 'eco_sync' OR reinvested_to_furnace_id IS NOT NULL OR id IN "
                                     "(SELECT DISTINCT furnace_record_id FROM furnace_materials) "
                                     "ORDER BY occurred_at DESC, id DESC LIMIT 120")) {
    add_audit(std::move(row));
  }
  for (Json& row : rows_of(conn, audit_select + "WHERE sale_status = 'pending_sale'")) {
    add_audit(std::move(row));
  }
  std::unordered_map<std::int64_t, Json> bound_orders;
  conn.for_each_row(
      "SELECT order_id, platform, item_name, gross_price, net_price, sold_at, status, matched_furnace_id FROM "
      "raw_sell_orders WHERE matched_furnace_id IS NOT NULL",
      {}, [&](const db::Row& row) {
        Json order = row.to_object();
        const std::int64_t owner = int_or_zero(order["matched_furnace_id"]);
        if (!audited.contains(owner)) return true;
        order["platform"] = platform_of(order);
        bound_orders[owner] = std::move(order);
        return true;
      });

  std::unordered_map<std::int64_t, std::vector<Json>> audit_slots;
  conn.for_each_row("SELECT * FROM furnace_materials ORDER BY furnace_record_id DESC, slot_index ASC", {},
                    [&](const db::Row& row) {
                      const std::int64_t owner = int_or_zero(row["furnace_record_id"]);
                      if (audited.contains(owner)) audit_slots[owner].push_back(row.to_object());
                      return true;
                    });

  Json rows = Json::array();
  std::int64_t po = 0, self = 0, unmatched = 0, reinvested = 0;
  std::int64_t out_matched = 0, out_sell = 0, out_manual = 0, out_reinvested = 0, out_unsold = 0;
  for (auto& [key, furnace] : audit) {
    const std::int64_t id = key.second;
    Json materials = Json::array();
    std::int64_t counts[4] = {0, 0, 0, 0};
    if (auto it = audit_slots.find(id); it != audit_slots.end()) {
      for (Json& slot : it->second) {
        const std::string status = text_or_empty(slot["match_status"]);
        if (status == "matched") ++counts[0];
        if (status == "self_slot") ++counts[1];
        if (status == "unmatched") ++counts[2];
        if (status == "reinvested") ++counts[3];
        materials.push_back(std::move(slot));
      }
    }
    po += counts[0];
    self += counts[1];
    unmatched += counts[2];
    reinvested += counts[3];
    const Json& link = furnace["reinvested_to_furnace_id"];
    const std::string status = text_or_empty(furnace["sale_status"]);
    const auto bound = bound_orders.find(id);
    const Json linked = common::is_null_or_empty_text(link) ? Json(nullptr) : Json(_to_int_id(link));
    std::string sell_state;
    if (!common::is_null_or_empty_text(link)) {
      sell_state = "reinvested";
      ++out_reinvested;
      ++out_matched;
    } else if (bound != bound_orders.end() && status != "pending_sale") {
      sell_state = "matched";
      ++out_sell;
      ++out_matched;
    } else if (status == "settled" && !furnace["output_sold_f"].is_null()) {
      sell_state = "manual_settled";
      ++out_manual;
      ++out_matched;
    } else if (status == "in_progress") {
      sell_state = "in_progress";
    } else {
      sell_state = "unsold";
      ++out_unsold;
    }
    // The keys in their final order, appended once each: the record's own columns move in, as the
    // record is not read again.
    Json row = Json::object();
    auto& members = row.get_ref<Json::object_t&>();
    members.reserve(23);
    members.emplace_back("id", id);
    auto& own = furnace.get_ref<Json::object_t&>();
    for (const char* column : {"period_name", "recipe_name", "source", "mode", "self_ratio", "occurred_at", "cost_b",
                               "value_c", "output_name_d", "output_value_e", "output_sold_f", "sale_status", "note"}) {
      const auto it = own.find(column);
      members.emplace_back(column, it == own.end() ? Json() : std::move(it->second));
    }
    members.emplace_back("reinvested_to_furnace_id", linked);
    members.emplace_back("material_po_count", counts[0]);
    members.emplace_back("material_self_count", counts[1]);
    members.emplace_back("material_unmatched_count", counts[2]);
    members.emplace_back("material_reinvest_count", counts[3]);
    members.emplace_back("material_total_count", static_cast<std::int64_t>(materials.size()));
    members.emplace_back("materials", std::move(materials));
    members.emplace_back("sell_match_status", sell_state);
    members.emplace_back("matched_sell_order", bound == bound_orders.end() ? Json(nullptr) : bound->second);
    rows.push_back(std::move(row));
  }

  std::int64_t untraceable = 0;
  for (const Json& entry : pending_sell) {
    if (common::is_null_or_empty_text(entry["output_wear"]) && common::is_null_or_empty_text(entry["result_asset_id"])) {
      ++untraceable;
    }
  }
  Json summary = Json::object();
  summary["usd_cny_rate"] = rate;
  summary["furnace_count"] = static_cast<std::int64_t>(rows.size());
  summary["materials_po_matched"] = po;
  summary["materials_self_slot"] = self;
  summary["materials_unmatched"] = unmatched;
  summary["materials_reinvested"] = reinvested;
  summary["outputs_matched"] = out_matched;
  summary["outputs_sell_matched"] = out_sell;
  summary["outputs_manual_settled"] = out_manual;
  summary["outputs_reinvested"] = out_reinvested;
  summary["outputs_unsold"] = out_unsold;
  summary["pending_sell_count"] = static_cast<std::int64_t>(pending_sell.size());
  Json counts = Json::object();
  counts["pending_sell"] = static_cast<std::int64_t>(pending_sell.size());
  counts["pending_cost"] = static_cast<std::int64_t>(pending_cost.size());
  counts["action_needed"] = static_cast<std::int64_t>(pending_cost.size()) + untraceable;
  counts["unmatched_sell_orders"] = static_cast<std::int64_t>(open_count);

  Json result = Json::object();
  add_keys(result, {"pending_sell", "pending_cost", "reconcile_rows", "summary", "counts"});
  result["pending_sell"] = std::move(pending_sell);
  result["pending_cost"] = std::move(pending_cost);
  result["reconcile_rows"] = std::move(rows);
  result["summary"] = std::move(summary);
  result["counts"] = std::move(counts);
  return result;
}

ReconcileCandidateCount count_reconcile_candidates(db::LedgerConnection& conn) {
  db::ReadSnapshot snapshot(conn);
  const std::unordered_set<std::string> raw_consumed = raw_consumed_eco_ids(conn);
  ReconcileCandidateCount count;
  db::RecordCursor pending(conn, std::string("SELECT reinvested_to_furnace_id, eco_furnace_id ") + PENDING_SALE_FROM);
  while (pending.next()) {
    const db::RecordRow row = pending.row();
    if (waits_for_sale(row.at(0).to_json(), row.at(1).to_json(), raw_consumed)) ++count.pending_sell;
  }
  if (const auto row = conn.query_one(std::string("SELECT COUNT(*) ") + PENDING_COST_FROM)) {
    count.pending_cost = int_or_zero((*row)[0]);
  }
  return count;
}

}  // namespace sync_service
