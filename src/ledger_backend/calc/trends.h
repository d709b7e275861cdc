#pragma once
// Profit, cost and heat cells of stretches of time-ordered enriched records.

#include <vector>

#include "ledger_backend/common/json.h"

namespace calc {

// The true-operating profit of the records, unrounded: nothing for "in_progress", the estimated
// profit for "pending_sale", the realized profit otherwise (absent or null counts 0.0).
double _trend_profit(const std::vector<common::Json>& records);

// The sum of the records' cost_b, unrounded (absent or null counts 0.0).
double _trend_cost(const std::vector<common::Json>& records);

// One heat cell {count, hits, profit (2 places), empty} for the whole list.
common::Json _heat_cell(const std::vector<common::Json>& records);

// A row of exactly `seg_count` heat cells over records already in time order: equal stretches of
// ceil(n / seg_count) records filled from the first cell, trailing cells empty.
common::Json _heat_cells(const std::vector<common::Json>& records, int seg_count = 6);

}  // namespace calc
