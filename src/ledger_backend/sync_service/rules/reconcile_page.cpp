/*
 * Decides where an audited furnace's output went and adds furnaces up into totals.
 * audit_counted_status gives the index at which a slot status is counted, and AuditTotals::add
 * reads the counts by fixed index, so the order of AUDIT_COUNTED_STATUSES and those indexes must
 * change together.
 */
#include "ledger_backend/sync_service/rules/reconcile_page.h"

namespace sync_service {

OutputState audit_output_state(bool reinvested, bool has_bound_order, std::string_view sale_status,
                               bool output_sold_null) {
  if (reinvested) return OutputState::Reinvested;
  // A bound order whose status is "pending_sale" fits none of the later tests either and ends as
  // Unsold.
  if (has_bound_order && sale_status != "pending_sale") return OutputState::Matched;
  // "settled" without an output value also falls through to Unsold.
  if (sale_status == "settled" && !output_sold_null) return OutputState::ManualSettled;
  if (sale_status == "in_progress") return OutputState::InProgress;
  return OutputState::Unsold;
}

std::string_view output_state_text(OutputState state) {
  switch (state) {
    case OutputState::Reinvested: return "reinvested";
    case OutputState::Matched: return "matched";
    case OutputState::ManualSettled: return "manual_settled";
    case OutputState::InProgress: return "in_progress";
    case OutputState::Unsold: return "unsold";
  }
  return "unsold";
}

int audit_counted_status(std::string_view match_status) {
  for (std::size_t k = 0; k < AUDIT_COUNTED_STATUSES.size(); ++k) {
    if (match_status == AUDIT_COUNTED_STATUSES[k]) return static_cast<int>(k);
  }
  return -1;
}

void AuditTotals::add(const std::array<std::int64_t, 4>& slot_counts, OutputState state) {
  ++rows;
  po += slot_counts[0];
  self += slot_counts[1];
  unmatched += slot_counts[2];
  reinvested += slot_counts[3];
  // out_matched is the sum of the reinvested, sold and manual outputs. Furnaces in progress raise
  // only `rows` and the slot counts, so out_matched + out_unsold can be less than `rows`.
  switch (state) {
    case OutputState::Reinvested:
      ++out_reinvested;
      ++out_matched;
      break;
    case OutputState::Matched:
      ++out_sell;
      ++out_matched;
      break;
    case OutputState::ManualSettled:
      ++out_manual;
      ++out_matched;
      break;
    case OutputState::InProgress:
      break;
    case OutputState::Unsold:
      ++out_unsold;
      break;
  }
}

}  // namespace sync_service
