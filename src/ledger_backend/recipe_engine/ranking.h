#pragma once
// The collection-based recipe ranking of furnaces.

#include <utility>
#include <vector>

#include "ledger_backend/calc/analytics.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"

namespace recipe_engine {

// Groups `records` (enriched ledger records) into recipe, mixed and unmaterialized buckets using
// the skin catalogue, material slots and reference prices read through `conn` (reads only).
// Returns {ranking: array of RecipeRanking objects, meta: RecipeRankingMeta object}.
// Database errors and records without a usable id or amounts propagate.
std::pair<common::Json, common::Json> build_recipe_ranking_v2(db::LedgerConnection& conn,
                                                              const std::vector<common::Json>& records);

// The same ranking of typed records (their id, summary fields, value_c, cost_b and markup_cb).
std::pair<common::Json, common::Json> build_typed_recipe_ranking(db::LedgerConnection& conn,
                                                                 const calc::ReportRecords& records);

}  // namespace recipe_engine
