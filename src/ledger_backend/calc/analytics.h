#pragma once
// The analytics report of a list of enriched records.

#include <string>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"

namespace calc {

// Builds the nine-key report (period_series, recipe_ranking, recipe_ranking_v2, recipe_v2_meta,
// self_or_co_summary, non_standard_fee_summary, segment_trend, heatmap_by_period,
// heatmap_scoped) of `records`. `period_order` lists period names in display order; periods
// missing from it follow in order of first appearance. With `conn`, the collection-based recipe
// ranking is read through it (reads only); without, that part is empty and every record counts as
// unmaterialized. Catches nothing: a record lacking a required key, or any error of the ranking,
// propagates and no partial report is returned.
common::Json build_analytics(const std::vector<common::Json>& records,
                             const std::vector<std::string>& period_order,
                             db::LedgerConnection* conn = nullptr);

}  // namespace calc
