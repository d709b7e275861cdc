#include "ledger_backend/recipe_engine/classify.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <deque>
#include <limits>
#include <stdexcept>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/recipe_engine/names.h"

namespace recipe_engine {

namespace {

constexpr std::string_view SELF_SLOT_STATUS = "self_slot";

// What one slot contributes to its furnace.
struct SlotResolution {
  enum class Kind { Skipped, Resolved, Unresolved } kind = Kind::Skipped;
  const SkinCatalogItem* skin = nullptr;
  bool is_stattrak = false;
  std::string label;
};

const SkinCatalogItem* lookup_skin(const SkinCatalog& catalog, const std::string& name) {
  if (auto it = catalog.by_en.find(name); it != catalog.by_en.end()) return it->second.get();
  if (auto it = catalog.by_en_lower.find(common::to_lower(name)); it != catalog.by_en_lower.end()) {
    return it->second.get();
  }
  if (auto it = catalog.by_zh.find(name); it != catalog.by_zh.end()) return it->second.get();
  return nullptr;
}

std::optional<std::pair<std::string, bool>> parse_one_name(const std::string& trimmed, bool as_hash) {
  if (trimmed.empty() || PLACEHOLDER_RE.full_match(trimmed)) return std::nullopt;
  return as_hash ? parse_material_name(trimmed, "") : parse_material_name("", trimmed);
}

SlotResolution resolve_slot(const SkinCatalog& catalog, std::string_view hash_name, std::string_view item_name) {
  auto hash_parse = parse_one_name(common::strip(hash_name), true);
  // The item name matters only when the hash name gives nothing or names no catalogue skin.
  std::optional<std::pair<std::string, bool>> item_parse;
  bool item_parsed = false;
  const auto parse_item = [&] {
    if (!item_parsed) item_parse = parse_one_name(common::strip(item_name), false);
    item_parsed = true;
    return item_parse.has_value();
  };
  SlotResolution result;
  if (!hash_parse && !parse_item()) return result;

  bool is_stattrak = false;
  const SkinCatalogItem* skin = nullptr;
  std::string label;
  if (hash_parse) {
    is_stattrak = hash_parse->second;
    skin = lookup_skin(catalog, hash_parse->first);
    label = hash_parse->first;
  }
  if (skin == nullptr && parse_item()) {
    skin = lookup_skin(catalog, item_parse->first);
    if (skin != nullptr) {
      is_stattrak = is_stattrak || item_parse->second;
    } else if (label.empty()) {
      label = item_parse->first;
    }
  }
  if (skin == nullptr) {
    result.kind = SlotResolution::Kind::Unresolved;
    result.label = std::move(label);
  } else {
    result.kind = SlotResolution::Kind::Resolved;
    result.skin = skin;
    result.is_stattrak = is_stattrak;
  }
  return result;
}

// The hash of a slot's two names, as the resolution cache keys them.
std::uint64_t slot_names_hash(const SlotView& slot) {
  std::uint64_t h = std::hash<std::string_view>{}(slot.hash_name);
  return h ^ (std::hash<std::string_view>{}(slot.item_name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// A text in single quotes with the characters that would break the line escaped.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '\'';
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\x";
          out += HEX[byte >> 4];
          out += HEX[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '\'';
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted(out, items[i]);
  }
  out += ']';
  return out;
}

class Classifier {
 private:
  // Rarity and collection are carried as small numbers (equal texts, equal numbers; see text_id)
  // so that grouping compares numbers instead of reaching into the catalogue.
  struct Material {
    const SkinCatalogItem* skin;
    bool is_stattrak;
    std::uint32_t rarity_id;
    std::uint32_t collection_id;
  };

  // What a slot contributes, as the resolution cache keeps it for each distinct pair of names.
  struct CachedSlot {
    SlotResolution::Kind kind = SlotResolution::Kind::Skipped;
    bool is_stattrak = false;
    std::uint32_t rarity_id = 0;
    std::uint32_t collection_id = 0;
    std::uint32_t label_index = 0;  // into labels_, for an unresolved slot
    const SkinCatalogItem* skin = nullptr;
  };

 public:
  Classifier(const SkinCatalog& catalog, RecipeClassification& out) : catalog_(catalog), out_(out) {}

  // `hashes` holds slot_names_hash of each slot in `slots`.
  void place(const common::Json& record, std::int64_t record_id, const std::vector<SlotView>& slots,
             const std::vector<std::uint64_t>& hashes) {
    resolved_.clear();
    unresolved_.clear();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const SlotView& slot = slots[i];
      if (slot.match_status == SELF_SLOT_STATUS) continue;
      const CachedSlot& resolution = cached_resolution(slot, hashes[i]);
      if (resolution.kind == SlotResolution::Kind::Resolved) {
        resolved_.push_back({resolution.skin, resolution.is_stattrak, resolution.rarity_id, resolution.collection_id});
      } else if (resolution.kind == SlotResolution::Kind::Unresolved) {
        unresolved_.push_back(labels_[resolution.label_index]);
      }
    }
    std::size_t bucket = choose_bucket(record_id);
    out_.groups[bucket].records.push_back(&record);
    out_.record_key_by_id.insert_or_assign(record_id, out_.groups[bucket].recipe_key);
  }

  // Asks the processor to fetch the cache cell a slot with this hash starts probing at. A large
  // ledger has over a hundred thousand distinct name pairs, so each lookup would otherwise wait
  // for memory; furnaces further ahead are announced first.
  void prefetch_cell(std::uint64_t hash) const {
    if (!cells_.empty()) __builtin_prefetch(&cells_[hash & (cells_.size() - 1)]);
  }
  // The second step for a slot a few furnaces ahead: its cell is in cache by now, so fetch the key
  // texts it will be compared with and the resolution it holds.
  void prefetch_entry(std::uint64_t hash) const {
    if (cells_.empty()) return;
    const Cell& cell = cells_[hash & (cells_.size() - 1)];
    if (cell.entry != 0 && cell.hash == hash) {
      __builtin_prefetch(cell.key);
      __builtin_prefetch(&entries_[cell.entry - 1]);
    }
  }

 private:
  // One cell of the open-addressing resolution cache; entry 0 marks a free cell. The key texts
  // (hash name, then item name) are kept once per distinct pair in keys_.
  struct Cell {
    std::uint64_t hash = 0;
    const char* key = nullptr;
    std::uint32_t hash_name_size = 0;
    std::uint32_t item_name_size = 0;
    std::uint32_t entry = 0;  // index into entries_ plus one
  };

  static bool same_names(const Cell& cell, std::uint64_t hash, const SlotView& slot) {
    return cell.hash == hash && cell.hash_name_size == slot.hash_name.size() &&
           cell.item_name_size == slot.item_name.size() &&
           std::string_view(cell.key, slot.hash_name.size()) == slot.hash_name &&
           std::string_view(cell.key + slot.hash_name.size(), slot.item_name.size()) == slot.item_name;
  }

  const CachedSlot& cached_resolution(const SlotView& slot, std::uint64_t hash) {
    // The same names recur across furnaces (and often within one furnace): parse and look each
    // pair up once per call.
    if (last_ != nullptr && slot.hash_name == last_hash_name_ && slot.item_name == last_item_name_) return *last_;
    if (cells_.empty()) cells_.resize(1 << 10);
    std::size_t mask = cells_.size() - 1;
    std::size_t at = hash & mask;
    while (cells_[at].entry != 0 && !same_names(cells_[at], hash, slot)) at = (at + 1) & mask;
    if (cells_[at].entry == 0) {
      if (slot.hash_name.size() > UINT32_MAX || slot.item_name.size() > UINT32_MAX) {
        throw std::length_error("material name too long");
      }
      entries_.push_back(resolve(slot));
      joined_.assign(slot.hash_name).append(slot.item_name);
      std::string_view stored = keys_.store(joined_);
      Cell cell;
      cell.hash = hash;
      cell.key = stored.data();
      cell.hash_name_size = static_cast<std::uint32_t>(slot.hash_name.size());
      cell.item_name_size = static_cast<std::uint32_t>(slot.item_name.size());
      cell.entry = static_cast<std::uint32_t>(entries_.size());
      cells_[at] = cell;
      if (entries_.size() * 2 > cells_.size()) {
        grow();
        at = find_entry_cell(cell.entry, hash);
      }
    }
    last_hash_name_ = slot.hash_name;
    last_item_name_ = slot.item_name;
    last_ = &entries_[cells_[at].entry - 1];
    return *last_;
  }

  CachedSlot resolve(const SlotView& slot) {
    SlotResolution resolution = resolve_slot(catalog_, slot.hash_name, slot.item_name);
    CachedSlot cached;
    cached.kind = resolution.kind;
    cached.is_stattrak = resolution.is_stattrak;
    cached.skin = resolution.skin;
    if (resolution.skin != nullptr) {
      // Many name pairs (wears, StatTrak) share one skin: number its texts once per skin.
      auto [it, added] = skin_text_ids_.try_emplace(resolution.skin);
      if (added) {
        it->second = {text_id(resolution.skin->rarity_name), text_id(resolution.skin->collection_name)};
      }
      cached.rarity_id = it->second.first;
      cached.collection_id = it->second.second;
    }
    if (resolution.kind == SlotResolution::Kind::Unresolved) {
      cached.label_index = static_cast<std::uint32_t>(labels_.size());
      labels_.push_back(std::move(resolution.label));
    }
    return cached;
  }

  void grow() {
    std::vector<Cell> old = std::move(cells_);
    cells_.assign(old.size() * 2, Cell{});
    const std::size_t mask = cells_.size() - 1;
    for (const Cell& cell : old) {
      if (cell.entry == 0) continue;
      std::size_t at = cell.hash & mask;
      while (cells_[at].entry != 0) at = (at + 1) & mask;
      cells_[at] = cell;
    }
  }

  std::size_t find_entry_cell(std::uint32_t entry, std::uint64_t hash) const {
    const std::size_t mask = cells_.size() - 1;
    std::size_t at = hash & mask;
    while (cells_[at].entry != entry) at = (at + 1) & mask;
    return at;
  }

  std::uint32_t text_id(const std::string& text) {
    if (auto it = text_ids_.find(text); it != text_ids_.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(texts_.size());
    texts_.push_back(text);
    text_ids_.emplace(text, id);
    return id;
  }

  std::size_t choose_bucket(std::int64_t record_id) {
    if (resolved_.empty() && unresolved_.empty()) return special_bucket(UNMATERIALIZED_KEY);
    if (!unresolved_.empty()) {
      logger.warning("Furnace #" + std::to_string(record_id) +
                     " skipped into mixed bucket due to unresolved material(s): " + quoted_list(unresolved_));
      return special_bucket(MIXED_KEY);
    }
    const std::uint32_t rarity_id = resolved_.front().rarity_id;
    const bool is_stattrak = resolved_.front().is_stattrak;
    bool mixed = false;
    for (const Material& material : resolved_) {
      if (material.rarity_id != rarity_id || material.is_stattrak != is_stattrak) mixed = true;
    }
    if (mixed) {
      log_mixed_materials(record_id);
      return special_bucket(MIXED_KEY);
    }
    return recipe_bucket(rarity_id, is_stattrak);
  }

  void log_mixed_materials(std::int64_t record_id) const {
    std::vector<std::string> rarities;
    bool has_plain = false;
    bool has_stattrak = false;
    for (const Material& material : resolved_) {
      rarities.push_back(material.skin->rarity_name);
      (material.is_stattrak ? has_stattrak : has_plain) = true;
    }
    std::sort(rarities.begin(), rarities.end());
    rarities.erase(std::unique(rarities.begin(), rarities.end()), rarities.end());
    std::string flags = "[";
    if (has_plain) flags += "False";
    if (has_plain && has_stattrak) flags += ", ";
    if (has_stattrak) flags += "True";
    flags += ']';
    logger.warning("Furnace #" + std::to_string(record_id) + " has mixed material rarity/StatTrak (" +
                   quoted_list(rarities) + ", " + flags + "); skipping normal recipe grouping");
  }

  std::size_t recipe_bucket(std::uint32_t rarity_id, bool is_stattrak) {
    collection_ids_.clear();
    for (const Material& material : resolved_) collection_ids_.push_back(material.collection_id);
    std::sort(collection_ids_.begin(), collection_ids_.end());
    collection_ids_.erase(std::unique(collection_ids_.begin(), collection_ids_.end()), collection_ids_.end());

    // Furnaces of one recipe share rarity, flag and collection set: build key and title once.
    signature_.clear();
    signature_.push_back(rarity_id * 2 + (is_stattrak ? 1 : 0));
    signature_.insert(signature_.end(), collection_ids_.begin(), collection_ids_.end());
    if (auto it = recipe_cache_.find(signature_); it != recipe_cache_.end()) return it->second;

    const std::string& rarity = texts_[rarity_id];
    collections_.clear();
    for (std::uint32_t id : collection_ids_) collections_.push_back(&texts_[id]);
    std::sort(collections_.begin(), collections_.end(),
              [](const std::string* a, const std::string* b) { return *a < *b; });
    std::vector<std::string> collections;
    for (const std::string* collection : collections_) collections.push_back(*collection);
    std::string key = make_recipe_key(rarity, is_stattrak, collections);
    std::size_t index;
    if (auto it = group_index_.find(key); it != group_index_.end()) {
      index = it->second;
    } else {
      RecipeBucket bucket;
      bucket.recipe_key = key;
      bucket.title = format_recipe_title(rarity, is_stattrak, collections);
      bucket.collections = std::move(collections);
      bucket.material_rarity = rarity;
      bucket.is_stattrak = is_stattrak;
      bucket.is_unclassified = false;
      bucket.bucket_type = "recipe";
      index = add_bucket(std::move(bucket));
    }
    recipe_cache_.emplace(signature_, index);
    return index;
  }

  std::size_t special_bucket(std::string_view key) {
    if (auto it = group_index_.find(key); it != group_index_.end()) return it->second;
    RecipeBucket bucket;
    bucket.recipe_key = std::string(key);
    const bool mixed = key == MIXED_KEY;
    bucket.title = std::string(mixed ? MIXED_TITLE : UNMATERIALIZED_TITLE);
    bucket.is_unclassified = true;
    bucket.bucket_type = mixed ? "mixed" : "unmaterialized";
    return add_bucket(std::move(bucket));
  }

  std::size_t add_bucket(RecipeBucket bucket) {
    std::size_t index = out_.groups.size();
    group_index_.emplace(bucket.recipe_key, index);
    out_.groups.push_back(std::move(bucket));
    return index;
  }

  const SkinCatalog& catalog_;
  RecipeClassification& out_;
  std::vector<Cell> cells_;  // size a power of two, at most half full
  std::deque<CachedSlot> entries_;  // entries never move
  _TextArena keys_;
  std::string joined_;  // scratch for a new key
  std::unordered_map<const SkinCatalogItem*, std::pair<std::uint32_t, std::uint32_t>> skin_text_ids_;
  std::vector<std::string> labels_;
  std::string_view last_hash_name_;
  std::string_view last_item_name_;
  const CachedSlot* last_ = nullptr;
  struct SignatureHash {
    std::size_t operator()(const std::vector<std::uint32_t>& ids) const {
      std::size_t h = ids.size();
      for (std::uint32_t id : ids) h ^= id + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      return h;
    }
  };
  std::unordered_map<std::vector<std::uint32_t>, std::size_t, SignatureHash> recipe_cache_;
  std::vector<std::uint32_t> signature_;
  std::vector<std::uint32_t> collection_ids_;
  TextMap<std::uint32_t> text_ids_;
  std::deque<std::string> texts_;  // by id
  TextMap<std::size_t> group_index_;
  std::vector<Material> resolved_;
  std::vector<std::string> unresolved_;
  std::vector<const std::string*> collections_;
};

enum class IdProblem { None, Missing, NotInteger };

// The integer value of a record's id, or the reason there is none.
IdProblem read_record_id(const common::Json& record, std::int64_t& out) {
  auto it = record.is_object() ? record.find("id") : record.end();
  if (!record.is_object() || it == record.end()) return IdProblem::Missing;
  const common::Json& id = *it;
  if (id.is_number_integer() && !id.is_number_unsigned()) {
    out = id.get<std::int64_t>();
    return IdProblem::None;
  }
  if (id.is_number_unsigned()) {
    auto value = id.get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(value);
      return IdProblem::None;
    }
  } else if (id.is_boolean()) {
    out = id.get<bool>() ? 1 : 0;
    return IdProblem::None;
  } else if (id.is_number_float()) {
    double value = std::trunc(id.get<double>());
    if (std::isfinite(value) && value >= -9.2e18 && value <= 9.2e18) {
      out = static_cast<std::int64_t>(value);
      return IdProblem::None;
    }
  } else if (id.is_string()) {
    if (auto value = common::parse_int_text(id.get_ref<const std::string&>())) {
      out = *value;
      return IdProblem::None;
    }
  }
  return IdProblem::NotInteger;
}

// A record some places ahead of the one being placed: its slots and their name hashes, worked
// out early so that their cache cells can be fetched before they are needed.
struct RecordAhead {
  bool known = false;  // false when the record has no usable id (it fails when its turn comes)
  std::int64_t id = 0;
  const std::vector<SlotView>* slots = nullptr;
  std::vector<std::uint64_t> hashes;
};

}  // namespace

std::int64_t _record_id(const common::Json& record) {
  std::int64_t id = 0;
  switch (read_record_id(record, id)) {
    case IdProblem::None:
      return id;
    case IdProblem::Missing:
      throw std::out_of_range("record has no id");
    case IdProblem::NotInteger:
      break;
  }
  throw std::invalid_argument("record id is not an integer");
}

RecipeClassification classify_furnaces(db::LedgerConnection& conn, const std::vector<common::Json>& records) {
  SkinCatalog catalog = _load_skin_catalog(conn);
  MaterialsMap slots_by_furnace = _load_furnace_materials_map(conn);

  RecipeClassification result;
  result.by_coll_rarity = catalog.by_coll_rarity;
  result.record_key_by_id.reserve(records.size());
  Classifier classifier(catalog, result);
  // A small software pipeline over the records: the slots of record i + FETCH_AHEAD have their
  // cache cells fetched, those of record i + PROBE_AHEAD their keys and entries, and record i is
  // placed. The records are still placed one by one in input order.
  constexpr std::size_t FETCH_AHEAD = 6;
  constexpr std::size_t PROBE_AHEAD = 2;
  constexpr std::size_t RING = 8;
  std::array<RecordAhead, RING> ahead;
  const std::size_t n = records.size();
  for (std::size_t i = 0; i < n + FETCH_AHEAD; ++i) {
    if (i < n) {
      RecordAhead& next = ahead[i % RING];
      next.known = read_record_id(records[i], next.id) == IdProblem::None;
      next.hashes.clear();
      if (next.known) {
        next.slots = &slots_by_furnace.slots_of(next.id);
        for (const SlotView& slot : *next.slots) {
          next.hashes.push_back(slot_names_hash(slot));
          classifier.prefetch_cell(next.hashes.back());
        }
      }
    }
    if (i >= FETCH_AHEAD - PROBE_AHEAD && i - (FETCH_AHEAD - PROBE_AHEAD) < n) {
      const RecordAhead& soon = ahead[(i - (FETCH_AHEAD - PROBE_AHEAD)) % RING];
      if (soon.known) {
        for (std::uint64_t hash : soon.hashes) classifier.prefetch_entry(hash);
      }
    }
    if (i < FETCH_AHEAD) continue;
    const std::size_t k = i - FETCH_AHEAD;
    const RecordAhead& current = ahead[k % RING];
    // Raises the record's own error when its id is unusable.
    const std::int64_t record_id = current.known ? current.id : _record_id(records[k]);
    classifier.place(records[k], record_id, *current.slots, current.hashes);
  }
  return result;
}

}  // namespace recipe_engine
