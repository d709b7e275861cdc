#pragma once
// The analytics report of a list of enriched records.

#include <optional>
#include <string>
#include <vector>

#include "ledger_backend/common/json.h"

namespace calc {

// The collection-based recipe ranking of the same records, which the caller has the recipe
// engine compute (recipe_engine::build_recipe_ranking_v2): the array of ranking entries and the
// meta object, both taken into the report as they are.
struct CollectionRanking {
  common::Json ranking;
  common::Json meta;
};

// Builds the nine-key report (period_series, recipe_ranking, recipe_ranking_v2, recipe_v2_meta,
// self_or_co_summary, non_standard_fee_summary, segment_trend, heatmap_by_period,
// heatmap_scoped) of `records`. `period_order` lists period names in display order; periods
// missing from it follow in order of first appearance. `collection_ranking` fills
// recipe_ranking_v2 and recipe_v2_meta; without it that ranking is empty and every record counts
// as unmaterialized. Pure. Catches nothing: a record lacking a required key propagates
// common::LedgerError and no partial report is returned.
common::Json build_analytics(const std::vector<common::Json>& records,
                             const std::vector<std::string>& period_order,
                             std::optional<CollectionRanking> collection_ranking = std::nullopt);

}  // namespace calc
