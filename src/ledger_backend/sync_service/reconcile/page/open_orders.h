#pragma once
// The open sell orders as the page's pending sales use them: indexed by what can make a score
// positive, and their members written once as text.

#include <array>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ledger_backend/common/values.h"
#include "ledger_backend/db/record_rows.h"
#include "ledger_backend/sync_service/reconcile/name_index.h"
#include "ledger_backend/sync_service/reconcile/page/page.h"
#include "ledger_backend/sync_service/reconcile/sell_score.h"
#include "ledger_backend/sync_service/rules/wear.h"

namespace sync_service::page_detail {

using reconcile_detail::NameCache;
using reconcile_detail::NameIndex;
using reconcile_detail::NameMatch;
using reconcile_detail::OrderNames;
using reconcile_detail::PreparedFurnace;
using reconcile_detail::PreparedOrder;
using reconcile_detail::SellScore;
using reconcile_detail::StoredOrder;

// The open sell orders indexed by what can make a score positive: asset id, wear and the two
// normalized names. A furnace's candidates are the orders these lookups reach, scored by the rule.
class SellOrderIndex {
 public:
  explicit SellOrderIndex(double rate) : rate_(rate) {}

  // Adds the next open order; its index is the number of orders added before it.
  void add(const StoredOrder& stored) {
    const std::size_t i = prepared_.size();
    prepared_.push_back(prepare_order(stored, rate_, &name_cache_));
    const PreparedOrder& order = prepared_.back();
    if (!order.asset.empty()) by_asset_[order.asset].push_back(i);
    const auto wear = common::read_number(order.float_value, {.booleans = false, .finite_only = true});
    if (wear && *wear > 0) by_wear_.emplace_back(*wear, i);
    // Orders that share their names share the groups too, found once.
    auto [known, fresh] = groups_by_names_.try_emplace(order.names.get());
    std::array<std::size_t, 2>& own = known->second;
    if (fresh) {
      for (std::size_t k = 0; k < 2; ++k) {
        const std::string& name = k == 0 ? order.names->item_name : order.names->hash_name;
        own[k] = name.empty() ? NO_GROUP : names_.add(name);
      }
    }
    for (const std::size_t group : own) {
      if (group == NO_GROUP) continue;
      if (group >= groups_.size()) groups_.resize(group + 1);
      groups_[group].push_back(i);
    }
    name_groups_.push_back(own);
  }

  // Ends the adding: the lookups below need every order.
  void build() {
    name_cache_ = {};
    groups_by_names_ = {};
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

  // What one furnace name reaches: the orders, its own group and the related groups.
  struct Named {
    std::vector<std::size_t> orders;
    std::size_t group = NO_GROUP;
    std::vector<bool> related;
  };
  // A reachable() call's answer and the name it was given; one per thread that looks up.
  struct Lookup {
    std::vector<std::size_t> found;
    const Named* current = nullptr;
  };

  const PreparedOrder& order(std::size_t i) const { return prepared_[i]; }
  // Orders with the same rank have the same sale time text; a lower rank sorts before.
  std::size_t sold_rank(std::size_t i) const { return sold_rank_[i]; }

  // How order `i`'s item name (k = 0) or hash name (k = 1) relates to the name the last
  // reachable() call with `lookup` was given: the groups related to a name are exactly the names
  // equal to it, containing it or contained in it, so only a name outside them is left to the texts.
  NameMatch name_match(std::size_t i, std::size_t k, const Lookup& lookup) const {
    const std::size_t group = name_groups_[i][k];
    if (group == NO_GROUP) return NameMatch::None;
    if (lookup.current == nullptr) return NameMatch::Unknown;
    if (group == lookup.current->group) return NameMatch::Equal;
    return lookup.current->related[group] ? NameMatch::Partial : NameMatch::Unknown;
  }

  // Finds what `name` reaches, once; reachable() then only reads it, so that furnaces can be
  // looked up on several threads at once.
  void know(const std::string& name) { by_name(name); }

  // Indexes of every order that may score above 0 against `furnace`, ascending, in
  // `lookup.found`; the furnace's name must be known (know()).
  const std::vector<std::size_t>& reachable(const PreparedFurnace& furnace, Lookup& lookup) const {
    std::vector<std::size_t>& found = lookup.found;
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
    lookup.current = &named_.at(furnace.name);
    const std::vector<std::size_t>& named = lookup.current->orders;
    found.insert(found.end(), named.begin(), named.end());
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
  }

 private:
  double rate_;
  NameCache name_cache_;
  std::vector<PreparedOrder> prepared_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_asset_;
  std::vector<std::pair<double, std::size_t>> by_wear_;
  NameIndex names_;
  std::vector<std::vector<std::size_t>> groups_;
  std::vector<std::size_t> sold_rank_;
  static constexpr std::size_t NO_GROUP = static_cast<std::size_t>(-1);
  // Each order's item and hash name groups, NO_GROUP for an empty name.
  std::vector<std::array<std::size_t, 2>> name_groups_;
  std::unordered_map<const OrderNames*, std::array<std::size_t, 2>> groups_by_names_;

  // By name: outputs repeat a few thousand names.
  std::unordered_map<std::string, Named> named_;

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

struct SellHit {
  std::size_t order;
  SellScore score;
};

// The picks of every furnace, in furnace order: `shown` gets each one's orders, `shown_end` where
// each one's end. A furnace's picks read only the index and the furnace, so stretches of furnaces
// are picked on a few threads at once and joined in their order.
void pick_every_furnace(const std::vector<PreparedFurnace>& furnaces, SellOrderIndex& index,
                        std::vector<SellHit>& shown, std::vector<std::size_t>& shown_end);

// The open orders' members as text for the page (their columns, the platform canonical), each
// written once however many furnaces show it. Only the values are kept, each ended by a NUL
// (which no JSON text holds): the keys are the same for every order.
class OrderTexts {
 public:
  // Sets the statement the orders come from; before the first add().
  void start(const db::RecordLayout& layout) {
    kept_ = first_of_names(layout);
    platform_ = layout.find("platform");
  }

  // Adds the next open order's values; its index is the number of orders added before it.
  void add(const db::RecordRow& row) {
    starts_.push_back(values_.size());
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (kept_[i].empty()) continue;
      if (static_cast<int>(i) == platform_) {
        values_ += canonical_platform(row.at(i));
      } else {
        db::append_json_value(values_, row.at(i));
      }
      values_ += '\0';
    }
  }

  // Ends the adding.
  void finish() {
    starts_.push_back(values_.size());
    platforms_ = {};
  }

  // Writes order `i` as a page entry with its score and reasons.
  void write_entry(std::string& out, std::size_t i, const SellScore& score) const {
    out += '{';
    std::size_t at = starts_[i];
    bool any = false;
    for (const std::string& key : kept_) {
      if (key.empty()) continue;
      if (any) out += ", ";
      any = true;
      const std::size_t end = values_.find('\0', at);
      out += key;
      out.append(values_, at, end - at);
      at = end + 1;
    }
    if (any) out += ", ";
    out += "\"confidence\": ";
    common::append_json_float(out, score.score);
    out += ", \"match_reasons\": [";
    bool first = true;
    for (const std::string& reason : score.texts()) {
      if (!first) out += ", ";
      first = false;
      common::append_json_string(out, reason);
    }
    out += ']';
    // A table without the column gets the canonical text of nothing, after the two keys.
    if (platform_ < 0) out += ", \"platform\": \"\"";
    out += '}';
  }

 private:
  // The platform as the page shows it, as JSON text; platforms repeat a handful of values.
  std::string canonical_platform(const db::StoredValue& value) {
    const auto write = [&] {
      std::string text;
      common::append_json_string(text, platform_text(value.to_json()));
      return text;
    };
    if (value.type != db::StoredValue::Type::Text) return write();
    for (const auto& [stored, text] : platforms_) {
      if (stored == value.bytes) return text;
    }
    // A handful of platforms: a table that has many is written as it comes.
    if (platforms_.size() >= 16) return write();
    platforms_.emplace_back(std::string(value.bytes), write());
    return platforms_.back().second;
  }

  KeptColumns kept_;
  int platform_ = -1;
  std::vector<std::size_t> starts_;  // where each order's values start, and where the last ones end
  std::string values_;
  std::vector<std::pair<std::string, std::string>> platforms_;  // by stored text
};

// The open sell orders, indexed and as text, in page order.
struct OpenOrders {
  explicit OpenOrders(double rate) : index(rate) {}
  SellOrderIndex index;
  OrderTexts texts;
  std::size_t count = 0;
};

}  // namespace sync_service::page_detail
