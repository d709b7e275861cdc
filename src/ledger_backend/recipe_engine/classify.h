#pragma once
// Sorting furnaces into recipe buckets by what their material slots say.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/common/log.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/recipe_engine/catalog.h"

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

// Classifies `records` (each with an `id`) into recipe, mixed and unmaterialized buckets, reading
// the skin catalogue and every material slot once through `conn`. Writes nothing. Logs one warning
// per furnace sent to the mixed bucket. The result points into `records`, which must outlive it.
// Database errors and records without a usable id reach the caller.
RecipeClassification classify_furnaces(db::LedgerConnection& conn, const std::vector<common::Json>& records);

}  // namespace recipe_engine
