#pragma once
// Per-record profit metrics: the furnace fee, hit and sale status, and the settlement of one
// ledger record on the workbook-raw and the true-operating basis.

#include "ledger_backend/common/json.h"

namespace calc {

// Returns a copy of `row` (an object holding the fields of one furnace record) with the 21 metric
// keys written onto it: keys the row already has keep their position and take the new value, the
// others are appended in the metric order (self_ratio, cost_b, value_c, output_value_e,
// output_sold_f, fee_rate, furnace_fee_g, computed_fee_g, effective_fee_rate, is_non_standard_fee,
// needs_note, sale_status, hit_status, markup_cb, settlement_excel_raw, realized_profit,
// est_sold_f, unrealized_est_profit, settlement_true, roi_true, roi_excel_raw).
// `est_sell_fee_rate` is the fraction of a future sale price expected to go in fees.
// Pure and deterministic. Numbers are read leniently; the call fails (common::LedgerError) only
// when `row` is not an object or a non-empty output_name_d or note is not text.
common::Json compute_record_metrics(const common::Json& row, double est_sell_fee_rate = 0.025);

// Reads a loosely typed field as a finite real: null, "", unreadable text, non-numbers of any
// other kind and non-finite values give `default_value`; true/false read as 1.0/0.0. Never fails.
double _to_float(const common::Json& val, double default_value = 0.0);

// Like _to_float, but the cases that would take the default give null. Never fails.
common::Json _to_opt_float(const common::Json& val);

}  // namespace calc
