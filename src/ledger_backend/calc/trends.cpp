/*
 * Reduces each record to a profit, a cost and a hit flag, then either adds one of these up or
 * builds heat cells from them. Each public function converts the whole list anew, so no results
 * carry over between calls. The heat functions pass an identity order, which takes the list as
 * already in time order.
 */
#include "ledger_backend/calc/trends.h"

#include <cstdint>
#include <numeric>

#include "ledger_backend/calc/metrics.h"
#include "ledger_backend/calc/record_fields.h"
#include "ledger_backend/common/errors.h"

namespace calc {

namespace {

using detail::TrendInput;

// Reads what the trend and heat figures need, leniently: absent and null values count as 0.
std::vector<TrendInput> trend_inputs(const std::vector<common::Json>& records) {
  // These values index `f`, so they must stay in the same order as the names given to the locator
  // on the next line.
  enum { kSaleStatus, kRealized, kUnrealized, kCost, kHitStatus, kCount };
  FieldLocator locator({"sale_status", "realized_profit", "unrealized_est_profit", "cost_b", "hit_status"});
  static const common::Json kAbsent;
  std::vector<TrendInput> inputs;
  inputs.reserve(records.size());
  for (const common::Json& record : records) {
    const common::Json* f[kCount];
    locator.locate(record, f);
    // A missing key reads as the shared null, just like an explicit null; a record without a sale
    // status therefore lands in Settled and counts its realized profit.
    auto value = [&](int k) -> const common::Json& { return f[k] ? *f[k] : kAbsent; };
    TrendInput in;
    switch (detail::sale_class_of(value(kSaleStatus))) {
      case SaleClass::InProgress:
        // Profit stays 0.0, but the cost and the hit flag below are still taken.
        break;
      case SaleClass::Pending:
        in.profit = _to_float(value(kUnrealized), 0.0);
        break;
      case SaleClass::Settled:
        in.profit = _to_float(value(kRealized), 0.0);
        break;
    }
    in.cost = _to_float(value(kCost), 0.0);
    in.hit = detail::outcome_of(value(kHitStatus)) == Outcome::Hit;
    inputs.push_back(in);
  }
  return inputs;
}

std::vector<std::uint32_t> identity_order(std::size_t n) {
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  return order;
}

}  // namespace

double _trend_profit(const std::vector<common::Json>& records) {
  double total = 0.0;
  for (const TrendInput& in : trend_inputs(records)) total += in.profit;
  return total;
}

double _trend_cost(const std::vector<common::Json>& records) {
  double total = 0.0;
  for (const TrendInput& in : trend_inputs(records)) total += in.cost;
  return total;
}

common::Json _heat_cell(const std::vector<common::Json>& records) {
  return detail::heat_cell_of(trend_inputs(records), identity_order(records.size()), 0,
                              records.size());
}

common::Json _heat_cells(const std::vector<common::Json>& records, int seg_count) {
  // Must come before the cast: -1 as a std::size_t would be a huge cell count.
  if (seg_count < 1) throw common::LedgerError("heat row needs at least one cell");
  return detail::heat_cells_of(trend_inputs(records), identity_order(records.size()),
                               static_cast<std::size_t>(seg_count));
}

}  // namespace calc
