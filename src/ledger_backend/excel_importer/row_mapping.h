#pragma once
// Mapping of one worksheet row of the historical workbook to one ledger record. Pure functions:
// they never fail on cell content; a text that is no usable number becomes the field's default.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ledger_backend/common/json.h"
#include "ledger_backend/excel_importer/workbook_reader.h"

namespace excel_importer {

// Workbook columns (A = 1). H, I, L and everything after L are never read.
inline constexpr std::int64_t COL_RECIPE = 1;
inline constexpr std::int64_t COL_COST_B = 2;
inline constexpr std::int64_t COL_VALUE_C = 3;
inline constexpr std::int64_t COL_OUTPUT_NAME_D = 4;
inline constexpr std::int64_t COL_OUTPUT_VALUE_E = 5;
inline constexpr std::int64_t COL_OUTPUT_SOLD_F = 6;
inline constexpr std::int64_t COL_FURNACE_FEE_G = 7;
inline constexpr std::int64_t COL_NOTE = 10;
inline constexpr std::int64_t COL_CD_LABEL = 11;

// Fee rate in percent given to a hit row that records no fee.
inline constexpr double FEE_RATE_DEFAULT = 10.0;
// Facts about the one historical workbook, keyed by worksheet row number.
inline constexpr std::array<std::int64_t, 1> ORPHAN_ROWS = {289};
inline constexpr std::array<std::pair<std::int64_t, double>, 1> MANUAL_SETTLEMENT_OVERRIDES = {{{63, -500.0}}};

// The 20 columns of a workbook record, in insertion order.
inline constexpr std::array<std::string_view, 20> FURNACE_RECORD_COLUMNS = {
    "period_name", "recipe_name",   "mode",          "self_ratio",
    "cost_b",      "value_c",       "output_name_d", "output_value_e",
    "output_sold_f", "fee_rate",    "fee_mode",      "furnace_fee_g",
    "extra_adjust", "manual_settlement_override", "sale_status", "cd_label",
    "note",        "source",        "excel_row_num", "is_excel_orphan"};

// The record of one data row: an object with exactly the keys of FURNACE_RECORD_COLUMNS in order.
common::Json build_record_from_row(const std::string& period_name, std::int64_t row_num, const RowCells& cells);

// True when none of columns B to G holds a text that is non-empty after trimming.
bool _is_blank_row(const RowCells& cells);

// The trimmed text of column `index`, or "".
std::string _text(const RowCells& cells, std::int64_t index);

// A cell text (or nullptr) as a finite number, else `default_value` / nullopt.
double _to_float(const std::string* value, double default_value = 0.0);
std::optional<double> _to_optional_float(const std::string* value);

}  // namespace excel_importer
