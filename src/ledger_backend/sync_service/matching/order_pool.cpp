#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/record_rows.h"
#include "ledger_backend/sync_service/matching/reorder.h"
#include "ledger_backend/sync_service/matching/rowid_parts.h"
#include "ledger_backend/sync_service/matching/run_state.h"
#include "ledger_backend/sync_service/matching/text_order.h"
#include "ledger_backend/sync_service/rules/currency.h"
#include "ledger_backend/sync_service/rules/names.h"
#include "ledger_backend/sync_service/rules/platform.h"
#include "ledger_backend/sync_service/rules/raw_json.h"
#include "ledger_backend/sync_service/rules/status.h"
#include "ledger_backend/sync_service/store/constants.h"
#include "ledger_backend/sync_service/store/store.h"

namespace sync_service::matching_detail {

namespace {

// How a manual claim and a pool order are compared: by canonical platform code (case and
// aliases folded), else by the platform text trimmed and upper-cased, and the order id text.
std::string claim_platform(std::string_view platform) {
  std::string code = _canonical_platform(platform);
  return code.empty() ? common::to_upper(common::strip(platform)) : code;
}

std::set<std::pair<std::string, std::string>> load_claims(db::LedgerConnection& conn) {
  std::set<std::pair<std::string, std::string>> claims;
  db::RecordCursor cursor(conn, "SELECT platform, order_id FROM purchase_order_claims");
  while (cursor.next()) {
    const auto row = cursor.row();
    claims.emplace(claim_platform(db::text_form(row.at(0))), db::text_form(row.at(1)));
  }
  return claims;
}

// The order's wear: a number as it is, a text read as a decimal number; nullopt otherwise.
std::optional<double> order_wear(const db::StoredValue& value) {
  if (value.is_null()) return std::nullopt;
  if (value.type == db::StoredValue::Type::Real) return value.real;
  if (value.type == db::StoredValue::Type::Integer) return static_cast<double>(value.integer);
  return common::read_number(value.to_json(), {.texts = true, .booleans = false});
}

// Appends the value's storage class, byte count and bytes to `key`.
void append_verdict_key(std::string& key, const db::StoredValue& value) {
  std::string converted;
  const std::string_view bytes = value.is_text() || value.type == db::StoredValue::Type::Blob
                                     ? value.bytes
                                     : std::string_view(converted = db::text_form(value));
  key += std::to_string(static_cast<int>(value.type));
  key += ':';
  key += std::to_string(bytes.size());
  key += ':';
  key += bytes;
}

// The sort keys of the kept orders, as SQLite's BINARY collation compares them for the two storage
// classes a TEXT column can hold: every text before every blob, then the bytes. The bytes of all
// keys lie in one buffer.
class SortKeys {
 public:
  void reserve(std::size_t orders) {
    keys_.reserve(orders);
    bytes_.reserve(orders * 40);
  }
  // False, adding nothing, when a key is neither text nor blob.
  bool add(const db::StoredValue& ordered_at, const db::StoredValue& synced_at) {
    if (!sortable(ordered_at) || !sortable(synced_at)) return false;
    keys_.push_back({put(ordered_at), put(synced_at)});
    return true;
  }
  // Adds the keys of `other` after these.
  void append(const SortKeys& other) {
    const auto shift = static_cast<std::uint32_t>(bytes_.size());
    bytes_.append(other.bytes_);
    keys_.reserve(keys_.size() + other.keys_.size());
    for (Key key : other.keys_) {
      key.ordered_at.offset += shift;
      key.synced_at.offset += shift;
      keys_.push_back(key);
    }
  }
  // The orders' indexes by (ordered_at DESC, synced_at DESC), ties in the order they were added,
  // as SQLite's sort keeps them.
  std::vector<std::uint32_t> newest_first() const {
    struct Entry {
      TextOrderKey ordered_at, synced_at;
      std::uint32_t index;
    };
    std::vector<Entry> entries;
    entries.reserve(keys_.size());
    for (std::uint32_t i = 0; i < keys_.size(); ++i) {
      entries.push_back({order_key(keys_[i].ordered_at), order_key(keys_[i].synced_at), i});
    }
    // One key of two orders: by its head where that tells them apart, else by its whole text.
    const auto compare_by = [this](const TextOrderKey& a_key, const Text& a, const TextOrderKey& b_key, const Text& b) {
      return compare_text_keys(a_key, b_key, [&] { return compare(a, b); });
    };
    std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
      const Key& x = keys_[a.index];
      const Key& y = keys_[b.index];
      if (const int c = compare_by(a.ordered_at, x.ordered_at, b.ordered_at, y.ordered_at); c != 0) return c > 0;
      if (const int c = compare_by(a.synced_at, x.synced_at, b.synced_at, y.synced_at); c != 0) return c > 0;
      return a.index < b.index;
    });
    std::vector<std::uint32_t> order;
    order.reserve(entries.size());
    for (const Entry& entry : entries) order.push_back(entry.index);
    return order;
  }

 private:
  struct Text {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    bool blob = false;
  };
  struct Key {
    Text ordered_at;
    Text synced_at;
  };
  static bool sortable(const db::StoredValue& value) {
    return value.is_text() || value.type == db::StoredValue::Type::Blob;
  }
  Text put(const db::StoredValue& value) {
    const Text text{static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(value.bytes.size()),
                    value.type == db::StoredValue::Type::Blob};
    bytes_.append(value.bytes);
    return text;
  }
  TextOrderKey order_key(const Text& text) const {
    return text_order_key(std::string_view(bytes_).substr(text.offset, text.size), text.blob);
  }
  int compare(const Text& a, const Text& b) const {
    if (a.blob != b.blob) return a.blob ? 1 : -1;
    const std::string_view all(bytes_);
    const int c = all.substr(a.offset, a.size).compare(all.substr(b.offset, b.size));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  std::vector<Key> keys_;
  std::string bytes_;
};

using Claims = std::set<std::pair<std::string, std::string>>;

// The orders of raw_purchase_orders that a pool keeps, taken one row at a time, their names
// interned into the reader's interner.
class OrderReader {
 public:
  OrderReader(const Claims& claims, double usd_cny_rate, TextInterner& names)
      : claims_(claims), usd_cny_rate_(usd_cny_rate), names_(names) {}

  void reserve(std::size_t rows) {
    orders.reserve(rows);
    keys.reserve(rows);
  }

  // Keeps the row's order when it can be bound, with its sort keys when `keep_keys`.
  void add(const db::RecordRow& row, bool keep_keys) {
    // The stored "{}" most orders carry parses to an empty object: no parse is needed to know it.
    const bool empty_raw = row.at(8).is_text() && row.at(8).bytes == "{}";
    const common::Json* raw = &kEmptyObject();
    if (!empty_raw) {
      raw_text_ = row.at(8).to_json();
      raw = raw_json_object(raw_text_, raw_storage_);
    }
    const auto judge = [&] {
      static const common::Json kNull;
      const common::Json platform = row.at(1).to_json();
      const common::Json status = row.at(7).to_json();
      const OrderStatusFields fields{platform, status, no_state_code_, raw != nullptr ? *raw : kNull};
      return Verdict{!_order_is_cancelled(fields) && _order_is_settled(fields), _order_currency(fields)};
    };
    Verdict verdict;
    if (raw == nullptr || raw->empty()) {
      // The storage class and bytes of each value tell the pairs apart as their JSON forms would.
      key_.clear();
      append_verdict_key(key_, row.at(1));
      append_verdict_key(key_, row.at(7));
      auto found = plain_verdicts_.find(key_);
      if (found == plain_verdicts_.end()) found = plain_verdicts_.emplace(key_, judge()).first;
      verdict = found->second;
    } else {
      verdict = judge();
    }
    if (!verdict.bindable) return;
    const auto wear = order_wear(row.at(4));
    if (!wear || !(*wear > 0.0)) return;

    PoolOrder order;
    const std::string platform_text = db::text_if_set(row.at(1));
    order.platform = names_.intern(platform_text);
    order.order_id = db::text_form(row.at(0));
    order.item_name = names_.intern(db::text_if_set(row.at(2)));
    order.hash_name = names_.intern(db::text_if_set(row.at(3)));
    order.ordered_at = db::text_if_set(row.at(6));
    order.ordered_time = local_seconds(row.at(6));
    order.wear = *wear;
    order.price = _to_float(row.at(5), 0.0);
    order.currency = std::move(verdict.currency);
    order.price_cny = _to_cny(order.price, order.currency, usd_cny_rate_);
    order.claimed = !claims_.empty() && claims_.contains({claim_platform(platform_text), order.order_id});
    orders.push_back(std::move(order));
    if (keep_keys && !keys.add(row.at(6), row.at(9))) sortable_ = false;
  }

  // False once a sort key was neither text nor blob.
  bool sortable() const { return sortable_; }

  // Takes the orders `other` read after these, its names (of `other_names`) interned here in the
  // order it first met them: as one reader of both stretches would have them.
  void append(OrderReader& other, const TextInterner& other_names) {
    sortable_ = sortable_ && other.sortable_;
    std::vector<std::uint32_t> id(other_names.size());
    for (std::uint32_t local = 0; local < other_names.size(); ++local) id[local] = names_.intern(other_names.text(local));
    orders.reserve(orders.size() + other.orders.size());
    for (PoolOrder& order : other.orders) {
      order.platform = id[order.platform];
      order.item_name = id[order.item_name];
      order.hash_name = id[order.hash_name];
      orders.push_back(std::move(order));
    }
    other.orders = {};
    keys.append(other.keys);
    other.keys = {};
  }

  std::vector<PoolOrder> orders;
  SortKeys keys;

 private:
  static const common::Json& kEmptyObject() {
    static const common::Json empty = common::Json::object();
    return empty;
  }
  // Most stored orders carry no status fields in their raw JSON; their verdict depends on the
  // platform and status alone and is worked out once per pair.
  struct Verdict {
    bool bindable;
    std::string currency;
  };
  const Claims& claims_;
  double usd_cny_rate_;
  TextInterner& names_;
  const common::Json no_state_code_;
  common::Json raw_storage_;
  common::Json raw_text_;
  std::unordered_map<std::string, Verdict> plain_verdicts_;
  std::string key_;  // reused: a key is made for every order
  bool sortable_ = true;
};

}  // namespace

std::size_t OrderPool::SkinMemo::SkinKeyHash::operator()(const SkinKey& key) const {
  const std::uint64_t a = (std::uint64_t{key.slot_name} << 32) | key.order_name;
  const std::uint64_t b = (std::uint64_t{key.order_hash} << 32) | key.slot_hash;
  return std::hash<std::uint64_t>{}(a * 0x9E3779B97F4A7C15ULL ^ b);
}

OrderPool::OrderPool(db::LedgerConnection& conn, double usd_cny_rate, TextInterner& names, bool split_beside)
    : names_(names) {
  const Claims claims = load_claims(conn);
  std::size_t expected = 0;
  // The largest rowid bounds the row count in an ordinary table (its growth is only a hint).
  if (const auto last = conn.query_one("SELECT max(rowid) FROM raw_purchase_orders");
      last && (*last)[0].is_number_integer()) {
    expected = static_cast<std::size_t>(std::clamp<std::int64_t>((*last)[0].get<std::int64_t>(), 0, 1 << 22));
  }
  const std::vector<RowidRange> parts = split_beside ? rowid_parts(conn, "raw_purchase_orders") : std::vector<RowidRange>();
  // Orders are read in table order and put in order below: SQLite's sort of the whole rows costs
  // about what the read does.
  const auto read = [&](db::LedgerConnection& from, OrderReader& reader, std::optional<RowidRange> range) {
    reader.reserve(range ? static_cast<std::size_t>(range->end - range->first) : expected);
    db::RecordCursor cursor(from,
                            "SELECT order_id, platform, item_name, market_hash_name, float_value, price, ordered_at, "
                            "status, raw_json, synced_at FROM raw_purchase_orders " +
                                std::string(range ? "WHERE rowid >= ? AND rowid < ? " : "") + "ORDER BY rowid",
                            range ? db::Params{range->first, range->end} : db::Params{});
    while (reader.sortable() && cursor.next()) reader.add(cursor.row(), true);
  };
  OrderReader reader(claims, usd_cny_rate, names_);
  // Room for the whole table at once: the stretches then join it without moving what it holds.
  if (parts.size() > 1) reader.reserve(expected);
  // With a split, the stretches after the first are read beside at the same time, with names of
  // their own.
  struct Part {
    TextInterner names;
    std::optional<OrderReader> reader;
  };
  const auto read_part = [&](db::LedgerConnection& from, RowidRange range) {
    auto part = std::make_unique<Part>();
    part->reader.emplace(claims, usd_cny_rate, part->names);
    read(from, *part->reader, range);
    return part;
  };
  if (!read_in_parts(
          conn, parts, read_part, [&](RowidRange first) { read(conn, reader, first); },
          [&](std::unique_ptr<Part>& part) { reader.append(*part->reader, part->names); })) {
    read(conn, reader, std::nullopt);
  }
  if (reader.sortable()) {
    orders_ = std::move(reader.orders);
    SortKeys sort_keys = std::move(reader.keys);
    // Newest first; ties keep table order, as SQLite's sort keeps them, so the order is the one
    // "ORDER BY ordered_at DESC, synced_at DESC" gives.
    const std::vector<std::uint32_t> by_time = sort_keys.newest_first();
    sort_keys = {};
    reorder_in_place(orders_, [&by_time](std::size_t p) { return std::size_t{by_time[p]}; });
  } else {
    // A sort key neither text nor blob: SQLite orders it.
    OrderReader sorted(claims, usd_cny_rate, names_);
    sorted.reserve(expected);
    db::RecordCursor cursor(conn,
                            "SELECT order_id, platform, item_name, market_hash_name, float_value, price, ordered_at, "
                            "status, raw_json FROM raw_purchase_orders ORDER BY ordered_at DESC, synced_at DESC");
    while (cursor.next()) sorted.add(cursor.row(), false);
    orders_ = std::move(sorted.orders);
  }
  orders_.shrink_to_fit();
  // Ties keep query order. The wears sit beside their indexes: the sort then reads no order.
  std::vector<std::pair<double, std::uint32_t>> order(orders_.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = {orders_[i].wear, i};
  std::sort(order.begin(), order.end());
  by_wear_.reserve(order.size());
  position_of_.resize(order.size());
  for (const auto& entry : order) {
    const std::uint32_t index = entry.second;
    const PoolOrder& pooled = orders_[index];
    position_of_[index] = static_cast<std::uint32_t>(by_wear_.size());
    by_wear_.push_back({pooled.wear, pooled.ordered_time.value_or(0), index, pooled.item_name, pooled.hash_name,
                        pooled.ordered_time.has_value(), pooled.claimed});
  }
  const auto by_wear_below = [](const WearEntry& entry, double wear) { return entry.wear < wear; };
  wear_start_.resize(kWearBuckets + 1);
  for (std::size_t b = 0; b <= kWearBuckets; ++b) {
    const double bound = static_cast<double>(b) / static_cast<double>(kWearBuckets);
    wear_start_[b] = static_cast<std::uint32_t>(
        std::lower_bound(by_wear_.begin(), by_wear_.end(), bound, by_wear_below) - by_wear_.begin());
  }
}

void OrderPool::release_marks() {
  for (WearEntry& entry : by_wear_) entry.taken = orders_[entry.index].claimed;
}

bool OrderPool::skins_match(std::uint32_t slot_name, std::uint32_t order_name, std::uint32_t order_hash,
                            std::uint32_t slot_hash, SkinMemo& memo) const {
  const SkinMemo::SkinKey key{slot_name, order_name, order_hash, slot_hash};
  if (const auto found = memo.matches_.find(key); found != memo.matches_.end()) return found->second;
  const bool match =
      _skins_match(prepared_skin(slot_name, slot_hash, memo), prepared_skin(order_name, order_hash, memo));
  memo.matches_.emplace(key, match);
  return match;
}

const PreparedSkin& OrderPool::prepared_skin(std::uint32_t name, std::uint32_t hash, SkinMemo& memo) const {
  const std::uint64_t key = (std::uint64_t{name} << 32) | hash;
  auto found = memo.prepared_.find(key);
  if (found == memo.prepared_.end()) {
    found = memo.prepared_.emplace(key, prepare_skin(names_.text(name), names_.text(hash))).first;
  }
  return found->second;
}

void OrderPool::_po_candidates_for_wear(const SlotQuery& slot, std::vector<std::uint32_t>& out) {
  candidates_for_wear(slot, out, memo_);
}

void OrderPool::candidates_for_wear(const SlotQuery& slot, std::vector<std::uint32_t>& out, SkinMemo& memo) const {
  scan_for_wear(slot, out, memo);
  if (slot.excluded != nullptr) {
    std::erase_if(out, [&](std::uint32_t index) {
      return std::binary_search(slot.excluded->begin(), slot.excluded->end(), index);
    });
  }
  narrow(slot.wear, out);
}

void OrderPool::scan_for_wear(const SlotQuery& slot, std::vector<std::uint32_t>& out, SkinMemo& memo) const {
  out.clear();
  const double lo_wear = slot.wear - MATERIAL_WEAR_TOLERANCE;
  const double hi_wear = slot.wear + MATERIAL_WEAR_TOLERANCE;
  // The first order at lo_wear or above lies within the bucket of lo_wear (bucket bounds are exact
  // binary fractions, so the bucket number is exact too).
  auto begin = by_wear_.begin(), end = by_wear_.end();
  if (lo_wear >= 0.0 && lo_wear < 1.0) {
    const auto bucket = static_cast<std::size_t>(lo_wear * static_cast<double>(kWearBuckets));
    end = by_wear_.begin() + wear_start_[bucket + 1];
    begin = by_wear_.begin() + wear_start_[bucket];
  }
  const auto by_wear_below = [](const WearEntry& entry, double wear) { return entry.wear < wear; };
  for (auto entry = std::lower_bound(begin, end, lo_wear, by_wear_below); entry != by_wear_.end() && entry->wear <= hi_wear;
       ++entry) {
    // Pool orders are unique by (platform, order id), so none is met twice in one call.
    if (entry->taken) continue;
    if (std::fabs(entry->wear - slot.wear) > MATERIAL_WEAR_TOLERANCE) continue;
    if (slot.furnace_time && entry->has_time &&
        static_cast<double>(entry->ordered_time - *slot.furnace_time) >
            static_cast<double>(MATERIAL_BUY_AFTER_FURNACE_TOLERANCE_SECONDS)) {
      continue;
    }
    if (slot.item_name != 0 && entry->item_name != 0 &&
        !skins_match(slot.item_name, entry->item_name, entry->hash_name, slot.hash_name, memo)) {
      continue;
    }
    out.push_back(entry->index);
  }
}

void OrderPool::narrow(double wear, std::vector<std::uint32_t>& out) const {
  // Most slots meet one order or none: nothing to filter or order.
  if (out.size() < 2) return;
  const auto distance = [&](std::uint32_t index) { return std::fabs(orders_[index].wear - wear); };
  const bool any_exact =
      std::any_of(out.begin(), out.end(), [&](std::uint32_t index) { return distance(index) <= EXACT_WEAR_TOLERANCE; });
  if (any_exact) {
    std::erase_if(out, [&](std::uint32_t index) { return distance(index) > EXACT_WEAR_TOLERANCE; });
  }
  std::stable_sort(out.begin(), out.end(), [&](std::uint32_t a, std::uint32_t b) {
    const double da = distance(a);
    const double db = distance(b);
    if (da != db) return da < db;
    const PoolOrder& x = orders_[a];
    const PoolOrder& y = orders_[b];
    if (x.ordered_at != y.ordered_at) return x.ordered_at < y.ordered_at;
    return x.order_id < y.order_id;
  });
}

std::optional<std::uint32_t> OrderPool::pick_of(const std::vector<std::uint32_t>& candidates,
                                                std::int64_t identical_slots) {
  if (candidates.empty()) return std::nullopt;
  if (static_cast<std::int64_t>(candidates.size()) != std::max<std::int64_t>(1, identical_slots)) return std::nullopt;
  return candidates.front();
}

std::optional<std::uint32_t> OrderPool::_pick_po_for_wear(const SlotQuery& slot, std::int64_t identical_slots) {
  _po_candidates_for_wear(slot, scratch_);
  return pick_of(scratch_, identical_slots);
}

std::optional<std::uint32_t> OrderPool::_pick_po_among(const SlotQuery& slot, const std::uint32_t* met,
                                                       std::size_t count, std::int64_t identical_slots) {
  // Kept in the order they were met: the order the scan would meet them in now.
  scratch_.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t index = met[i];
    if (by_wear_[position_of_[index]].taken) continue;
    if (slot.excluded != nullptr && std::binary_search(slot.excluded->begin(), slot.excluded->end(), index)) continue;
    scratch_.push_back(index);
  }
  narrow(slot.wear, scratch_);
  return pick_of(scratch_, identical_slots);
}

}  // namespace sync_service::matching_detail
