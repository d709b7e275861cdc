#pragma once
// The manual output reuse binding in two steps: a plan that reads the two furnaces and the target's
// slots, makes every check and decides every value, and the step that writes it.

#include <cstdint>
#include <optional>
#include <string>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"

namespace sync_service::reconcile_detail {

struct ReinvestBindingPlan {
  // How the consumer's cost follows the binding.
  enum class TargetCost {
    Kept,       // not touched
    FromSlots,  // recomputed from its slots once the bound slot is written
    Moved,      // set to `moved_cost`
  };

  std::int64_t source_id = 0;
  std::int64_t target_id = 0;
  double value = 0.0;  // the transfer value, in cents

  // The slot that takes the output: an existing slot of the consumer, or a new synthetic one.
  std::optional<std::int64_t> existing_slot_id;
  std::int64_t slot_number = 0;
  bool slot_cost_added = false;  // the slot's reinvest_cost_added
  // The new synthetic slot's copy of the output, and the slot's purchase time (the producer's).
  std::string output_name;
  std::string output_hash_name;
  std::string output_wear;
  std::string ordered_at;

  // The producer: its locks as stored text, and its new note (none when the note is locked).
  std::string source_locked;
  std::optional<std::string> source_note;

  TargetCost target_cost = TargetCost::Kept;
  double moved_cost = 0.0;
  std::string target_locked;                // stored with a cost change
  std::optional<std::string> target_note;  // none when locked or unchanged
};

// Reads and checks a binding of producer `source_id`'s output to consumer `target_id` inside the
// caller's write scope; writes nothing. Throws common::ValueError with the user's message for a
// binding that may not be made (the checks in the order the user meets them).
ReinvestBindingPlan plan_reinvest_binding(db::LedgerConnection& conn, std::int64_t source_id, std::int64_t target_id,
                                          const common::Json& transfer_value, const common::Json& slot_index,
                                          bool add_to_target_cost);

// Writes `plan` with time stamp `now` inside the caller's write scope; returns the bound slot's id.
// Throws common::ValueError when the consumer's new cost is out of range.
std::int64_t apply_reinvest_binding(db::LedgerConnection& conn, const ReinvestBindingPlan& plan,
                                    const std::string& now);

}  // namespace sync_service::reconcile_detail
