#pragma once
// The KPI summary of a list of records that carry their metrics.

#include <vector>

#include "ledger_backend/common/json.h"

namespace calc {

// Folds `records` (enriched records, as compute_record_metrics returns them) into the 21-key
// summary: total_count, settled_count, pending_count, in_progress_count, hit_count, boom_count,
// win_rate, total_cost_b, settled_cost_b, pending_cost_b, pending_value_e, realized_profit,
// unrealized_est_profit, true_total_profit, excel_raw_profit, true_roi, realized_roi,
// excel_raw_roi, total_fee_g, non_standard_fee_count, needs_note_count.
// Sums run unrounded in list order and are rounded once (2 places; ratios 6).
// Throws common::LedgerError when a record lacks a key its status needs or holds a non-number
// where an amount is read; no partial result. Pure.
common::Json summarize_records(const std::vector<common::Json>& records);

}  // namespace calc
