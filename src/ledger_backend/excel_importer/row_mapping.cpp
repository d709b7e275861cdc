/*
 * Turns the text cells of one worksheet row into a furnace_records record. Cells are looked up by
 * column index and read as stripped text or as numbers, and build_record_from_row then derives the
 * sale status, fee rate and mode from them. Corrections tied to particular worksheet rows are
 * added last, by row number.
 */
#include "ledger_backend/excel_importer/row_mapping.h"

#include <cmath>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"

namespace excel_importer {
namespace {

// Null means the row has no such cell; otherwise the pointer refers into `cells` and is good as
// long as that entry is.
const std::string* cell_text(const RowCells& cells, std::int64_t index) {
  const auto it = cells.find(index);
  return it == cells.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<double> _to_optional_float(const std::string* value) {
  if (!value) return std::nullopt;
  return common::read_number_text(*value, {.finite_only = true});
}

double _to_float(const std::string* value, double default_value) {
  // Missing and unreadable cells both become the default here. Where absence has a meaning of its
  // own, as for output_sold_f, the optional form is used instead.
  return _to_optional_float(value).value_or(default_value);
}

std::string _text(const RowCells& cells, std::int64_t index) {
  const std::string* text = cell_text(cells, index);
  return text ? common::strip(*text) : std::string();
}

bool _is_blank_row(const RowCells& cells) {
  // Just the columns from cost to furnace fee decide: a recipe name alone leaves the row blank,
  // while a cell holding "0" makes it a data row.
  for (std::int64_t col = COL_COST_B; col <= COL_FURNACE_FEE_G; ++col) {
    if (!_text(cells, col).empty()) return false;
  }
  return true;
}

common::Json build_record_from_row(const std::string& period_name, std::int64_t row_num, const RowCells& cells) {
  const std::string recipe_name = _text(cells, COL_RECIPE);
  const double cost_b = _to_float(cell_text(cells, COL_COST_B));
  const double value_c = _to_float(cell_text(cells, COL_VALUE_C));
  const std::string output_name_d = _text(cells, COL_OUTPUT_NAME_D);
  const double output_value_e = _to_float(cell_text(cells, COL_OUTPUT_VALUE_E));
  const std::optional<double> output_sold_f = _to_optional_float(cell_text(cells, COL_OUTPUT_SOLD_F));
  const double furnace_fee_g = _to_float(cell_text(cells, COL_FURNACE_FEE_G));
  const std::string cd_label = _text(cells, COL_CD_LABEL);
  const std::string note = _text(cells, COL_NOTE);

  // What counts is whether a sold value is present, not its size: an output of 100 with no sold
  // value is pending, with a sold value of 0 it is settled.
  const std::string sale_status = (output_value_e > 0 && !output_sold_f) ? "pending_sale" : "settled";

  double fee_rate = 0.0;
  if (output_value_e > 0 && furnace_fee_g > 0) {
    // The rate is a percentage of the output value: a fee of 5 on an output of 300 gives 1.67.
    // Requiring a positive output also keeps the division from zero.
    fee_rate = common::round_to(furnace_fee_g / output_value_e * 100, 2);
  } else if (value_c > 0 && output_value_e > value_c) {
    // Without a positive fee, an output above value_c takes the default rate; otherwise the rate
    // stays 0.
    fee_rate = FEE_RATE_DEFAULT;
  }

  std::string mode = "sell";
  double self_ratio = 0.0;
  if (note.find("自己") != std::string::npos) {
    // Unreadable numbers were read as 0 and count as zero here. If neither value is positive but
    // one is negative, the mode stays "sell".
    if (value_c == 0 && output_value_e == 0) {
      mode = "self";
      self_ratio = 1.0;
    } else if (value_c > 0 || output_value_e > 0) {
      mode = "co_invest";
    }
  }

  common::Json override_value = nullptr;
  for (const auto& [row, amount] : MANUAL_SETTLEMENT_OVERRIDES) {
    // Matched by worksheet row, so the table holds for this workbook's layout alone; rows not
    // listed keep null.
    if (row == row_num) override_value = amount;
  }
  std::int64_t is_orphan = 0;
  for (const std::int64_t row : ORPHAN_ROWS) {
    if (row == row_num) is_orphan = 1;
  }

  // _insert_records looks up each name in FURNACE_RECORD_COLUMNS here, so a column added to that
  // list needs a key in this object too.
  common::Json record = common::Json::object();
  record["period_name"] = period_name;
  record["recipe_name"] = recipe_name;
  record["mode"] = mode;
  record["self_ratio"] = self_ratio;
  record["cost_b"] = cost_b;
  record["value_c"] = value_c;
  record["output_name_d"] = output_name_d;
  record["output_value_e"] = output_value_e;
  record["output_sold_f"] = output_sold_f ? common::Json(*output_sold_f) : common::Json(nullptr);
  record["fee_rate"] = fee_rate;
  record["fee_mode"] = "manual";
  record["furnace_fee_g"] = furnace_fee_g;
  record["extra_adjust"] = 0.0;
  record["manual_settlement_override"] = override_value;
  record["sale_status"] = sale_status;
  record["cd_label"] = cd_label;
  record["note"] = note;
  // The skip check and the forced delete select on this exact value; changing it here alone would
  // let repeated imports pile up duplicates.
  record["source"] = "excel";
  record["excel_row_num"] = row_num;
  record["is_excel_orphan"] = is_orphan;
  return record;
}

}  // namespace excel_importer
