/*
 * Works out furnace costs: an accurate sum, the total over material slots, and one participant's
 * share of a jointly funded furnace. The functions are pure and independent of each other. Money
 * is rounded to 2 places and the share ratio to 4.
 */
#include "ledger_backend/sync_service/rules/cost.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/sync_service/rules/slots.h"

namespace sync_service {

namespace {

double round2(double x) { return common::round_to(x, 2); }

bool is_costed(std::string_view status) {
  return std::find(_COSTED_MATCH_STATUSES.begin(), _COSTED_MATCH_STATUSES.end(), status) !=
         _COSTED_MATCH_STATUSES.end();
}

}  // namespace

// Keeps the low-order part each addition loses and adds it back at the end. For 1e16, 1, -1e16 a
// plain sum gives 0, this one 1. Reordering the arithmetic would cancel the correction.
double compensated_sum(std::span<const double> values) {
  double sum = 0.0;
  double compensation = 0.0;
  for (const double x : values) {
    const double t = sum + x;
    if (std::fabs(sum) >= std::fabs(x)) {
      compensation += (sum - t) + x;
    } else {
      compensation += (x - t) + sum;
    }
    sum = t;
  }
  return sum + compensation;
}

double _slot_cost_sum(std::span<const SlotCostFields> slots) {
  double total = 0.0;
  for (const auto& slot : slots) {
    if (slot.match_status == STATUS_REINVESTED && slot.reinvest_cost_added == 0) continue;
    total += is_costed(slot.match_status) ? slot.purchase_price_cny : slot.eco_ref_price;
  }
  return round2(total);
}

// With value 100, others 60 and 4 slots, the remainder is 40, the ratio 0.4 and each slot 10.
CoinvestShare _coinvest_self_ratio(double value_c, double other_sum, std::int64_t my_slots,
                                   std::span<const double> reference_prices) {
  // Returning here also keeps the per-slot division from dividing by zero.
  if (my_slots <= 0) return {0.0, round2(value_c), 0.0, 0.0};
  std::vector<double> prices;
  for (const auto& price : reference_prices) {
    const double rounded = round2(price);
    if (rounded > 0.0) prices.push_back(rounded);
  }
  CoinvestShare share;
  if (value_c > other_sum) {
    share.rem_ref = round2(value_c - other_sum);
    share.total_marked_c = round2(value_c);
  } else {
    // When the others' sum already covers the value, the share is priced from the cheapest
    // positive reference, or a tenth of the value if there is none: value 50, others 60 and 2
    // slots give 5 each, a total of 70 and a ratio of 0.1429.
    if (prices.empty() && value_c > 0.0) prices.push_back(round2(value_c / 10.0));
    const double slot_reference = prices.empty() ? 0.0 : *std::min_element(prices.begin(), prices.end());
    share.rem_ref = round2(slot_reference * static_cast<double>(my_slots));
    share.total_marked_c = round2(other_sum + share.rem_ref);
  }
  share.self_ratio = share.total_marked_c > 0.0 ? common::round_to(share.rem_ref / share.total_marked_c, 4) : 0.0;
  share.per_slot = round2(share.rem_ref / static_cast<double>(my_slots));
  return share;
}

}  // namespace sync_service
