#pragma once
// The unbinding's steps inside a caller's transaction, shared with the record clean-up.

#include <cstdint>

#include "ledger_backend/sync_service/context.h"

namespace sync_service::reconcile_detail {

struct UnbindOutcome {
  std::int64_t target_id = 0;
  std::int64_t removed_slots = 0;
};

// Undoes producer `producer_id`'s link inside the caller's transaction. `remember_undo` (the
// user's own undo) locks "reinvested_to_furnace_id" on the producer. Throws common::ValueError for
// a missing producer or one without a link.
UnbindOutcome unbind_in_scope(const SyncContext& ctx, std::int64_t producer_id, bool remember_undo);

}  // namespace sync_service::reconcile_detail
