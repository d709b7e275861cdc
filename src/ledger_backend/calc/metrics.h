#pragma once
// Per-record profit metrics: the furnace fee, hit and sale status, and the settlement of one
// ledger record on the workbook-raw and the true-operating basis.
//
// One computation serves two forms of a record: an object of its fields (compute_record_metrics,
// which writes the metrics back onto a copy) and a typed row of the record table
// (compute_row_metrics, which returns them typed for the read paths that never build objects).

#include <array>
#include <optional>
#include <string_view>

#include "ledger_backend/calc/record_fields.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/db/record_rows.h"

namespace calc {

// The 21 metric keys, in the order compute_record_metrics writes them.
inline constexpr std::array<std::string_view, 21> METRIC_KEYS = {
    "self_ratio",         "cost_b",          "value_c",         "output_value_e",       "output_sold_f",
    "fee_rate",           "furnace_fee_g",   "computed_fee_g",  "effective_fee_rate",   "is_non_standard_fee",
    "needs_note",         "sale_status",     "hit_status",      "markup_cb",            "settlement_excel_raw",
    "realized_profit",    "est_sold_f",      "unrealized_est_profit", "settlement_true", "roi_true",
    "roi_excel_raw"};

// The position of `key` in METRIC_KEYS, or -1.
int metric_index(std::string_view key);

// The metric values of one record, typed, as compute_record_metrics writes them.
struct RecordMetrics {
  double self_ratio = 0.0;              // clamped to 0..1, not rounded
  double cost_b = 0.0;                  // 2 places
  double value_c = 0.0;                 // 2 places
  double output_value_e = 0.0;          // 2 places
  std::optional<double> output_sold_f;  // 2 places, or null
  double fee_rate = 0.0;                // 4 places
  double furnace_fee_g = 0.0;           // 2 places
  double computed_fee_g = 0.0;
  double effective_fee_rate = 0.0;
  bool is_non_standard_fee = false;
  bool needs_note = false;
  // A record with a stored status (any true value) keeps it exactly as stored: then
  // `sale_status_kept` is set and the value is the record's own. Otherwise the status is derived
  // and `derived_sale_status` holds it ("pending_sale" or "settled").
  bool sale_status_kept = false;
  std::string_view derived_sale_status;
  SaleClass sale_class = SaleClass::Settled;
  std::string_view hit_status;  // "进行中", "特殊/倒货", "出货" or "炸炉"
  Outcome outcome = Outcome::Neither;
  double markup_cb = 0.0;
  double settlement_excel_raw = 0.0;
  std::optional<double> realized_profit;
  std::optional<double> est_sold_f;
  double unrealized_est_profit = 0.0;
  double settlement_true = 0.0;
  double roi_true = 0.0;
  double roi_excel_raw = 0.0;

  // What the KPI summary reads of the enriched record (SummaryFieldReader gives the same).
  SummaryFields summary_fields() const;
};

// Returns a copy of `row` (an object holding the fields of one furnace record) with the 21 metric
// keys written onto it: keys the row already has keep their position and take the new value, the
// others are appended in METRIC_KEYS order. `est_sell_fee_rate` is the fraction of a future sale
// price expected to go in fees. Pure and deterministic. Numbers are read leniently; the call
// fails (common::LedgerError) only when `row` is not an object or a non-empty output_name_d or
// note is not text.
common::Json compute_record_metrics(const common::Json& row, double est_sell_fee_rate = 0.025);

// The metrics of a stored record read as a typed row (a column the statement lacks reads as
// null): the values compute_record_metrics writes for the same row as an object. Throws
// common::LedgerError when a true output_name_d or note is not text.
RecordMetrics compute_row_metrics(const db::RecordRow& row, double est_sell_fee_rate = 0.025);

// Appends the JSON text of metric `index` (of METRIC_KEYS) as compute_record_metrics writes it
// and dump_json shows it; a kept sale status is written from `stored_status`.
void append_metric_json(std::string& out, const RecordMetrics& metrics, std::size_t index,
                        const db::StoredValue& stored_status);

// Reads a loosely typed field as a finite real: null, "", unreadable text, non-numbers of any
// other kind and non-finite values give `default_value`; true/false read as 1.0/0.0. Never fails.
double _to_float(const common::Json& val, double default_value = 0.0);
// The same for a stored value (a blob does not read).
double _to_float(const db::StoredValue& val, double default_value = 0.0);

// Like _to_float, but the cases that would take the default give null. Never fails.
common::Json _to_opt_float(const common::Json& val);

}  // namespace calc
