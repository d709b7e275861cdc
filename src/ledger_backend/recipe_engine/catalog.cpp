#include "ledger_backend/recipe_engine/catalog.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"

namespace recipe_engine {

namespace {

// A stored integer column; NULL reads as 0.
std::int64_t int_of(const db::Value& value, std::string_view column) {
  if (value.is_null()) return 0;
  if (value.is_number_integer() || value.is_boolean()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double number = value.get<double>();
    if (std::isfinite(number)) return static_cast<std::int64_t>(number);
  }
  if (value.is_string()) {
    if (auto number = common::parse_int_text(value.get_ref<const std::string&>())) return *number;
  }
  throw std::invalid_argument(std::string(column) + " is not an integer");
}

}  // namespace

std::size_t CollRarityKeyHash::operator()(const CollRarityKey& key) const {
  std::size_t h = std::hash<std::string>{}(key.collection_name);
  return h ^ (std::hash<std::string>{}(key.rarity_name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

namespace {

constexpr std::string_view CATALOG_SQL =
    "SELECT en_name, zh_name, collection_name, rarity_name, category, is_souvenir FROM skin_collections2";

void add_item(SkinCatalog& catalog, CollRarityIndex& index, SkinItemRef item) {
  catalog.by_en.insert_or_assign(item->en_name, item);
  catalog.by_en_lower.insert_or_assign(common::to_lower(item->en_name), item);
  if (!item->zh_name.empty()) catalog.by_zh.insert_or_assign(item->zh_name, item);
  auto it = index.find(CollRarityKey{item->collection_name, item->rarity_name});
  if (it == index.end()) it = index.emplace(CollRarityKey{item->collection_name, item->rarity_name}, std::vector<SkinItemRef>()).first;
  it->second.push_back(std::move(item));
}

// The catalogue read straight off the statement, as long as every value is a text (NULL too,
// but for en_name) and the flag an integer or NULL: the usual case, without a row object per
// skin. nullopt as soon as one value is not, for the generic reading to convert.
std::optional<SkinCatalog> load_plain_catalog(db::LedgerConnection& conn) {
  SkinCatalog catalog;
  auto index = std::make_shared<CollRarityIndex>();
  db::RecordCursor query(conn, CATALOG_SQL);
  while (query.next()) {
    // Types first: reading a value as text may convert it.
    for (int column = 0; column < 5; ++column) {
      const db::StoredValue::Type type = query.type_at(column);
      if (type != db::StoredValue::Type::Text && (type != db::StoredValue::Type::Null || column == 0)) {
        return std::nullopt;
      }
    }
    const db::StoredValue::Type flag_type = query.type_at(5);
    if (flag_type != db::StoredValue::Type::Integer && flag_type != db::StoredValue::Type::Null) return std::nullopt;
    auto item = std::make_shared<SkinCatalogItem>();
    item->en_name = query.text_at(0);
    item->zh_name = query.text_at(1);
    item->collection_name = query.text_at(2);
    item->rarity_name = query.text_at(3);
    item->category = query.text_at(4);
    item->is_souvenir = query.int64_at(5);
    add_item(catalog, *index, std::move(item));
  }
  catalog.by_coll_rarity = std::move(index);
  return catalog;
}

}  // namespace

SkinCatalog _load_skin_catalog(db::LedgerConnection& conn) {
  if (std::optional<SkinCatalog> plain = load_plain_catalog(conn)) return std::move(*plain);
  SkinCatalog catalog;
  auto index = std::make_shared<CollRarityIndex>();
  conn.for_each_row(CATALOG_SQL, {}, [&](const db::Row& row) {
    if (row[0].is_null()) throw std::invalid_argument("skin_collections2 row without en_name");
    auto item = std::make_shared<SkinCatalogItem>();
    item->en_name = common::text_form(row[0]);
    item->zh_name = common::text_form(row[1]);
    item->collection_name = common::text_form(row[2]);
    item->rarity_name = common::text_form(row[3]);
    item->category = common::text_form(row[4]);
    item->is_souvenir = int_of(row[5], "is_souvenir");
    add_item(catalog, *index, std::move(item));
    return true;
  });
  catalog.by_coll_rarity = std::move(index);
  return catalog;
}

PriceMap _load_price_map(db::LedgerConnection& conn) {
  PriceMap prices;
  conn.for_each_row("SELECT en_name, wear, price_usd FROM skin_price WHERE price_usd > 0", {},
                    [&](const db::Row& row) {
                      const std::optional<double> stored = common::read_number(row[2]);
                      if (!stored) throw common::ValueError("参考价格不是有效数字: " + common::text_form(row[0]));
                      const double price = *stored;
                      if (!std::isfinite(price) || price <= 0.0) return true;
                      WearPrices& wears = prices[common::text_form(row[0])];
                      std::string wear = common::text_form(row[1]);
                      for (auto& entry : wears) {
                        if (entry.first == wear) {
                          entry.second = price;
                          return true;
                        }
                      }
                      wears.emplace_back(std::move(wear), price);
                      return true;
                    });
  return prices;
}

const std::vector<SlotView>& MaterialsMap::slots_of(std::int64_t furnace_id) const {
  static const std::vector<SlotView> NO_SLOTS;
  auto it = by_furnace.find(furnace_id);
  return it == by_furnace.end() ? NO_SLOTS : it->second;
}

MaterialsMap _load_furnace_materials_map(db::LedgerConnection& conn) {
  MaterialsMap slots;
  // Rows of one furnace normally arrive together: they are gathered here and moved into the map
  // in one piece, so that each list is allocated once instead of growing slot by slot.
  std::vector<SlotView> pending;
  std::int64_t pending_id = 0;
  bool in_order = true;
  const auto flush = [&] {
    if (pending.empty()) return;
    std::vector<SlotView>& list = slots.by_furnace[pending_id];
    if (list.empty()) {
      list.assign(pending.begin(), pending.end());
    } else {
      // The furnace's rows were interleaved with another furnace's.
      if (list.back().slot_index > pending.front().slot_index) in_order = false;
      list.insert(list.end(), pending.begin(), pending.end());
    }
    pending.clear();
  };
  // Successive slots mostly share their match status; storing it once per run keeps the text
  // storage to the two names.
  std::string_view last_status;
  // The slot table is the largest read of a classification (ten rows per furnace): it is stepped
  // directly, without a row object per slot, and read in storage order. Sorting each furnace's few
  // slots here gives the same lists as an ORDER BY on (furnace_record_id, slot_index), which
  // would make SQLite sort a million rows through a temporary b-tree.
  db::RecordCursor query(conn, "SELECT furnace_record_id, slot_index, item_name, hash_name, match_status FROM furnace_materials");
  while (query.next()) {
    const std::int64_t furnace_id = query.int64_at(0);
    if (furnace_id != pending_id) {
      flush();
      pending_id = furnace_id;
    }
    const std::int64_t slot_index = query.int64_at(1);
    if (!pending.empty() && pending.back().slot_index > slot_index) in_order = false;
    const std::string_view status = query.text_at(4);
    if (status != last_status) last_status = slots.texts.store(status);
    pending.push_back(SlotView{slot_index, slots.texts.store(query.text_at(2)), slots.texts.store(query.text_at(3)),
                               last_status});
  }
  flush();
  if (!in_order) {
    for (auto& [furnace_id, list] : slots.by_furnace) {
      // Stable: slots of equal index keep their storage order.
      std::stable_sort(list.begin(), list.end(),
                       [](const SlotView& a, const SlotView& b) { return a.slot_index < b.slot_index; });
    }
  }
  return slots;
}

std::string_view _TextArena::store(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > BLOCK_SIZE / 4) {
    blocks_.push_back(std::make_unique<char[]>(text.size()));
    std::memcpy(blocks_.back().get(), text.data(), text.size());
    std::string_view stored(blocks_.back().get(), text.size());
    // Keep filling the block that was current before this large text.
    if (blocks_.size() >= 2) std::swap(blocks_[blocks_.size() - 1], blocks_[blocks_.size() - 2]);
    return stored;
  }
  if (used_ + text.size() > BLOCK_SIZE) {
    blocks_.push_back(std::make_unique<char[]>(BLOCK_SIZE));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  return {at, text.size()};
}

}  // namespace recipe_engine
