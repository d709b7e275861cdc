#pragma once
// The rules of the reconcile page over plain values: the output state of an audited furnace and
// the totals it adds to, the slot statuses the audit counts, and the contract a furnace without a
// cost is offered by name and cost. Pure; any thread.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sync_service {

// Where an audited furnace's output went (its sell_match_status).
enum class OutputState { Reinvested, Matched, ManualSettled, InProgress, Unsold };

// The first that holds: linked to a later furnace (`reinvested`: reinvested_to_furnace_id neither
// null nor empty text); a bound sell order names it and its sale_status is not "pending_sale" (a
// null status counts as not); "settled" with an output_sold_f; "in_progress"; else unsold.
OutputState audit_output_state(bool reinvested, bool has_bound_order, std::string_view sale_status,
                               bool output_sold_null);
// "reinvested", "matched", "manual_settled", "in_progress" or "unsold".
std::string_view output_state_text(OutputState state);

// The slot statuses the audit counts, in the order of its four counts.
inline constexpr std::array<std::string_view, 4> AUDIT_COUNTED_STATUSES = {"matched", "self_slot", "unmatched",
                                                                           "reinvested"};
// The place of `match_status` (compared exactly) among them; -1 for any other status.
int audit_counted_status(std::string_view match_status);

// The audit's totals: its rows, their slots by counted status, and their outputs by state.
struct AuditTotals {
  std::int64_t rows = 0, po = 0, self = 0, unmatched = 0, reinvested = 0;
  std::int64_t out_matched = 0, out_sell = 0, out_manual = 0, out_reinvested = 0, out_unsold = 0;

  // Counts one audited furnace with its slots' counts (by AUDIT_COUNTED_STATUSES) and its output
  // state. An output "in_progress" counts in no output total.
  void add(const std::array<std::int64_t, 4>& slot_counts, OutputState state);
};

// The recent contract whose normalized name contains the furnace's normalized recipe name, or is
// contained in it, and whose cost lies closest to the furnace's value, within a quarter of it
// (|cost - value| / max(value, 1.0) <= 0.25); of two equally close the earlier in `contracts`
// wins. None without a recipe key, for a value of 0 or less, or when nothing is close enough.
// `Contract` has `name` (normalized) and `total_cost`; contracts with an empty name or a cost of 0
// or less are passed over.
template <typename Contract>
const Contract* contract_by_name(std::string_view recipe_key, double value, const std::vector<Contract>& contracts) {
  if (recipe_key.empty() || value <= 0) return nullptr;
  const Contract* best = nullptr;
  double best_diff = 999.0;
  for (const Contract& contract : contracts) {
    const std::string_view key = contract.name;
    if (key.empty() || contract.total_cost <= 0) continue;
    if (recipe_key.find(key) == std::string_view::npos && key.find(recipe_key) == std::string_view::npos) continue;
    const double diff = std::fabs(contract.total_cost - value) / std::max(value, 1.0);
    if (diff <= 0.25 && diff < best_diff) {
      best = &contract;
      best_diff = diff;
    }
  }
  return best;
}

}  // namespace sync_service
