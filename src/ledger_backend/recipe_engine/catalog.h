#pragma once
// In-memory maps of the skin catalogue, the reference prices and the material slots, each read
// from the ledger database with one query per pass and then looked up many times.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/record_rows.h"

namespace recipe_engine {

// One skin of the catalogue (`skin_collections2`); NULL texts read as "", a NULL flag as 0.
struct SkinCatalogItem {
  std::string en_name;
  std::string zh_name;
  std::string collection_name;
  std::string rarity_name;
  std::string category;
  std::int64_t is_souvenir = 0;
};

// Items are shared by the catalogue maps and outlive any one of them.
using SkinItemRef = std::shared_ptr<const SkinCatalogItem>;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

struct CollRarityKey {
  std::string collection_name;
  std::string rarity_name;
  bool operator==(const CollRarityKey&) const = default;
};
struct CollRarityKeyHash {
  std::size_t operator()(const CollRarityKey& key) const;
};
// (collection_name, rarity_name) -> the skins with that pair, in catalogue row order.
using CollRarityIndex = std::unordered_map<CollRarityKey, std::vector<SkinItemRef>, CollRarityKeyHash>;

struct SkinCatalog {
  TextMap<SkinItemRef> by_en;        // en_name as stored
  TextMap<SkinItemRef> by_en_lower;  // en_name in full Unicode lower case; the later row wins
  TextMap<SkinItemRef> by_zh;        // non-empty zh_name as stored; the later row wins
  std::shared_ptr<const CollRarityIndex> by_coll_rarity;  // every item in exactly one list
};

// A skin's price name (English name without wear, "StatTrak™ " prefixed for StatTrak) -> its
// wear prices in US dollars (finite, above 0). A wear appears at most once per name.
using WearPrices = std::vector<std::pair<std::string, double>>;
using PriceMap = TextMap<WearPrices>;

// Four fields of one `furnace_materials` row; NULL texts read as "", a NULL index as 0. The texts
// point into the text storage of the MaterialsMap that holds the slot.
struct SlotView {
  std::int64_t slot_index = 0;
  std::string_view item_name;
  std::string_view hash_name;
  std::string_view match_status;
};

// Append-only storage for many small texts: one allocation per block instead of one per text, and
// stored texts never move.
class _TextArena {
 public:
  std::string_view store(std::string_view text);

 private:
  static constexpr std::size_t BLOCK_SIZE = 1 << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = BLOCK_SIZE;
};

// Furnace record id -> its slots ordered by slot_index. A furnace without slots has no entry.
// Move-only, since the slot views point into `texts`.
struct MaterialsMap {
  MaterialsMap() = default;
  MaterialsMap(MaterialsMap&&) = default;
  MaterialsMap& operator=(MaterialsMap&&) = default;
  MaterialsMap(const MaterialsMap&) = delete;
  MaterialsMap& operator=(const MaterialsMap&) = delete;

  // The slots of `furnace_id`, or an empty list (the lookup adds no entry).
  const std::vector<SlotView>& slots_of(std::int64_t furnace_id) const;
  std::size_t size() const { return by_furnace.size(); }
  bool empty() const { return by_furnace.empty(); }

  _TextArena texts;
  std::unordered_map<std::int64_t, std::vector<SlotView>> by_furnace;
};

// Reads every `skin_collections2` row (storage order). Database errors pass through; a row without
// en_name fails with std::invalid_argument.
SkinCatalog _load_skin_catalog(db::LedgerConnection& conn);

// Reads the `skin_price` rows with a positive price. A stored text that is not a number fails
// with common::ValueError; non-finite values are skipped.
PriceMap _load_price_map(db::LedgerConnection& conn);

// Reads every `furnace_materials` row ordered by furnace_record_id and slot_index.
MaterialsMap _load_furnace_materials_map(db::LedgerConnection& conn);

}  // namespace recipe_engine
