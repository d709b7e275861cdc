#pragma once
// The collection-based recipe ranking of furnaces.

#include <utility>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"

namespace recipe_engine {

// Groups `records` (enriched ledger records) into recipe, mixed and unmaterialized buckets using
// the skin catalogue, material slots and reference prices read through `conn` (reads only).
// Returns {ranking: array of RecipeRanking objects, meta: RecipeRankingMeta object}.
// Database errors propagate.
std::pair<common::Json, common::Json> build_recipe_ranking_v2(db::LedgerConnection& conn,
                                                              const std::vector<common::Json>& records);

}  // namespace recipe_engine
