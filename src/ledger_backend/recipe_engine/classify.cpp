#include "ledger_backend/recipe_engine/classify.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <stdexcept>
#include <tuple>
#include <unordered_set>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/recipe_engine/names.h"

namespace recipe_engine {

namespace {

constexpr std::string_view SELF_SLOT_STATUS = "self_slot";

// What one slot contributes to its furnace.
struct SlotResolution {
  enum class Kind : std::uint8_t { Skipped, Resolved, Unresolved } kind = Kind::Skipped;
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

SlotResolution resolve_slot(const SkinCatalog& catalog, std::string_view hash_name, std::string_view item_name) {
  // Each parse reads one name only: parse_material_name trims it and refuses an empty or
  // placeholder name itself, and an empty other name never stands in for it.
  auto hash_parse = parse_material_name(hash_name, {});
  // The item name matters only when the hash name gives nothing or names no catalogue skin.
  std::optional<std::pair<std::string, bool>> item_parse;
  bool item_parsed = false;
  const auto parse_item = [&] {
    if (!item_parsed) item_parse = parse_material_name({}, item_name);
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
std::uint64_t slot_names_hash(std::string_view hash_name, std::string_view item_name) {
  std::uint64_t h = std::hash<std::string_view>{}(hash_name);
  return h ^ (std::hash<std::string_view>{}(item_name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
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

template <typename Texts>
void append_quoted_list(std::string& out, const Texts& texts) {
  out += '[';
  bool first = true;
  for (std::string_view text : texts) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, text);
  }
  out += ']';
}

// The warning lines this process has written, as hashes of their texts. Past the cap, a line is
// no longer remembered and is written each time: a warning is never dropped, and the memory stays
// bounded (a few megabytes) whatever the ledger holds.
class WrittenLines {
 public:
  // True when the line was not written before: the caller writes it now.
  bool first_time(std::uint64_t hash) {
    if (hash == 0) hash = 1;  // 0 marks a free cell
    std::lock_guard lock(mutex_);
    if (cells_.empty()) cells_.assign(1 << 10, 0);
    std::size_t mask = cells_.size() - 1;
    std::size_t at = hash & mask;
    for (; cells_[at] != 0; at = (at + 1) & mask) {
      if (cells_[at] == hash) return false;
    }
    if (count_ >= CAP) return true;
    cells_[at] = hash;
    if (++count_ * 2 > cells_.size()) grow();
    return true;
  }
  // True when the line was written and is remembered.
  bool written(std::uint64_t hash) {
    if (hash == 0) hash = 1;
    std::lock_guard lock(mutex_);
    if (cells_.empty()) return false;
    const std::size_t mask = cells_.size() - 1;
    for (std::size_t at = hash & mask; cells_[at] != 0; at = (at + 1) & mask) {
      if (cells_[at] == hash) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    cells_.clear();
    count_ = 0;
  }

 private:
  static constexpr std::size_t CAP = std::size_t{1} << 18;

  void grow() {
    std::vector<std::uint64_t> old = std::move(cells_);
    cells_.assign(old.size() * 2, 0);
    const std::size_t mask = cells_.size() - 1;
    for (std::uint64_t hash : old) {
      if (hash == 0) continue;
      std::size_t at = hash & mask;
      while (cells_[at] != 0) at = (at + 1) & mask;
      cells_[at] = hash;
    }
  }

  std::mutex mutex_;
  std::vector<std::uint64_t> cells_;  // open addressing, at most half full
  std::size_t count_ = 0;
};

WrittenLines& written_lines() {
  static WrittenLines lines;
  return lines;
}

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

// How many distinct pairs of names one load keeps resolved (see BucketBuilder).
std::atomic<std::size_t> g_cached_pairs_limit{std::size_t{1} << 18};
std::size_t cached_pairs_limit() { return g_cached_pairs_limit.load(std::memory_order_relaxed); }

constexpr std::string_view SLOTS_SQL =
    "SELECT furnace_record_id, slot_index, item_name, hash_name, match_status FROM furnace_materials";

}  // namespace

// Works out the bucket of every furnace while the slot table streams by. Slots are read in
// storage order, where a furnace's slots normally lie together: each such run is classified as
// soon as the next furnace starts, so no slot outlives its run. A furnace whose slots lie in
// several runs is found at the end and classified again from a second pass (collect_split).
//
// What a pair of names resolves to is kept, compactly, for the pairs met first: a ledger repeats
// its pairs many times, while a ledger of names the catalogue lacks may hold a distinct pair in
// nearly every slot, which would only fill memory. So past the first 65,536 pairs a new pair is
// kept only while pairs come back (one lookup in ten found its pair kept), and never past 262,144;
// other pairs are resolved each time they come.
class BucketBuilder {
 public:
  BucketBuilder(const SkinCatalog& catalog, FurnaceBuckets& out) : catalog_(catalog), out_(out) {
    FurnaceBuckets::Bucket unmaterialized;
    unmaterialized.recipe_key = std::string(UNMATERIALIZED_KEY);
    unmaterialized.title = std::string(UNMATERIALIZED_TITLE);
    unmaterialized.is_unclassified = true;
    unmaterialized.bucket_type = "unmaterialized";
    FurnaceBuckets::Bucket mixed;
    mixed.recipe_key = std::string(MIXED_KEY);
    mixed.title = std::string(MIXED_TITLE);
    mixed.is_unclassified = true;
    mixed.bucket_type = "mixed";
    out_.buckets_ = {std::move(unmaterialized), std::move(mixed)};
  }

  // The first pass: every row of `query` (SLOTS_SQL), in order.
  //
  // On a large ledger most lookups of the pair cache miss the processor's caches twice (the cell,
  // then the names), and one lookup waits for the other. So rows are taken a few at a time: their
  // names are copied aside (SQLite's texts last only until the next step) and hashed, their
  // cells and then their names are prefetched, and only then are they looked up, in order, as
  // one by one. The prefetches are hints: a lookup reads the table as it is by then.
  void add_slots(db::RecordCursor& query) {
    std::array<PendingRow, BATCH_ROWS> rows;
    std::string texts;
    bool more = true;
    while (more) {
      std::size_t count = 0;
      texts.clear();
      while (count < BATCH_ROWS && texts.size() < BATCH_TEXT_BYTES && (more = query.next())) {
        PendingRow& row = rows[count++];
        row.furnace_id = query.int64_at(0);
        row.slot_index = query.int64_at(1);
        const std::string_view item_name = query.text_at(2);
        const std::string_view hash_name = query.text_at(3);
        row.self_slot = query.text_at(4) == SELF_SLOT_STATUS;
        if (row.self_slot) continue;
        row.hash = slot_names_hash(hash_name, item_name);
        row.names_at = texts.size();
        row.hash_name_size = hash_name.size();
        row.item_name_size = item_name.size();
        texts.append(hash_name).append(item_name);
        if (!cells_.empty()) __builtin_prefetch(&cells_[row.hash & (cells_.size() - 1)]);
      }
      if (!cells_.empty()) {
        const std::size_t mask = cells_.size() - 1;
        for (std::size_t i = 0; i < count; ++i) {
          if (rows[i].self_slot) continue;
          const Cell& cell = cells_[rows[i].hash & mask];
          if (cell.entry == 0 || cell.hash != static_cast<std::uint32_t>(rows[i].hash)) continue;
          const char* names = names_.data() + cell.names_at;
          __builtin_prefetch(names);
          __builtin_prefetch(names + cell.hash_name_size + cell.item_name_size);
        }
      }
      for (std::size_t i = 0; i < count; ++i) {
        const PendingRow& row = rows[i];
        start_run(row.furnace_id);
        if (row.self_slot) continue;
        const std::string_view names = std::string_view(texts).substr(row.names_at);
        keep(row.slot_index,
             resolution(names.substr(0, row.hash_name_size), names.substr(row.hash_name_size, row.item_name_size),
                        row.hash));
      }
    }
  }

  // Ends the first pass. Returns the ids of furnaces whose slots came in more than one run; their
  // first classifications are dropped.
  std::unordered_set<std::int64_t> finish() {
    classify_run();
    in_run_ = false;
    auto& furnaces = out_.furnaces_;
    auto by_id = [](const FurnaceBuckets::Furnace& a, const FurnaceBuckets::Furnace& b) { return a.id < b.id; };
    if (!std::is_sorted(furnaces.begin(), furnaces.end(), by_id)) {
      std::stable_sort(furnaces.begin(), furnaces.end(), by_id);
    }
    std::unordered_set<std::int64_t> split;
    for (std::size_t i = 1; i < furnaces.size(); ++i) {
      if (furnaces[i].id == furnaces[i - 1].id) split.insert(furnaces[i].id);
    }
    if (!split.empty()) {
      std::erase_if(furnaces, [&](const FurnaceBuckets::Furnace& f) {
        if (split.count(f.id) == 0) return false;
        if (f.text != FurnaceBuckets::NO_TEXT) {  // the line of a part of the furnace's slots
          std::string().swap(out_.line_texts_[f.text]);
          --out_.unwritten_lines_;
        }
        return true;
      });
    }
    collecting_split_ = true;
    return split;
  }

  // The second pass, for the split furnaces only: their slots are gathered whole.
  void collect_split(std::int64_t furnace_id, std::int64_t slot_index, std::string_view item_name,
                     std::string_view hash_name, std::string_view status) {
    if (status == SELF_SLOT_STATUS) return;
    const Brief brief = resolution(hash_name, item_name);
    if (brief.kind == SlotResolution::Kind::Skipped) return;
    split_slots_.push_back({furnace_id, {slot_index, brief}});
  }

  void finish_split() {
    // Stable: slots of equal index keep their storage order.
    std::stable_sort(split_slots_.begin(), split_slots_.end(), [](const SplitSlot& a, const SplitSlot& b) {
      return std::tie(a.furnace_id, a.slot.slot_index) < std::tie(b.furnace_id, b.slot.slot_index);
    });
    for (std::size_t i = 0; i < split_slots_.size();) {
      run_id_ = split_slots_[i].furnace_id;
      for (; i < split_slots_.size() && split_slots_[i].furnace_id == run_id_; ++i) run_.push_back(split_slots_[i].slot);
      classify_run();
    }
    split_slots_ = {};
    std::stable_sort(out_.furnaces_.begin(), out_.furnaces_.end(),
                     [](const FurnaceBuckets::Furnace& a, const FurnaceBuckets::Furnace& b) { return a.id < b.id; });
  }

 private:
  // A reference with this bit set names an uncached resolution in uncached_, kept only as long
  // as the slots that refer to it.
  static constexpr std::uint32_t UNCACHED = 0x80000000u;

  // What a run needs of a slot's resolution, copied into the slot so that classifying the run
  // reads no entry back (only an unresolved slot's label is looked up through `ref`).
  struct Brief {
    std::uint32_t ref = 0;  // into entries_, or UNCACHED | index into uncached_
    SlotResolution::Kind kind = SlotResolution::Kind::Skipped;
    bool is_stattrak = false;
    std::uint32_t rarity_id = 0;
    std::uint32_t collection_id = 0;
  };
  struct RunSlot {
    std::int64_t slot_index;
    Brief brief;
  };
  struct SplitSlot {
    std::int64_t furnace_id;
    RunSlot slot;
  };
  // A row of the first pass between its step and its lookup; its names lie in the batch's texts.
  struct PendingRow {
    std::int64_t furnace_id = 0;
    std::int64_t slot_index = 0;
    std::uint64_t hash = 0;
    std::size_t names_at = 0;
    std::size_t hash_name_size = 0;
    std::size_t item_name_size = 0;
    bool self_slot = false;
  };
  static constexpr std::size_t BATCH_ROWS = 32;
  // A batch ends early once its names fill this much (a name may be long).
  static constexpr std::size_t BATCH_TEXT_BYTES = std::size_t{1} << 14;
  // What a slot contributes. An unresolved slot's label is text_[label_at, label_at + label_size)
  // of its owner (texts_ for a cached pair, the uncached label texts otherwise).
  struct Resolution {
    SlotResolution::Kind kind = SlotResolution::Kind::Skipped;
    bool is_stattrak = false;
    std::uint32_t rarity_id = 0;
    std::uint32_t collection_id = 0;
    std::uint32_t label_at = 0;
    std::uint32_t label_size = 0;
  };
  // One cell of the open-addressing cache of pairs; entry 0 marks a free cell. A cell holds all
  // that a lookup needs (the pair's names lie at names_at in names_, hash name then item name),
  // so that a hit reads the cell and the names only: on a large ledger both are cache misses.
  struct alignas(32) Cell {
    std::uint32_t hash = 0;   // low half of the pair's hash
    std::uint32_t entry = 0;  // index into entries_ plus one
    std::uint32_t names_at = 0;
    std::uint32_t hash_name_size = 0;
    std::uint32_t item_name_size = 0;
    SlotResolution::Kind kind = SlotResolution::Kind::Skipped;
    bool is_stattrak = false;
    std::uint32_t rarity_id = 0;
    std::uint32_t collection_id = 0;
  };
  static_assert(sizeof(Cell) == 32);

  const Resolution& at(std::uint32_t ref) const {
    return (ref & UNCACHED) != 0 ? uncached_[ref & ~UNCACHED] : entries_[ref];
  }
  static Brief brief_of(std::uint32_t ref, const Resolution& r) {
    return Brief{ref, r.kind, r.is_stattrak, r.rarity_id, r.collection_id};
  }
  // Ends the run of the previous row when this row's furnace is another.
  void start_run(std::int64_t furnace_id) {
    if (!in_run_ || furnace_id != run_id_) {
      classify_run();
      run_id_ = furnace_id;
      in_run_ = true;
    }
  }

  void keep(std::int64_t slot_index, const Brief& brief) {
    if (brief.kind == SlotResolution::Kind::Skipped) return;
    run_.push_back({slot_index, brief});
  }

  std::string_view label_of(std::uint32_t ref) const {
    const Resolution& r = at(ref);
    const std::string& text = (ref & UNCACHED) != 0 ? uncached_labels_ : labels_;
    return std::string_view(text).substr(r.label_at, r.label_size);
  }

  bool same_names(const Cell& cell, std::uint32_t hash, std::string_view hash_name, std::string_view item_name) const {
    if (cell.hash != hash || cell.hash_name_size != hash_name.size() || cell.item_name_size != item_name.size()) {
      return false;
    }
    const char* names = names_.data() + cell.names_at;
    return std::string_view(names, hash_name.size()) == hash_name &&
           std::string_view(names + hash_name.size(), item_name.size()) == item_name;
  }

  // The resolution of a pair of names, as a run slot takes it.
  Brief resolution(std::string_view hash_name, std::string_view item_name) {
    return resolution(hash_name, item_name, slot_names_hash(hash_name, item_name));
  }
  // The same, for a pair whose slot_names_hash is known.
  Brief resolution(std::string_view hash_name, std::string_view item_name, std::uint64_t full_hash) {
    if (cells_.empty()) cells_.resize(1 << 10);
    // A table has fewer than 2^32 cells: the low half of the hash places a pair in any of them.
    const auto hash = static_cast<std::uint32_t>(full_hash);
    std::size_t mask = cells_.size() - 1;
    std::size_t at = hash & mask;
    while (cells_[at].entry != 0 && !same_names(cells_[at], hash, hash_name, item_name)) at = (at + 1) & mask;
    ++lookups_;
    if (cells_[at].entry != 0) {
      ++hits_;
      const Cell& cell = cells_[at];
      return Brief{cell.entry - 1, cell.kind, cell.is_stattrak, cell.rarity_id, cell.collection_id};
    }

    const std::size_t names_size = hash_name.size() + item_name.size();
    if (!keep_more_pairs() || names_.size() + names_size > UINT32_MAX) {
      if (uncached_labels_.size() > UINT32_MAX / 2) throw std::length_error("too many unresolved material names");
      uncached_.push_back(resolve(hash_name, item_name, uncached_labels_));
      return brief_of(UNCACHED | static_cast<std::uint32_t>(uncached_.size() - 1), uncached_.back());
    }
    const Resolution resolved = resolve(hash_name, item_name, labels_);
    Cell& cell = cells_[at];
    cell.hash = hash;
    cell.names_at = static_cast<std::uint32_t>(names_.size());
    cell.hash_name_size = static_cast<std::uint32_t>(hash_name.size());
    cell.item_name_size = static_cast<std::uint32_t>(item_name.size());
    cell.kind = resolved.kind;
    cell.is_stattrak = resolved.is_stattrak;
    cell.rarity_id = resolved.rarity_id;
    cell.collection_id = resolved.collection_id;
    names_.append(hash_name).append(item_name);
    entries_.push_back(resolved);
    cell.entry = static_cast<std::uint32_t>(entries_.size());
    const Brief brief = brief_of(cell.entry - 1, resolved);
    if (entries_.size() * 2 > cells_.size()) grow();
    return brief;
  }

  bool keep_more_pairs() const {
    const std::size_t limit = cached_pairs_limit();
    if (entries_.size() >= limit) return false;
    return entries_.size() < limit / 4 || hits_ * 10 >= lookups_;
  }

  // Resolves a pair; an unresolved slot's label is appended to `labels`.
  Resolution resolve(std::string_view hash_name, std::string_view item_name, std::string& labels) {
    SlotResolution resolution = resolve_slot(catalog_, hash_name, item_name);
    Resolution result;
    result.kind = resolution.kind;
    result.is_stattrak = resolution.is_stattrak;
    if (resolution.skin != nullptr) {
      // Many name pairs (wears, StatTrak) share one skin: number its texts once per skin.
      auto [it, added] = skin_text_ids_.try_emplace(resolution.skin);
      if (added) it->second = {text_id(resolution.skin->rarity_name), text_id(resolution.skin->collection_name)};
      result.rarity_id = it->second.first;
      result.collection_id = it->second.second;
    }
    if (resolution.kind == SlotResolution::Kind::Unresolved) {
      if (labels.size() + resolution.label.size() > UINT32_MAX) throw std::length_error("material labels too long");
      result.label_at = static_cast<std::uint32_t>(labels.size());
      result.label_size = static_cast<std::uint32_t>(resolution.label.size());
      labels += resolution.label;
    }
    return result;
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

  std::uint32_t text_id(const std::string& text) {
    if (auto it = text_ids_.find(text); it != text_ids_.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(texts_.size());
    texts_.push_back(text);
    text_ids_.emplace(text, id);
    return id;
  }

  // Classifies the furnace of the current run from its slots, in slot order.
  void classify_run() {
    if (run_.empty()) return;
    const auto by_index = [](const RunSlot& a, const RunSlot& b) { return a.slot_index < b.slot_index; };
    if (!std::is_sorted(run_.begin(), run_.end(), by_index)) {
      if (run_.size() <= 32) {
        // A furnace has a handful of slots: an insertion sort, stable like stable_sort, spares
        // the buffer stable_sort would allocate for every such furnace.
        for (std::size_t i = 1; i < run_.size(); ++i) {
          const RunSlot slot = run_[i];
          std::size_t j = i;
          for (; j > 0 && by_index(slot, run_[j - 1]); --j) run_[j] = run_[j - 1];
          run_[j] = slot;
        }
      } else {
        std::stable_sort(run_.begin(), run_.end(), by_index);
      }
    }
    resolved_.clear();
    unresolved_.clear();
    for (const RunSlot& slot : run_) {
      if (slot.brief.kind == SlotResolution::Kind::Resolved) {
        resolved_.push_back(slot.brief);
      } else {
        unresolved_.push_back(label_of(slot.brief.ref));
      }
    }
    run_.clear();

    FurnaceBuckets::Furnace furnace{run_id_, 0, FurnaceBuckets::MIXED, FurnaceBuckets::NO_TEXT};
    if (!unresolved_.empty()) {
      line_ = "Furnace #" + std::to_string(run_id_) + " skipped into mixed bucket due to unresolved material(s): ";
      append_quoted_list(line_, unresolved_);
      add_line(furnace);
    } else if (std::any_of(resolved_.begin(), resolved_.end(), [&](const Brief& r) {
                 return r.rarity_id != resolved_.front().rarity_id || r.is_stattrak != resolved_.front().is_stattrak;
               })) {
      std::vector<std::string_view> rarities;
      bool plain = false;
      bool stattrak = false;
      for (const Brief& r : resolved_) {
        rarities.push_back(texts_[r.rarity_id]);
        (r.is_stattrak ? stattrak : plain) = true;
      }
      std::sort(rarities.begin(), rarities.end());
      rarities.erase(std::unique(rarities.begin(), rarities.end()), rarities.end());
      line_ = "Furnace #" + std::to_string(run_id_) + " has mixed material rarity/StatTrak (";
      append_quoted_list(line_, rarities);
      line_ += ", [";
      if (plain) line_ += "False";
      if (plain && stattrak) line_ += ", ";
      if (stattrak) line_ += "True";
      line_ += "]); skipping normal recipe grouping";
      add_line(furnace);
    } else {
      furnace.bucket = recipe_bucket(resolved_.front().rarity_id, resolved_.front().is_stattrak);
    }
    out_.furnaces_.push_back(furnace);
    if (!collecting_split_) {
      uncached_.clear();
      uncached_labels_.clear();
    }
  }

  // Gives the furnace of the run its warning line, the one in line_.
  void add_line(FurnaceBuckets::Furnace& furnace) {
    furnace.line_hash = std::hash<std::string_view>{}(line_);
    if (written_lines().written(furnace.line_hash)) return;
    furnace.text = static_cast<std::uint32_t>(out_.line_texts_.size());
    out_.line_texts_.push_back(line_);
    ++out_.unwritten_lines_;
  }

  std::uint32_t recipe_bucket(std::uint32_t rarity_id, bool is_stattrak) {
    collection_ids_.clear();
    for (const Brief& r : resolved_) collection_ids_.push_back(r.collection_id);
    std::sort(collection_ids_.begin(), collection_ids_.end());
    collection_ids_.erase(std::unique(collection_ids_.begin(), collection_ids_.end()), collection_ids_.end());

    // Furnaces of one recipe share rarity, flag and collection set: build key and title once.
    signature_.clear();
    signature_.push_back(rarity_id * 2 + (is_stattrak ? 1 : 0));
    signature_.insert(signature_.end(), collection_ids_.begin(), collection_ids_.end());
    if (auto it = recipe_cache_.find(signature_); it != recipe_cache_.end()) return it->second;

    const std::string& rarity = texts_[rarity_id];
    std::vector<std::string> collections;
    for (std::uint32_t id : collection_ids_) collections.push_back(texts_[id]);
    std::sort(collections.begin(), collections.end());
    std::string key = make_recipe_key(rarity, is_stattrak, collections);
    std::uint32_t index;
    if (auto it = bucket_of_key_.find(key); it != bucket_of_key_.end()) {
      index = it->second;
    } else {
      FurnaceBuckets::Bucket bucket;
      bucket.recipe_key = key;
      bucket.title = format_recipe_title(rarity, is_stattrak, collections);
      bucket.collections = std::move(collections);
      bucket.material_rarity = rarity;
      bucket.is_stattrak = is_stattrak;
      bucket.bucket_type = "recipe";
      index = static_cast<std::uint32_t>(out_.buckets_.size());
      bucket_of_key_.emplace(std::move(key), index);
      out_.buckets_.push_back(std::move(bucket));
    }
    recipe_cache_.emplace(signature_, index);
    return index;
  }

  const SkinCatalog& catalog_;
  FurnaceBuckets& out_;

  std::vector<Cell> cells_;  // size a power of two, at most half full
  std::vector<Resolution> entries_;  // the cached pairs' resolutions, which never move
  std::string names_;   // the cached pairs' names
  std::string labels_;  // the cached unresolved pairs' labels
  std::vector<Resolution> uncached_;
  std::string uncached_labels_;
  std::uint64_t lookups_ = 0;
  std::uint64_t hits_ = 0;
  std::unordered_map<const SkinCatalogItem*, std::pair<std::uint32_t, std::uint32_t>> skin_text_ids_;
  TextMap<std::uint32_t> text_ids_;
  std::deque<std::string> texts_;  // rarity and collection names by id

  struct SignatureHash {
    std::size_t operator()(const std::vector<std::uint32_t>& ids) const {
      std::size_t h = ids.size();
      for (std::uint32_t id : ids) h ^= id + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      return h;
    }
  };
  std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, SignatureHash> recipe_cache_;
  TextMap<std::uint32_t> bucket_of_key_;
  std::vector<std::uint32_t> signature_;
  std::vector<std::uint32_t> collection_ids_;

  bool in_run_ = false;
  bool collecting_split_ = false;
  std::int64_t run_id_ = 0;
  std::vector<RunSlot> run_;
  std::vector<SplitSlot> split_slots_;
  std::vector<Brief> resolved_;
  std::vector<std::string_view> unresolved_;
  std::string line_;
};

std::shared_ptr<const FurnaceBuckets> FurnaceBuckets::load(db::LedgerConnection& conn) {
  // The catalogue and the slots (two passes when a furnace's slots are scattered) are read in one
  // snapshot: the caller's transaction when it holds one.
  db::ReadSnapshot snapshot(conn);
  auto result = std::make_shared<FurnaceBuckets>();
  {
    SkinCatalog catalog = _load_skin_catalog(conn);
    result->by_coll_rarity_ = catalog.by_coll_rarity;
    BucketBuilder builder(catalog, *result);
    {
      db::RecordCursor query(conn, SLOTS_SQL);
      builder.add_slots(query);
    }
    const std::unordered_set<std::int64_t> split = builder.finish();
    if (!split.empty()) {
      db::RecordCursor query(conn, SLOTS_SQL);
      while (query.next()) {
        const std::int64_t furnace_id = query.int64_at(0);
        if (split.count(furnace_id) == 0) continue;
        builder.collect_split(furnace_id, query.int64_at(1), query.text_at(2), query.text_at(3), query.text_at(4));
      }
      builder.finish_split();
    }
  }
  result->furnaces_.shrink_to_fit();
  result->line_texts_.shrink_to_fit();
  return result;
}

std::uint32_t FurnaceBuckets::place(std::int64_t furnace_id) const {
  auto it = std::lower_bound(furnaces_.begin(), furnaces_.end(), furnace_id,
                             [](const Furnace& f, std::int64_t id) { return f.id < id; });
  if (it == furnaces_.end() || it->id != furnace_id) return UNMATERIALIZED;
  if (it->text != NO_TEXT) {
    std::string line;
    {
      std::lock_guard lock(lines_mutex_);
      if (!line_texts_.empty() && !line_texts_[it->text].empty()) {
        // This entry's text is given up at its first placement, whether it is written now or
        // was written meanwhile through other buckets.
        if (written_lines().first_time(it->line_hash)) line = std::move(line_texts_[it->text]);
        std::string().swap(line_texts_[it->text]);
        if (--unwritten_lines_ == 0) std::vector<std::string>().swap(line_texts_);
      }
    }
    if (!line.empty()) logger.warning(line);
  }
  return it->bucket;
}

std::shared_ptr<const std::vector<RecipeOutput>> FurnaceBuckets::outputs(db::LedgerConnection& conn) const {
  std::lock_guard lock(outputs_mutex_);
  if (outputs_) return outputs_;
  const PriceMap price_map = _load_price_map(conn);
  auto outputs = std::make_shared<std::vector<RecipeOutput>>(buckets_.size());
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    const Bucket& bucket = buckets_[i];
    if (bucket.is_unclassified) continue;
    (*outputs)[i] = resolve_recipe_output(bucket.material_rarity, bucket.is_stattrak, bucket.collections,
                                          *by_coll_rarity_, price_map);
  }
  outputs_ = std::move(outputs);
  return outputs_;
}

namespace {

struct CacheKey {
  std::string path;
  std::uint64_t serial = 0;
  std::int64_t data_version = 0;
  std::int64_t total_changes = 0;
  bool operator==(const CacheKey&) const = default;
};

class BucketCache {
 public:
  std::shared_ptr<const FurnaceBuckets> find(const CacheKey& key) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().second;
      }
    }
    return nullptr;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }
  void store(const CacheKey& key, std::shared_ptr<const FurnaceBuckets> buckets) {
    std::lock_guard lock(mutex_);
    // An older state seen through the same connection cannot come back.
    entries_.remove_if([&](const auto& entry) { return entry.first.path == key.path && entry.first.serial == key.serial; });
    entries_.emplace_front(key, std::move(buckets));
    while (entries_.size() > CAPACITY) entries_.pop_back();
  }

 private:
  static constexpr std::size_t CAPACITY = 8;
  std::mutex mutex_;
  std::list<std::pair<CacheKey, std::shared_ptr<const FurnaceBuckets>>> entries_;
};

BucketCache& bucket_cache() {
  static BucketCache cache;
  return cache;
}

}  // namespace

std::shared_ptr<const FurnaceBuckets> current_furnace_buckets(db::LedgerConnection& conn) {
  sqlite3* handle = conn.handle();
  if (handle == nullptr) throw db::DatabaseError("Cannot operate on a closed database.", SQLITE_MISUSE);
  if (sqlite3_txn_state(handle, "main") == SQLITE_TXN_WRITE) return FurnaceBuckets::load(conn);
  CacheKey key;
  const char* path = sqlite3_db_filename(handle, "main");
  key.path = path != nullptr ? path : "";
  key.serial = conn.serial();
  // Read before the slots: a commit in between can only make the key older than the data, which
  // costs one more load later, never a stale answer.
  key.data_version = conn.data_version();
  key.total_changes = conn.total_changes();
  if (auto cached = bucket_cache().find(key)) return cached;
  std::shared_ptr<const FurnaceBuckets> loaded = FurnaceBuckets::load(conn);
  bucket_cache().store(key, loaded);
  return loaded;
}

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
  std::shared_ptr<const FurnaceBuckets> buckets = current_furnace_buckets(conn);
  RecipeClassification result;
  result.by_coll_rarity = buckets->by_coll_rarity();
  result.record_key_by_id.reserve(records.size());
  // Buckets join the result in the order their first record comes.
  std::vector<std::int64_t> group_of_bucket(buckets->buckets().size(), -1);
  for (const common::Json& record : records) {
    const std::int64_t record_id = _record_id(record);
    const std::uint32_t b = buckets->place(record_id);
    std::int64_t& group = group_of_bucket[b];
    if (group < 0) {
      const FurnaceBuckets::Bucket& bucket = buckets->buckets()[b];
      group = static_cast<std::int64_t>(result.groups.size());
      RecipeBucket joined;
      joined.recipe_key = bucket.recipe_key;
      joined.title = bucket.title;
      joined.collections = bucket.collections;
      joined.material_rarity = bucket.material_rarity;
      joined.is_stattrak = bucket.is_stattrak;
      joined.is_unclassified = bucket.is_unclassified;
      joined.bucket_type = bucket.bucket_type;
      result.groups.push_back(std::move(joined));
    }
    result.groups[static_cast<std::size_t>(group)].records.push_back(&record);
    result.record_key_by_id.insert_or_assign(record_id, buckets->buckets()[b].recipe_key);
  }
  return result;
}

void _limit_cached_name_pairs(std::size_t limit) { g_cached_pairs_limit = limit; }

void _forget_written_warnings() {
  written_lines().clear();
  // Buckets loaded since keep no text for the lines they found written.
  bucket_cache().clear();
}

}  // namespace recipe_engine
