// The reconcile page: unsold outputs with their scored sell orders and reuse targets, ECO furnaces
// still without a cost, and the audit of furnaces with their slot and output states. Rows are read
// typed and the page is written as JSON text as it is made; only the small pieces that the rules
// read as JSON values (the reuse suggestions, an order's status fields) pass through them.
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <future>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ledger_backend/common/ascii.h"
#include "ledger_backend/common/heap.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/db/read_beside.h"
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
#include "ledger_backend/sync_service/rules/raw_json.h"
#include "ledger_backend/sync_service/store/constants.h"
#include "ledger_backend/sync_service/store/helpers.h"
#include "ledger_backend/sync_service/matching/matching.h"
#include "ledger_backend/sync_service/rules/currency.h"
#include "ledger_backend/sync_service/rules/notes.h"
#include "ledger_backend/sync_service/rules/status.h"
#include "ledger_backend/sync_service/rules/wear.h"

namespace sync_service {

using common::Json;
using namespace reconcile_detail;

// ---------------------------------------------------------------------------------------------
// PageText

PageText::~PageText() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

PageText::PageText(PageText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PageText& PageText::operator=(PageText&& other) noexcept {
  if (this != &other) {
    PageText gone(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void PageText::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > capacity_ - size_) {
    // Doubling keeps the remappings few; only the pages written to take memory.
    std::size_t capacity = std::max<std::size_t>(capacity_ * 2, std::size_t{1} << 20);
    while (capacity - size_ < bytes.size()) capacity *= 2;
    void* grown = data_ == nullptr
                      ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                      : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
    // Large pages where the system grants them: a page of a few hundred MB otherwise takes a fault
    // for every 4 KiB written. Only advice; the text is the same without.
    ::madvise(data_, capacity_, MADV_HUGEPAGE);
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

namespace {

// The canonical code of a platform value, else its own text trimmed.
std::string platform_text(const Json& platform) {
  const std::string code = _canonical_platform(platform);
  return code.empty() ? common::strip(common::text_form(platform)) : code;
}

// ---------------------------------------------------------------------------------------------
// Writing rows as JSON text

// The members of one object being written: each key after the separator its place needs.
class Members {
 public:
  explicit Members(std::string& out) : out_(out) {}
  std::string& key(std::string_view name) {
    if (!first_) out_ += ", ";
    first_ = false;
    common::append_json_string(out_, name);
    out_ += ": ";
    return out_;
  }
  // The same with the key already written as text, "\"name\": ".
  std::string& written_key(std::string_view key) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += key;
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// The member key of each column of a statement that a row object keeps (the first of each name,
// as db::Row makes them) written as text once, "\"name\": ", and "" for a column it drops: every
// row repeats the keys.
using KeptColumns = std::vector<std::string>;
KeptColumns first_of_names(const db::RecordLayout& layout) {
  KeptColumns keys(layout.size());
  for (std::size_t k = 0; k < layout.size(); ++k) {
    bool first = true;
    for (std::size_t j = 0; j < k; ++j) {
      if (layout.name(j) == layout.name(k)) first = false;
    }
    if (!first) continue;
    common::append_json_string(keys[k], layout.name(k));
    keys[k] += ": ";
  }
  return keys;
}

// The position of the first column named exactly `name`, as a row object's key finds it; -1 when
// there is none.
int exact_position(const db::RecordLayout& layout, std::string_view name) {
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (layout.name(i) == name) return static_cast<int>(i);
  }
  return -1;
}

// Writes every kept column of `row` as a member; the column at `replaced` gets `replacement`
// (a text) instead of its value.
void write_columns(Members& members, const db::RecordRow& row, const KeptColumns& kept, int replaced = -1,
                   std::string_view replacement = {}) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (kept[i].empty()) continue;
    std::string& out = members.written_key(kept[i]);
    if (static_cast<int>(i) == replaced) {
      common::append_json_string(out, replacement);
    } else {
      db::append_json_value(out, row.at(i));
    }
  }
}

// Moves what was written so far into the page once there is enough of it.
void flush_some(std::string& out, PageText& text) {
  if (out.size() < (std::size_t{1} << 16)) return;
  text.append(out);
  out.clear();
}

// ---------------------------------------------------------------------------------------------
// Sell candidates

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

// The value of column `at` of `row`; null for a column the statement lacks.
const db::StoredValue& stored_at(const db::RecordRow& row, int at) {
  static const db::StoredValue null_value;
  return at < 0 ? null_value : row.at(static_cast<std::size_t>(at));
}

// What the open test and the currency rule say of one sell order: the three columns they read,
// its raw JSON parsed once for both.
struct OrderStatus {
  bool open = false;
  std::string currency;
};
OrderStatus order_status(const db::RecordRow& row, const OrderColumns& at) {
  static const Json null_value;  // the state code a sell order has none of
  static const Json empty_object = Json::object();
  const Json platform = stored_at(row, at.platform).to_json();
  const Json status = stored_at(row, at.status).to_json();
  Json raw_storage;
  const Json* raw = raw_json_object(stored_at(row, at.raw_json).to_json(), raw_storage);
  const OrderStatusFields fields{platform, status, null_value, raw != nullptr ? *raw : empty_object};
  OrderStatus result;
  result.open = !_order_is_cancelled(fields) && _order_is_settled(fields);
  if (result.open) result.currency = _order_currency(fields);
  return result;
}

constexpr const char* OPEN_ORDERS_SQL =
    "SELECT * FROM raw_sell_orders WHERE matched_furnace_id IS NULL ORDER BY sold_at DESC, synced_at DESC";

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

// Appends the five best orders for `prepared` to `shown`, best first; `hits` is scratch space,
// kept by the caller so that its storage serves every furnace.
void pick_sell_candidates(const PreparedFurnace& prepared, const SellOrderIndex& index,
                          SellOrderIndex::Lookup& lookup, std::vector<SellHit>& hits, std::vector<SellHit>& shown) {
  using Hit = SellHit;
  hits.clear();
  for (std::size_t i : index.reachable(prepared, lookup)) {
    const SellScore score =
        score_prepared(prepared, index.order(i), index.name_match(i, 0, lookup), index.name_match(i, 1, lookup));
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

// The picks of every furnace, in furnace order: `shown` gets each one's orders, `shown_end` where
// each one's end. A furnace's picks read only the index and the furnace, so stretches of furnaces
// are picked on a few threads at once and joined in their order.
void pick_every_furnace(const std::vector<PreparedFurnace>& furnaces, SellOrderIndex& index,
                        std::vector<SellHit>& shown, std::vector<std::size_t>& shown_end) {
  for (const PreparedFurnace& furnace : furnaces) index.know(furnace.name);
  struct Stretch {
    std::vector<SellHit> shown;
    std::vector<std::size_t> ends;
  };
  const SellOrderIndex& known = index;
  const auto pick = [&known, &furnaces](std::size_t begin, std::size_t end) {
    Stretch stretch;
    SellOrderIndex::Lookup lookup;
    std::vector<SellHit> hits;
    stretch.ends.reserve(end - begin);
    for (std::size_t f = begin; f < end; ++f) {
      pick_sell_candidates(furnaces[f], known, lookup, hits, stretch.shown);
      stretch.ends.push_back(stretch.shown.size());
    }
    return stretch;
  };
  // A stretch long enough to be worth a thread, a few threads at most.
  constexpr std::size_t kStretch = 2048;
  const std::size_t count = furnaces.size();
  const std::size_t threads = std::clamp<std::size_t>(std::min(std::thread::hardware_concurrency(), 4u), 1,
                                                      count / kStretch + 1);
  const std::size_t per_thread = (count + threads - 1) / threads;
  std::vector<std::future<Stretch>> others;
  for (std::size_t t = 1; t < threads; ++t) {
    const std::size_t begin = std::min(count, t * per_thread);
    const std::size_t end = std::min(count, begin + per_thread);
    try {
      others.push_back(std::async(std::launch::async, pick, begin, end));
    } catch (const std::system_error&) {
      others.push_back(std::async(std::launch::deferred, pick, begin, end));  // picked here, in turn
    }
  }
  const auto join = [&](Stretch stretch) {
    const std::size_t base = shown.size();
    shown.insert(shown.end(), stretch.shown.begin(), stretch.shown.end());
    for (const std::size_t end : stretch.ends) shown_end.push_back(base + end);
  };
  shown_end.reserve(count);
  join(pick(0, std::min(count, per_thread)));
  for (std::future<Stretch>& other : others) join(other.get());
}

// The open orders' members as text for the page (their columns, the platform canonical), each
// written once however many furnaces show it. Only the values are kept, each ended by a NUL
// (which no JSON text holds): the keys are the same for every order.
class OrderTexts {
 public:
  // Sets the statement the orders come from; before the first add().
  void start(const db::RecordLayout& layout) {
    kept_ = first_of_names(layout);
    platform_ = exact_position(layout, "platform");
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

// Reads the open sell orders in one walk, in page order: each one into the index and its text
// into the texts.
OpenOrders read_open_orders(db::LedgerConnection& conn, double rate) {
  OpenOrders orders(rate);
  db::RecordCursor cursor(conn, OPEN_ORDERS_SQL);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < cursor.layout().size(); ++i) names.push_back(cursor.layout().name(i));
  const OrderColumns at(names);
  orders.texts.start(cursor.layout());
  while (cursor.next()) {
    const db::RecordRow row = cursor.row();
    const OrderStatus status = order_status(row, at);
    if (!status.open) continue;
    orders.index.add(StoredOrder{stored_at(row, at.asset_id), stored_at(row, at.float_value),
                                 stored_at(row, at.item_name), stored_at(row, at.market_hash_name),
                                 at.net_price >= 0 ? &row.at(static_cast<std::size_t>(at.net_price)) : nullptr,
                                 stored_at(row, at.gross_price), stored_at(row, at.sold_at), status.currency});
    orders.texts.add(row);
    ++orders.count;
  }
  orders.texts.finish();
  orders.index.build();
  return orders;
}

// What makes a furnace one of the page's two lists, shared with the run's count of them. A
// pending-sale row of the query still waits for a sale unless its output was consumed as a
// material: linked to a later furnace, or its ECO furnace named by a "RAWECO#" slot.
constexpr const char* PENDING_SALE_FROM =
    "FROM furnace_records WHERE sale_status = 'pending_sale' AND output_sold_f IS NULL";
constexpr const char* PENDING_COST_FROM =
    "FROM furnace_records WHERE eco_furnace_id IS NOT NULL AND sale_status != 'in_progress' AND "
    "(cost_b IS NULL OR cost_b <= 0)";

bool waits_for_sale(const db::StoredValue& reinvested_to, const db::StoredValue& eco_furnace_id,
                    const std::unordered_set<std::string>& raw_consumed) {
  if (!reinvested_to.is_null_or_empty_text()) return false;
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
        const std::string marker = common::text_form(row[0]);
        ids.insert(marker.substr(std::string_view("RAWECO#").size()));
        return true;
      });
  return ids;
}

// Calls `visit(row, furnace)` for each furnace of the pending_sell list, in page order: `furnace`
// holds the columns its scores, the reuse suggestions and the consumed-output test read, typed; a
// column the table lacks stays null.
template <typename Visit>
void for_each_pending_sale(db::LedgerConnection& conn, const std::unordered_set<std::string>& raw_consumed,
                           Visit&& visit) {
  db::RecordCursor cursor(conn, std::string("SELECT * ") + PENDING_SALE_FROM + " ORDER BY occurred_at DESC, id DESC");
  using Row = db::FurnaceRecordRow;
  const std::pair<db::KeptValue Row::*, const char*> named[] = {
      {&Row::occurred_at, "occurred_at"},
      {&Row::result_asset_id, "result_asset_id"},
      {&Row::output_wear, "output_wear"},
      {&Row::output_name_d, "output_name_d"},
      {&Row::output_hash_name, "output_hash_name"},
      {&Row::output_value_e, "output_value_e"},
      {&Row::reinvested_to_furnace_id, "reinvested_to_furnace_id"},
      {&Row::eco_furnace_id, "eco_furnace_id"}};
  std::vector<std::pair<db::KeptValue Row::*, std::size_t>> columns;
  for (const auto& [field, name] : named) {
    if (const int at = exact_position(cursor.layout(), name); at >= 0) {
      columns.emplace_back(field, static_cast<std::size_t>(at));
    }
  }
  const int id_at = exact_position(cursor.layout(), "id");
  Row furnace;
  while (cursor.next()) {
    const db::RecordRow row = cursor.row();
    for (const auto& [field, at] : columns) furnace.*field = db::KeptValue(row.at(at));
    if (!waits_for_sale(furnace.reinvested_to_furnace_id, furnace.eco_furnace_id, raw_consumed)) continue;
    const db::StoredValue* id = id_at < 0 ? nullptr : &row.at(static_cast<std::size_t>(id_at));
    furnace.id = id != nullptr && id->type == db::StoredValue::Type::Integer ? id->integer : 0;
    visit(row, static_cast<const Row&>(furnace));
  }
}

// Appends `value` to `key` so that two values are equal exactly when their keys are: the storage
// class, then the bytes or the number's own bytes.
void append_key(std::string& key, const db::StoredValue& value) {
  key += static_cast<char>(value.type);
  if (value.type == db::StoredValue::Type::Integer) {
    key.append(reinterpret_cast<const char*>(&value.integer), sizeof value.integer);
  } else if (value.type == db::StoredValue::Type::Real) {
    key.append(reinterpret_cast<const char*>(&value.real), sizeof value.real);
  } else if (value.type != db::StoredValue::Type::Null) {
    const auto size = static_cast<std::uint64_t>(value.bytes.size());
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    key += value.bytes;
  }
}

// The slots that accept an output of the furnaces whose id lies in [from, to], each furnace's in
// slot order, the furnaces in id order. A ledger can hold hundreds of thousands of such slots, so
// each keeps only what the score and the answer read, and slots with the same two names share them.
using AcceptingSlots = std::vector<std::pair<std::int64_t, std::vector<TargetSlot>>>;
AcceptingSlots accepting_slots(db::LedgerConnection& conn, std::int64_t from, std::int64_t to) {
  // The joins and the order of the slot query every reader of slots uses; the SQL only narrows
  // the read, the rule itself decides below.
  db::RecordCursor cursor(
      conn,
      "SELECT m.furnace_record_id, m.source_furnace_id, m.match_status, m.match_source, m.purchase_order_id, "
      "m.slot_index, m.item_name, m.hash_name, m.paint_wear, eco.asset_id AS slot_asset_id "
      "FROM furnace_materials m JOIN furnace_records B ON B.id = m.furnace_record_id "
      "LEFT JOIN raw_eco_materials eco ON m.eco_material_order_num != '' AND eco.order_num = m.eco_material_order_num "
      "WHERE (m.source_furnace_id IS NULL OR TRIM(m.source_furnace_id) IN ('', '0')) AND "
      "(m.match_status = 'unmatched' OR m.match_source = 'contract_snapshot') AND B.id BETWEEN ? AND ? "
      "ORDER BY m.furnace_record_id ASC, m.slot_index ASC",
      {from, to});
  AcceptingSlots found;
  std::unordered_map<std::string, std::shared_ptr<const SlotNames>> names;
  std::string key;
  db::FurnaceMaterialRow tested;  // the four members the slot rule reads, refilled for every row
  while (cursor.next()) {
    const db::RecordRow row = cursor.row();
    tested.source_furnace_id = db::KeptValue(row.at(1));
    tested.match_status = db::KeptValue(row.at(2));
    tested.match_source = db::KeptValue(row.at(3));
    tested.purchase_order_id = db::KeptValue(row.at(4));
    if (!_slot_accepts_reinvest(tested)) continue;
    const std::int64_t furnace = int_or_zero(row.at(0));
    if (found.empty() || found.back().first != furnace) found.emplace_back(furnace, std::vector<TargetSlot>());
    key.clear();
    append_key(key, row.at(6));
    append_key(key, row.at(7));
    std::shared_ptr<const SlotNames>& shared = names[key];
    if (!shared) shared = std::make_shared<const SlotNames>(row.at(6), row.at(7));
    found.back().second.emplace_back(row.at(5), row.at(8), row.at(9), shared);
  }
  return found;
}

// Where the reuse targets' slots are split in two halves of about as much work, or none for a
// ledger without furnaces. The work is in the slots that may accept an output, a subset of the open
// slots, and newer furnaces hold most of them: the split is the furnace id in the middle of the
// open slots' index, or the middle furnace id when no slot is open (then the halves scan about as
// many slots).
std::optional<std::int64_t> reuse_slots_split(db::LedgerConnection& conn) {
  const std::string open = "FROM furnace_materials WHERE " + std::string(db::OPEN_SLOT_CONDITION);
  if (const auto middle = conn.query_one("SELECT furnace_record_id " + open +
                                         " ORDER BY furnace_record_id LIMIT 1 OFFSET (SELECT count(*) / 2 " + open + ")");
      middle && (*middle)[0].is_number_integer()) {
    return (*middle)[0].get<std::int64_t>();
  }
  if (const auto ids = conn.query_one("SELECT min(id), max(id) FROM furnace_records");
      ids && (*ids)[0].is_number_integer() && (*ids)[1].is_number_integer()) {
    const std::int64_t low = (*ids)[0].get<std::int64_t>(), high = (*ids)[1].get<std::int64_t>();
    return low + (high - low) / 2 + 1;
  }
  return std::nullopt;
}

// Every record as a possible reuse target, with the slots that accept an output. Where `split` is
// valid and gives an id, the slots of the furnaces from that id on come from `upper` (read on
// another reader of the same snapshot) where that is valid.
ReinvestTargets reuse_targets(db::LedgerConnection& conn, std::future<std::optional<std::int64_t>>* split = nullptr,
                              std::future<AcceptingSlots>* upper = nullptr) {
  std::vector<TargetFurnace> targets;
  if (const auto count = conn.query_one("SELECT COUNT(*) FROM furnace_records")) {
    targets.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, int_or_zero((*count)[0]))));
  }
  std::unordered_map<std::int64_t, std::size_t> position;
  {
    db::RecordCursor cursor(conn,
                            "SELECT id, recipe_name, period_name, occurred_at, sale_status, reinvested_to_furnace_id "
                            "FROM furnace_records ORDER BY occurred_at ASC, id ASC");
    while (cursor.next()) {
      const db::RecordRow row = cursor.row();
      targets.push_back(target_of(row.at(0), row.at(1), row.at(2), row.at(3), row.at(4), row.at(5)));
      position.emplace(targets.back().id, targets.size() - 1);
    }
  }
  const auto attach = [&](AcceptingSlots&& slots) {
    for (auto& [furnace, found] : slots) {
      if (const auto it = position.find(furnace); it != position.end()) {
        // Sized to its slots: a list grown slot by slot keeps room for up to twice as many.
        std::vector<TargetSlot>& kept = targets[it->second].slots;
        kept.reserve(kept.size() + found.size());
        std::move(found.begin(), found.end(), std::back_inserter(kept));
      }
      std::vector<TargetSlot>().swap(found);
    }
  };
  constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();
  const std::optional<std::int64_t> at = split != nullptr && split->valid() ? split->get() : std::nullopt;
  attach(accepting_slots(conn, kLowest, at ? *at - 1 : kHighest));
  if (at) attach(upper != nullptr && upper->valid() ? upper->get() : accepting_slots(conn, *at, kHighest));
  return ReinvestTargets(std::move(targets));
}

// Reads made on readers of the ledger beside the page's connection (db::open_reader_beside), each
// on a thread of its own, while the page reads the rest on that connection. The page shows one
// state of the ledger: every reader takes its snapshot before the page's connection takes its own,
// and all hold the same commit when that connection's data version inside its snapshot is the one
// it had before the first reader's (no commit came in between).
class Beside {
 public:
  // Before `conn` opens its snapshot. Nothing is read beside a connection inside a transaction of
  // its own: a reader would not see what that holds uncommitted.
  explicit Beside(db::LedgerConnection& conn)
      : usable_(!conn.in_transaction()), version_(usable_ ? conn.data_version() : 0) {}

  // db::read_beside, for a connection that may read beside.
  template <typename Work>
  auto start(const db::LedgerConnection& conn, Work work)
      -> std::future<std::invoke_result_t<Work, db::LedgerConnection&>> {
    if (!usable_) return {};
    return db::read_beside(conn, std::move(work));
  }

  // Inside `conn`'s snapshot: whether what the readers read holds for the page.
  bool holds(db::LedgerConnection& conn) {
    if (!checked_) {
      holds_ = usable_ && conn.data_version() == version_;
      checked_ = true;
    }
    return holds_;
  }

 private:
  bool usable_;
  std::int64_t version_;
  bool checked_ = false;
  bool holds_ = false;
};

struct PendingSellCounts {
  std::int64_t entries = 0;
  std::int64_t untraceable = 0;  // without output_wear and result_asset_id
  std::int64_t open_orders = 0;
};

// Writes the pending_sell list. The open orders are read once, into the index and as text (beside
// the page's connection when `orders_beside` holds them, while the page reads its furnaces); every
// furnace's orders are picked with the index, which is released before the reuse targets are made
// so that they take its memory instead of growing the heap. The list is then written in a second
// walk of the same furnaces.
PendingSellCounts write_pending_sell(db::LedgerConnection& conn, double rate, std::string& out, PageText& text,
                                     Beside& beside, std::future<OpenOrders>& orders_beside,
                                     std::future<ReinvestTargets>& targets_beside) {
  PendingSellCounts counts;
  const std::unordered_set<std::string> raw_consumed = raw_consumed_eco_ids(conn);
  std::vector<SellHit> shown;
  std::vector<std::size_t> shown_end;
  OrderTexts order_texts;
  {
    std::vector<PreparedFurnace> furnaces;
    for_each_pending_sale(conn, raw_consumed, [&](const db::RecordRow&, const db::FurnaceRecordRow& furnace) {
      furnaces.push_back(prepare_furnace(furnace));
    });
    OpenOrders orders =
        orders_beside.valid() && beside.holds(conn) ? orders_beside.get() : read_open_orders(conn, rate);
    counts.open_orders = static_cast<std::int64_t>(orders.count);
    pick_every_furnace(furnaces, orders.index, shown, shown_end);
    order_texts = std::move(orders.texts);
  }
  out += '[';
  if (shown_end.empty()) {
    out += ']';
    return counts;
  }
  const ReinvestTargets reuse =
      targets_beside.valid() && beside.holds(conn) ? targets_beside.get() : reuse_targets(conn);
  KeptColumns kept;
  std::size_t f = 0;
  for_each_pending_sale(conn, raw_consumed, [&](const db::RecordRow& row, const db::FurnaceRecordRow& furnace) {
    // The rows are those of the first walk: the snapshot holds them still.
    if (f >= shown_end.size()) throw common::LedgerError("the reconcile page's rows changed while it was written");
    if (kept.empty()) kept = first_of_names(row.layout());
    if (f > 0) out += ", ";
    out += '{';
    Members members(out);
    write_columns(members, row, kept);
    members.key("candidates") += '[';
    const std::size_t from = f == 0 ? 0 : shown_end[f - 1];
    for (std::size_t k = from; k < shown_end[f]; ++k) {
      if (k > from) out += ", ";
      order_texts.write_entry(out, shown[k].order, shown[k].score);
    }
    out += ']';
    common::append_json_float(members.key("best_confidence"), shown_end[f] > from ? shown[from].score.score : 0.0);
    members.key("reinvest_candidates") += common::dump_json(reuse.score(furnace));
    out += '}';
    if (furnace.output_wear.is_null_or_empty_text() && furnace.result_asset_id.is_null_or_empty_text()) {
      ++counts.untraceable;
    }
    ++f;
    flush_some(out, text);
  });
  if (f != shown_end.size()) throw common::LedgerError("the reconcile page's rows changed while it was written");
  counts.entries = static_cast<std::int64_t>(f);
  out += ']';
  return counts;
}

// ---------------------------------------------------------------------------------------------
// Pending costs

// One recent contract record as a cost candidate: what the match reads, and the row as the
// answer shows it.
struct ContractCandidate {
  std::string name;  // _norm_name of contract_name
  double total_cost = 0.0;
  std::string text;  // the row as a JSON object
};

// The row as the JSON object a row object of it dumps to: every kept column in order.
std::string row_text(const db::RecordRow& row, const KeptColumns& kept) {
  std::string text = "{";
  Members members(text);
  write_columns(members, row, kept);
  text += '}';
  return text;
}

// The ECO contract of the furnace's formula with a cost, the latest first; else the recent
// contract whose name contains the recipe's (or the other way round) and whose cost lies closest
// to the furnace's value, within a quarter of it. The row as JSON text, "null" for none.
std::string contract_for(db::LedgerConnection& conn, const db::StoredValue& eco_formula_id,
                         const db::StoredValue& recipe_name, const db::StoredValue& value_c,
                         const std::vector<ContractCandidate>& contracts) {
  const std::string formula = common::strip(db::text_form(eco_formula_id));
  if (!formula.empty()) {
    db::RecordCursor cursor(
        conn,
        "SELECT * FROM raw_contract_records WHERE eco_formula_id = ? AND total_cost IS NOT NULL AND total_cost > 0 "
        "ORDER BY created_at DESC, synced_at DESC LIMIT 1",
        {formula});
    if (cursor.next()) return row_text(cursor.row(), first_of_names(cursor.layout()));
  }
  const std::string recipe_key = _norm_name(db::text_if_set(recipe_name));
  const double value = _to_float(value_c, 0.0);
  if (recipe_key.empty() || value <= 0) return "null";
  const ContractCandidate* best = nullptr;
  double best_diff = 999.0;
  for (const ContractCandidate& contract : contracts) {
    const std::string& key = contract.name;
    if (key.empty() || contract.total_cost <= 0) continue;
    if (recipe_key.find(key) == std::string::npos && key.find(recipe_key) == std::string::npos) continue;
    const double diff = std::fabs(contract.total_cost - value) / std::max(value, 1.0);
    if (diff <= 0.25 && diff < best_diff) {
      best = &contract;
      best_diff = diff;
    }
  }
  return best != nullptr ? best->text : "null";
}

// The open test of one stored order over the four columns it reads, its raw JSON parsed once.
bool stored_order_open(const db::StoredValue& platform_value, const db::StoredValue& status_value,
                       const db::StoredValue& state_code_value, const db::StoredValue& raw_value) {
  static const Json empty_object = Json::object();
  const Json platform = platform_value.to_json();
  const Json status = status_value.to_json();
  const Json state_code = state_code_value.to_json();
  Json raw_storage;
  const Json* raw = raw_json_object(raw_value.to_json(), raw_storage);
  const OrderStatusFields fields{platform, status, state_code, raw != nullptr ? *raw : empty_object};
  return !_order_is_cancelled(fields) && _order_is_settled(fields);
}

// The latest purchase orders that are open, at most 20 of the last 40, as a JSON list: each row
// with its platform in canonical form.
std::string purchase_candidates(db::LedgerConnection& conn) {
  db::RecordCursor cursor(conn, "SELECT * FROM raw_purchase_orders ORDER BY ordered_at DESC, synced_at DESC LIMIT 40");
  const db::RecordLayout& layout = cursor.layout();
  const KeptColumns kept = first_of_names(layout);
  const int platform_at = exact_position(layout, "platform");
  const int status_at = exact_position(layout, "status");
  const int state_code_at = exact_position(layout, "state_code");
  const int raw_json_at = exact_position(layout, "raw_json");
  std::string text = "[";
  std::size_t shown = 0;
  while (shown < 20 && cursor.next()) {
    const db::RecordRow row = cursor.row();
    const db::StoredValue& platform = stored_at(row, platform_at);
    if (!stored_order_open(platform, stored_at(row, status_at), stored_at(row, state_code_at),
                           stored_at(row, raw_json_at))) {
      continue;
    }
    if (shown > 0) text += ", ";
    text += '{';
    Members members(text);
    const std::string canonical = platform_text(platform.to_json());
    write_columns(members, row, kept, platform_at, canonical);
    // A table without the column gets the canonical text of nothing, after the others.
    if (platform_at < 0) common::append_json_string(members.key("platform"), canonical);
    text += '}';
    ++shown;
  }
  text += ']';
  return text;
}

// Writes the pending_cost list; returns its number of entries.
std::int64_t write_pending_cost(db::LedgerConnection& conn, std::string& out, PageText& text) {
  // The same orders for every furnace: written once, copied as text.
  const std::string purchase_text = purchase_candidates(conn);
  std::vector<ContractCandidate> contracts;
  {
    db::RecordCursor cursor(conn,
                            "SELECT * FROM raw_contract_records WHERE total_cost IS NOT NULL AND total_cost > 0 "
                            "ORDER BY created_at DESC, synced_at DESC LIMIT 200");
    const KeptColumns kept = first_of_names(cursor.layout());
    const int name_at = exact_position(cursor.layout(), "contract_name");
    const int cost_at = exact_position(cursor.layout(), "total_cost");
    while (cursor.next()) {
      const db::RecordRow row = cursor.row();
      contracts.push_back(ContractCandidate{_norm_name(db::text_if_set(stored_at(row, name_at))),
                                            _to_float(stored_at(row, cost_at), 0.0), row_text(row, kept)});
    }
  }
  std::int64_t entries = 0;
  out += '[';
  db::RecordCursor cursor(conn, std::string("SELECT * ") + PENDING_COST_FROM + " ORDER BY occurred_at DESC, id DESC");
  const KeptColumns kept = first_of_names(cursor.layout());
  const int formula_at = exact_position(cursor.layout(), "eco_formula_id");
  const int recipe_at = exact_position(cursor.layout(), "recipe_name");
  const int value_at = exact_position(cursor.layout(), "value_c");
  while (cursor.next()) {
    const db::RecordRow row = cursor.row();
    if (entries > 0) out += ", ";
    out += '{';
    Members members(out);
    write_columns(members, row, kept);
    members.key("contract_candidate") +=
        contract_for(conn, stored_at(row, formula_at), stored_at(row, recipe_at), stored_at(row, value_at), contracts);
    members.key("purchase_candidates") += purchase_text;
    out += '}';
    ++entries;
    flush_some(out, text);
  }
  out += ']';
  return entries;
}

// ---------------------------------------------------------------------------------------------
// The audit

// One furnace of the audit, read typed: the columns its row shows, as text, and what its output
// state is decided by.
struct AuditFurnace {
  std::string occurred_at;  // text form, "" for null: the sort key with the id
  std::int64_t id = 0;
  std::string shown;  // "period_name": ..., "note": ...
  Json link;          // reinvested_to_furnace_id as stored
  std::string sale_status;
  bool sold_f_null = true;
};

// The columns an audit row shows, in their order, after its id.
constexpr std::array<const char*, 13> AUDIT_SHOWN = {
    "period_name", "recipe_name", "source",         "mode",           "self_ratio",    "occurred_at", "cost_b",
    "value_c",     "output_name_d", "output_value_e", "output_sold_f", "sale_status",  "note"};

// The slots of one audited furnace: their counts by state and their rows as text.
struct AuditSlots {
  std::int64_t counts[4] = {0, 0, 0, 0};  // matched, self_slot, unmatched, reinvested
  std::int64_t total = 0;
  std::string text;
};

struct AuditTotals {
  std::int64_t rows = 0, po = 0, self = 0, unmatched = 0, reinvested = 0;
  std::int64_t out_matched = 0, out_sell = 0, out_manual = 0, out_reinvested = 0, out_unsold = 0;
};

// The audited furnaces, newest first, and their ids.
struct AuditFurnaces {
  std::vector<AuditFurnace> rows;
  std::unordered_set<std::int64_t> ids;
};

// Adds the furnaces `where` selects that are not audited yet, in the query's order. Only the
// columns a row shows or decides by are read: every pending record is read again here.
void read_audit_query(db::LedgerConnection& conn, const std::string& where, AuditFurnaces& audit) {
  db::RecordCursor cursor(conn,
                          "SELECT id, period_name, recipe_name, source, mode, self_ratio, occurred_at, cost_b, value_c, "
                          "output_name_d, output_value_e, output_sold_f, sale_status, note, reinvested_to_furnace_id "
                          "FROM furnace_records " +
                              where);
  std::array<int, AUDIT_SHOWN.size()> shown{};
  for (std::size_t k = 0; k < AUDIT_SHOWN.size(); ++k) shown[k] = exact_position(cursor.layout(), AUDIT_SHOWN[k]);
  const int id_at = exact_position(cursor.layout(), "id");
  const int link_at = exact_position(cursor.layout(), "reinvested_to_furnace_id");
  const int status_at = exact_position(cursor.layout(), "sale_status");
  const int sold_at = exact_position(cursor.layout(), "output_sold_f");
  const int occurred_at = exact_position(cursor.layout(), "occurred_at");
  const auto value = [](const db::RecordRow& row, int at) {
    return at < 0 ? Json() : row.at(static_cast<std::size_t>(at)).to_json();
  };
  while (cursor.next()) {
    const db::RecordRow row = cursor.row();
    AuditFurnace furnace;
    furnace.id = int_or_zero(value(row, id_at));
    if (!audit.ids.insert(furnace.id).second) continue;
    furnace.occurred_at = common::text_form(value(row, occurred_at));
    Members members(furnace.shown);
    for (std::size_t k = 0; k < AUDIT_SHOWN.size(); ++k) {
      std::string& to = members.key(AUDIT_SHOWN[k]);
      if (shown[k] < 0) {
        to += "null";
      } else {
        db::append_json_value(to, row.at(static_cast<std::size_t>(shown[k])));
      }
    }
    furnace.link = value(row, link_at);
    furnace.sale_status = common::text_form(value(row, status_at));
    furnace.sold_f_null = value(row, sold_at).is_null();
    audit.rows.push_back(std::move(furnace));
  }
}

// The audit: recent synced or linked furnaces plus every pending one, newest first, the higher id
// first on equal times.
AuditFurnaces read_audit_furnaces(db::LedgerConnection& conn) {
  AuditFurnaces audit;
  read_audit_query(conn,
                   "WHERE source = 'eco_sync' OR reinvested_to_furnace_id IS NOT NULL OR id IN "
                   "(SELECT DISTINCT furnace_record_id FROM furnace_materials) "
                   "ORDER BY occurred_at DESC, id DESC LIMIT 120",
                   audit);
  read_audit_query(conn, "WHERE sale_status = 'pending_sale'", audit);
  std::sort(audit.rows.begin(), audit.rows.end(), [](const AuditFurnace& a, const AuditFurnace& b) {
    return std::tie(a.occurred_at, a.id) > std::tie(b.occurred_at, b.id);
  });
  return audit;
}

// The sell order bound to each audited furnace, reduced, as text; a later row of the same furnace
// wins.
std::unordered_map<std::int64_t, std::string> read_bound_orders(db::LedgerConnection& conn,
                                                                const std::unordered_set<std::int64_t>& audited) {
  std::unordered_map<std::int64_t, std::string> bound_orders;
  db::RecordCursor cursor(conn,
                          "SELECT order_id, platform, item_name, gross_price, net_price, sold_at, status, "
                          "matched_furnace_id FROM raw_sell_orders WHERE matched_furnace_id IS NOT NULL");
  const KeptColumns kept = first_of_names(cursor.layout());
  const int platform = exact_position(cursor.layout(), "platform");
  const int owner_at = exact_position(cursor.layout(), "matched_furnace_id");
  while (cursor.next()) {
    const db::RecordRow row = cursor.row();
    const std::int64_t owner = int_or_zero(row.at(static_cast<std::size_t>(owner_at)).to_json());
    if (!audited.contains(owner)) continue;
    std::string order = "{";
    Members members(order);
    write_columns(members, row, kept, platform, platform_text(row.at(static_cast<std::size_t>(platform)).to_json()));
    order += '}';
    bound_orders[owner] = std::move(order);
  }
  return bound_orders;
}

// The slots of the audited furnaces, a batch of furnaces at a time in one statement: never all of
// them at once, nor one statement per furnace.
class AuditSlotBatches {
 public:
  static constexpr std::size_t BATCH = 512;

  // Reads the slots of the batch of furnaces `audit` (ids) that starts at `from`, in place of the
  // previous batch.
  void read(db::LedgerConnection& conn, const std::vector<std::int64_t>& audit, std::size_t from) {
    slots_.clear();
    std::string ids = "[";
    for (std::size_t k = from; k < std::min(audit.size(), from + BATCH); ++k) {
      if (k > from) ids += ',';
      ids += std::to_string(audit[k]);
    }
    ids += ']';
    db::RecordCursor cursor(conn,
                            "SELECT * FROM furnace_materials WHERE furnace_record_id IN (SELECT value FROM json_each(?)) "
                            "ORDER BY furnace_record_id ASC, slot_index ASC",
                            {ids});
    if (kept_.empty()) {
      kept_ = first_of_names(cursor.layout());
      owner_ = exact_position(cursor.layout(), "furnace_record_id");
      status_ = exact_position(cursor.layout(), "match_status");
    }
    while (cursor.next()) add(cursor.row());
  }

  // The slots of furnace `id` of the batch read last; none when it has none.
  const AuditSlots& of(std::int64_t id) const {
    static const AuditSlots no_slots;
    const auto found = slots_.find(id);
    return found == slots_.end() ? no_slots : found->second;
  }

 private:
  void add(const db::RecordRow& slot) {
    AuditSlots& group = slots_[int_or_zero(slot.at(static_cast<std::size_t>(owner_)).to_json())];
    const std::string status =
        status_ < 0 ? std::string() : common::text_form(slot.at(static_cast<std::size_t>(status_)).to_json());
    if (status == "matched") ++group.counts[0];
    if (status == "self_slot") ++group.counts[1];
    if (status == "unmatched") ++group.counts[2];
    if (status == "reinvested") ++group.counts[3];
    if (group.total > 0) group.text += ", ";
    group.text += '{';
    Members members(group.text);
    write_columns(members, slot, kept_);
    group.text += '}';
    ++group.total;
  }

  std::unordered_map<std::int64_t, AuditSlots> slots_;
  KeptColumns kept_;
  int owner_ = -1, status_ = -1;
};

// The audit's slot batches read on two readers beside the page's connection (Beside), each taking
// every other batch, a few batches ahead of the rows the page writes.
class AuditSlotsAhead {
 public:
  AuditSlotsAhead() = default;
  AuditSlotsAhead(const AuditSlotsAhead&) = delete;
  AuditSlotsAhead& operator=(const AuditSlotsAhead&) = delete;
  ~AuditSlotsAhead() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::future<void>& reading : reading_) {
      if (reading.valid()) reading.wait();
    }
  }

  // Before the page's connection opens its snapshot: starts the two readers, which run `first` and
  // `second` on their snapshots, then wait for the furnaces (the reads before are the page's own:
  // no thread of the page waits idle). Whether each started; one alone reads every batch.
  template <typename First, typename Second>
  std::array<bool, 2> begin(Beside& beside, const db::LedgerConnection& conn, First first, Second second) {
    reading_[0] = beside.start(conn, [this, first = std::move(first)](db::LedgerConnection& reader) mutable {
      first(reader);
      run(reader, 0);
    });
    reading_[1] = beside.start(conn, [this, second = std::move(second)](db::LedgerConnection& reader) mutable {
      second(reader);
      run(reader, 1);
    });
    // Before read(): no reader looks at it until the furnaces are given.
    std::lock_guard<std::mutex> lock(mutex_);
    stride_ = reading_[0].valid() && reading_[1].valid() ? 2 : 1;
    return {reading_[0].valid(), reading_[1].valid()};
  }

  // Inside the page's snapshot: whether the batches can come from here. Then `ids` are the
  // audited furnaces in the page's order, and next() gives their batches in turn.
  bool usable(Beside& beside, db::LedgerConnection& conn) {
    return (reading_[0].valid() || reading_[1].valid()) && beside.holds(conn);
  }
  void read(std::vector<std::int64_t> ids) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ids_ = std::move(ids);
    }
    changed_.notify_all();
  }
  // Rethrows what a reader threw.
  AuditSlotBatches next() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return ready_.count(taken_) != 0 || error_; });
    const auto found = ready_.find(taken_);
    if (found == ready_.end()) std::rethrow_exception(error_);
    AuditSlotBatches batch = std::move(found->second);
    ready_.erase(found);
    ++taken_;
    lock.unlock();
    changed_.notify_all();
    return batch;
  }

 private:
  // Batches read ahead at most, by both readers: a few megabytes of slot text.
  static constexpr std::size_t kAhead = 8;

  // Reads batches `which`, `which` + 2, ... of the furnaces, or every batch when it reads alone.
  void run(db::LedgerConnection& reader, std::size_t which) {
    try {
      std::size_t stride = 1;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || ids_.has_value(); });
        if (stop_) return;
        stride = stride_;
      }
      const std::size_t first = stride == 2 ? which : 0;
      // Set once, before this reads it, and never changed after.
      const std::vector<std::int64_t>& ids = *ids_;
      for (std::size_t batch_at = first; batch_at * AuditSlotBatches::BATCH < ids.size(); batch_at += stride) {
        {
          std::unique_lock<std::mutex> lock(mutex_);
          changed_.wait(lock, [&] { return stop_ || batch_at < taken_ + kAhead; });
          if (stop_) return;
        }
        AuditSlotBatches batch;
        batch.read(reader, ids, batch_at * AuditSlotBatches::BATCH);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ready_.emplace(batch_at, std::move(batch));
        }
        changed_.notify_all();
      }
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = std::current_exception();
      }
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::vector<std::int64_t>> ids_;
  std::size_t stride_ = 1;
  std::map<std::size_t, AuditSlotBatches> ready_;  // by batch number
  std::size_t taken_ = 0;                          // batches next() gave
  std::exception_ptr error_;
  bool stop_ = false;
  std::array<std::future<void>, 2> reading_;  // last: the readers use everything above
};

// Where an audited furnace's output went.
enum class SellState { Reinvested, Matched, ManualSettled, InProgress, Unsold };

SellState sell_state_of(const AuditFurnace& furnace, bool has_bound_order) {
  if (!common::is_null_or_empty_text(furnace.link)) return SellState::Reinvested;
  if (has_bound_order && furnace.sale_status != "pending_sale") return SellState::Matched;
  if (furnace.sale_status == "settled" && !furnace.sold_f_null) return SellState::ManualSettled;
  if (furnace.sale_status == "in_progress") return SellState::InProgress;
  return SellState::Unsold;
}

const char* sell_state_text(SellState state) {
  switch (state) {
    case SellState::Reinvested: return "reinvested";
    case SellState::Matched: return "matched";
    case SellState::ManualSettled: return "manual_settled";
    case SellState::InProgress: return "in_progress";
    case SellState::Unsold: return "unsold";
  }
  return "unsold";
}

// Counts one audited furnace, its slots and its output state into the page's totals.
void count_audit_row(AuditTotals& totals, const AuditSlots& slots, SellState state) {
  ++totals.rows;
  totals.po += slots.counts[0];
  totals.self += slots.counts[1];
  totals.unmatched += slots.counts[2];
  totals.reinvested += slots.counts[3];
  switch (state) {
    case SellState::Reinvested:
      ++totals.out_reinvested;
      ++totals.out_matched;
      break;
    case SellState::Matched:
      ++totals.out_sell;
      ++totals.out_matched;
      break;
    case SellState::ManualSettled:
      ++totals.out_manual;
      ++totals.out_matched;
      break;
    case SellState::InProgress:
      break;
    case SellState::Unsold:
      ++totals.out_unsold;
      break;
  }
}

// Writes one entry of the reconcile_rows list; `bound_order` is the bound sell order's text, or
// null.
void write_audit_row(std::string& out, const AuditFurnace& furnace, const AuditSlots& slots, SellState state,
                     const std::string* bound_order) {
  out += "{\"id\": ";
  out += std::to_string(furnace.id);
  out += ", ";
  out += furnace.shown;
  out += ", \"reinvested_to_furnace_id\": ";
  out += state == SellState::Reinvested ? std::to_string(_to_int_id(furnace.link)) : std::string("null");
  out += ", \"material_po_count\": " + std::to_string(slots.counts[0]);
  out += ", \"material_self_count\": " + std::to_string(slots.counts[1]);
  out += ", \"material_unmatched_count\": " + std::to_string(slots.counts[2]);
  out += ", \"material_reinvest_count\": " + std::to_string(slots.counts[3]);
  out += ", \"material_total_count\": " + std::to_string(slots.total);
  out += ", \"materials\": [";
  out += slots.text;
  out += "], \"sell_match_status\": \"";
  out += sell_state_text(state);
  out += "\", \"matched_sell_order\": ";
  out += bound_order == nullptr ? std::string("null") : *bound_order;
  out += '}';
}

// What the audit reads on the page's connection, and whether its slots come from the reader ahead.
struct AuditReads {
  AuditFurnaces furnaces;
  std::vector<std::int64_t> ids;  // of the furnaces, in their order
  std::unordered_map<std::int64_t, std::string> bound_orders;
  bool read_ahead = false;
};

// Reads the audit's furnaces and their bound orders, and whether the reader ahead may read their
// slots.
AuditReads read_audit(db::LedgerConnection& conn, Beside& beside, AuditSlotsAhead& ahead) {
  AuditReads reads;
  reads.furnaces = read_audit_furnaces(conn);
  reads.ids.reserve(reads.furnaces.rows.size());
  for (const AuditFurnace& furnace : reads.furnaces.rows) reads.ids.push_back(furnace.id);
  reads.read_ahead = ahead.usable(beside, conn);
  reads.bound_orders = read_bound_orders(conn, reads.furnaces.ids);
  return reads;
}

// Writes the reconcile_rows list and returns its totals.
AuditTotals write_audit(db::LedgerConnection& conn, std::string& out, PageText& text, const AuditReads& reads,
                        AuditSlotsAhead& ahead) {
  const AuditFurnaces& audit = reads.furnaces;
  const std::vector<std::int64_t>& ids = reads.ids;
  const bool read_ahead = reads.read_ahead;
  const std::unordered_map<std::int64_t, std::string>& bound_orders = reads.bound_orders;
  // Only now: slots read ahead earlier would be held beside the pending sales' memory.
  if (read_ahead) ahead.read(ids);
  AuditSlotBatches slots;
  AuditTotals totals;
  out += '[';
  for (std::size_t at = 0; at < audit.rows.size(); ++at) {
    if (at % AuditSlotBatches::BATCH == 0) {
      if (read_ahead) {
        slots = ahead.next();
      } else {
        slots.read(conn, ids, at);
      }
    }
    const AuditFurnace& furnace = audit.rows[at];
    const AuditSlots& furnace_slots = slots.of(furnace.id);
    const auto bound = bound_orders.find(furnace.id);
    const std::string* bound_order = bound == bound_orders.end() ? nullptr : &bound->second;
    const SellState state = sell_state_of(furnace, bound_order != nullptr);
    count_audit_row(totals, furnace_slots, state);
    if (at > 0) out += ", ";
    write_audit_row(out, furnace, furnace_slots, state, bound_order);
    flush_some(out, text);
  }
  out += ']';
  return totals;
}

}  // namespace

Json _score_reinvest_targets(const Json& source, const Json& furnaces, const Json& mats_by_rec) {
  std::vector<TargetFurnace> targets;
  for (const Json& row : furnaces) {
    TargetFurnace target = target_of(row);
    if (const Json* slots = common::member(mats_by_rec, std::to_string(target.id)); slots && slots->is_array()) {
      for (const Json& slot : *slots) {
        if (_slot_accepts_reinvest(slot)) target.slots.emplace_back(db::furnace_slot_of(slot));
      }
    }
    targets.push_back(std::move(target));
  }
  return ReinvestTargets(std::move(targets)).score(source);
}

PageText write_reconcile_candidates(db::LedgerConnection& conn) {
  // The reuse targets, the open sell orders and the audit's slots are read beside the page's
  // connection, the targets' slots in two halves by furnace id.
  Beside beside(conn);
  // The audit's first reader finds where the targets' slots split and reads their upper half
  // before the audit's furnaces are known: one reader thread fewer.
  std::promise<std::optional<std::int64_t>> split_found;
  std::future<std::optional<std::int64_t>> split = split_found.get_future();
  std::promise<AcceptingSlots> upper_read;
  std::future<AcceptingSlots> upper = upper_read.get_future();
  // The open sell orders come first on the audit's second reader.
  std::promise<OpenOrders> orders_read;
  std::future<OpenOrders> orders = orders_read.get_future();
  AuditSlotsAhead audit_slots;
  const std::array<bool, 2> audit_beside = audit_slots.begin(
      beside, conn,
      [found = std::move(split_found), read = std::move(upper_read)](db::LedgerConnection& reader) mutable {
        std::optional<std::int64_t> at;
        try {
          at = reuse_slots_split(reader);
        } catch (...) {
          found.set_exception(std::current_exception());
          return;
        }
        found.set_value(at);
        if (!at) return;
        try {
          read.set_value(accepting_slots(reader, *at, std::numeric_limits<std::int64_t>::max()));
        } catch (...) {
          read.set_exception(std::current_exception());
        }
      },
      [read = std::move(orders_read)](db::LedgerConnection& reader) mutable {
        try {
          read.set_value(read_open_orders(reader, db::conversion_usd_cny_rate(reader)));
        } catch (...) {
          read.set_exception(std::current_exception());
        }
      });
  if (!audit_beside[0]) {
    split = {};
    upper = {};
  }
  if (!audit_beside[1]) orders = {};
  std::future<ReinvestTargets> targets = beside.start(
      conn, [&split, &upper](db::LedgerConnection& reader) { return reuse_targets(reader, &split, &upper); });
  // One snapshot for every read: the page shows one state of the ledger, and the rows walked twice
  // are the same rows.
  db::ReadSnapshot snapshot(conn);
  const double rate = db::conversion_usd_cny_rate(conn);

  PageText text;
  std::string out;
  out.reserve(std::size_t{1} << 17);
  // The audit's reads come first, while the open orders are still being read beside: its rows are
  // a small part of the page.
  const AuditReads audit_reads = read_audit(conn, beside, audit_slots);
  out += "{\"pending_sell\": ";
  const PendingSellCounts sell = write_pending_sell(conn, rate, out, text, beside, orders, targets);
  // The page is mapped memory of its own, so the heap the scores and the reuse targets took would
  // stay the process's while the rest of the page is written; it goes back to the system first.
  common::return_freed_heap();
  out += ", \"pending_cost\": ";
  const std::int64_t pending_cost = write_pending_cost(conn, out, text);
  out += ", \"reconcile_rows\": ";
  const AuditTotals audit = write_audit(conn, out, text, audit_reads, audit_slots);

  out += ", \"summary\": {\"usd_cny_rate\": ";
  common::append_json_float(out, rate);
  const auto number = [&](const char* key, std::int64_t value) {
    out += ", \"";
    out += key;
    out += "\": ";
    out += std::to_string(value);
  };
  number("furnace_count", audit.rows);
  number("materials_po_matched", audit.po);
  number("materials_self_slot", audit.self);
  number("materials_unmatched", audit.unmatched);
  number("materials_reinvested", audit.reinvested);
  number("outputs_matched", audit.out_matched);
  number("outputs_sell_matched", audit.out_sell);
  number("outputs_manual_settled", audit.out_manual);
  number("outputs_reinvested", audit.out_reinvested);
  number("outputs_unsold", audit.out_unsold);
  number("pending_sell_count", sell.entries);
  out += "}, \"counts\": {\"pending_sell\": " + std::to_string(sell.entries);
  number("pending_cost", pending_cost);
  number("action_needed", pending_cost + sell.untraceable);
  number("unmatched_sell_orders", sell.open_orders);
  out += "}}";
  text.append(out);
  return text;
}

Json get_reconcile_candidates(db::LedgerConnection& conn) {
  return common::parse_json(write_reconcile_candidates(conn).view());
}

ReconcileCandidateCount count_reconcile_candidates(db::LedgerConnection& conn) {
  db::ReadSnapshot snapshot(conn);
  const std::unordered_set<std::string> raw_consumed = raw_consumed_eco_ids(conn);
  ReconcileCandidateCount count;
  db::RecordCursor pending(conn, std::string("SELECT reinvested_to_furnace_id, eco_furnace_id ") + PENDING_SALE_FROM);
  while (pending.next()) {
    const db::RecordRow row = pending.row();
    if (waits_for_sale(row.at(0), row.at(1), raw_consumed)) ++count.pending_sell;
  }
  if (const auto row = conn.query_one(std::string("SELECT COUNT(*) ") + PENDING_COST_FROM)) {
    count.pending_cost = int_or_zero((*row)[0]);
  }
  return count;
}

}  // namespace sync_service
