#pragma once
// Sorting furnaces into recipe buckets by what their material slots say.
//
// The bucket of a furnace depends only on its own slots and the skin catalogue, never on the
// other records of a request, so the buckets of every furnace are worked out in one pass over the
// slot table (FurnaceBuckets) and a request then only looks its records up. The read paths share
// one such pass while the ledger is unchanged (current_furnace_buckets).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/common/log.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/recipe_engine/catalog.h"
#include "ledger_backend/recipe_engine/outputs.h"

namespace recipe_engine {

// The module's logger: a warning reaches standard error as its bare message line.
inline constexpr common::Logger logger{"ledger_backend.recipe_engine"};

// One bucket of the classification. A bucket keeps the fields computed for the record that
// created it; later records only join `records`, which points at the caller's record objects.
struct RecipeBucket {
  std::string recipe_key;
  std::string title;
  std::vector<std::string> collections;  // sorted distinct catalogue names (not trimmed)
  std::string material_rarity;
  bool is_stattrak = false;
  bool is_unclassified = false;
  std::string bucket_type;  // "recipe", "mixed" or "unmaterialized"
  std::vector<const common::Json*> records;
};

struct RecipeClassification {
  // Buckets in the order in which each key first occurred.
  std::vector<RecipeBucket> groups;
  // Record id -> key of the bucket that record joined (the later of two equal ids wins).
  std::unordered_map<std::int64_t, std::string> record_key_by_id;
  // The catalogue index as loaded, handed on to resolve_recipe_output.
  std::shared_ptr<const CollRarityIndex> by_coll_rarity;
};

// The integer value of a record's `id`: integers as they are, floats truncated, texts read as
// decimal integers, booleans as 0/1. Throws std::out_of_range without `id` and
// std::invalid_argument when it does not convert.
std::int64_t _record_id(const common::Json& record);

// The recipe bucket of every furnace that has material slots, as one connection saw the ledger.
// Immutable once loaded (the outputs are resolved once, under a lock), so threads share it.
class FurnaceBuckets {
 public:
  // A bucket's fields, those of RecipeBucket without its records.
  struct Bucket {
    std::string recipe_key;
    std::string title;
    std::vector<std::string> collections;
    std::string material_rarity;
    bool is_stattrak = false;
    bool is_unclassified = false;
    std::string bucket_type;
  };
  static constexpr std::uint32_t UNMATERIALIZED = 0;
  static constexpr std::uint32_t MIXED = 1;

  // Reads the skin catalogue and then every material slot through `conn`, one pass each, and
  // classifies every furnace that has slots. Writes nothing and logs nothing. Database errors
  // pass through.
  static std::shared_ptr<const FurnaceBuckets> load(db::LedgerConnection& conn);

  // The unmaterialized and the mixed bucket first (UNMATERIALIZED, MIXED), then the recipe buckets.
  const std::vector<Bucket>& buckets() const { return buckets_; }
  // The bucket of a furnace: UNMATERIALIZED when it has no usable slot. For a furnace in the
  // mixed bucket, writes its warning line to standard error unless this process already has.
  std::uint32_t place(std::int64_t furnace_id) const;
  // The catalogue index as loaded.
  const std::shared_ptr<const CollRarityIndex>& by_coll_rarity() const { return by_coll_rarity_; }
  // The resolved output of every bucket (index as buckets(); empty results for the unclassified
  // ones), reading the reference prices through `conn` on first use: the caller's connection must
  // see the ledger as it was when these buckets were loaded. Thread-safe. A failed price read
  // propagates and is tried again by the next call.
  std::shared_ptr<const std::vector<RecipeOutput>> outputs(db::LedgerConnection& conn) const;

  FurnaceBuckets() = default;
  FurnaceBuckets(const FurnaceBuckets&) = delete;
  FurnaceBuckets& operator=(const FurnaceBuckets&) = delete;

 private:
  friend class BucketBuilder;

  struct Furnace {
    std::int64_t id;
    std::uint32_t bucket;
    std::uint32_t mixed;  // index into mixed_ for a furnace in the mixed bucket
  };
  // The warning line of a furnace in the mixed bucket: its hash tells whether this process has
  // written it. The text is kept only for a line the process had not written when these buckets
  // were loaded; every later load finds it written and keeps the hash alone.
  struct MixedLine {
    std::uint64_t hash = 0;
    std::string_view text;
  };

  std::vector<Bucket> buckets_;
  std::vector<Furnace> furnaces_;  // ascending id, one per furnace with a usable slot
  std::vector<MixedLine> mixed_;
  _TextArena line_texts_;
  std::shared_ptr<const CollRarityIndex> by_coll_rarity_;
  mutable std::mutex outputs_mutex_;
  mutable std::shared_ptr<const std::vector<RecipeOutput>> outputs_;
};

// The buckets of the ledger as `conn` sees it now. Shared from a process-wide cache while
// nothing changed: an entry is keyed by the database file, the connection's serial and its
// data_version (which moves when another connection commits) and total_changes (which moves
// when this one writes). A connection inside a write transaction is served a fresh load that is
// not kept, since its changes may still be rolled back. At most a few entries are kept (one per
// live connection), the least recently used leaving first.
std::shared_ptr<const FurnaceBuckets> current_furnace_buckets(db::LedgerConnection& conn);

// Classifies `records` (each with an `id`) into recipe, mixed and unmaterialized buckets, reading
// the skin catalogue and every material slot once through `conn`. Writes nothing. Logs the warning
// of each furnace sent to the mixed bucket, once per distinct line per process. The result points
// into `records`, which must outlive it. Database errors and records without a usable id reach
// the caller.
RecipeClassification classify_furnaces(db::LedgerConnection& conn, const std::vector<common::Json>& records);

// Forgets which warning lines this process has written (for tests that watch standard error).
void _forget_written_warnings();

// Sets how many distinct pairs of slot names one load keeps resolved (65,536 unless a test lowers
// it to reach the pairs past the limit).
void _limit_cached_name_pairs(std::size_t limit);

}  // namespace recipe_engine
