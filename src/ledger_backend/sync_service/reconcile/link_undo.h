#pragma once
// The undo of output-reuse links that the unbinding and the record clean-up share: freeing the
// slots that carried a producer's output and giving each consumer its cost and note back. Runs
// inside the caller's transaction; never begins or commits.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/record_rows.h"

namespace sync_service::reconcile_detail {

// One slot that carried a producer's output into a consumer.
struct LinkSlot {
  std::int64_t id = 0;
  std::int64_t consumer_id = 0;
  bool synthetic = false;   // created for the link: deleted on undo
  bool cost_added = false;  // its transfer value is part of the consumer's cost_b
  bool manual = false;      // booked by a manual reinvest binding
  double price_cny = 0.0;
};

// The slots of furnace_materials matching `where` (a condition with `params`), in id order.
std::vector<LinkSlot> read_link_slots(db::LedgerConnection& conn, std::string_view where, const db::Params& params);

// Deletes the synthetic slots and frees the others (no producer, no purchase data, "eco_material",
// "unmatched", no cost flag); their own item, wear and reference price stay.
void release_link_slots(db::LedgerConnection& conn, const std::vector<LinkSlot>& slots, const std::string& now);

// Gives `consumer_id` its cost and note back after `removed` (its own slots that carried
// `producer_id`'s output) were released. When some of them had added their value, its cost is
// summed again from its slots (or lowered by the value when no real slot is left) and the cost
// lock goes with the last cost-adding slot; a workbook consumer keeps its cost, and so does a
// locked cost the user set (no manual binding added any of it). The "[回炉材料←#producer]" tag
// leaves its note unless the note is locked. A missing consumer is skipped.
void restore_consumer(db::LedgerConnection& conn, std::int64_t consumer_id, std::int64_t producer_id,
                      const std::vector<LinkSlot>& removed, const std::string& now);

// Releases `slots` and restores each consumer they belong to, in ascending consumer id.
void undo_link_slots(db::LedgerConnection& conn, std::int64_t producer_id, const std::vector<LinkSlot>& slots,
                     const std::string& now);

// The note tags of a link: on the producer "[产物回炉→#target]", on the consumer "[回炉材料←#source]".
std::string producer_tag(std::int64_t target_id);
std::string consumer_tag(std::int64_t source_id);

// Whether `name` is among the locked fields; and the list without it.
bool has_lock(const std::vector<std::string>& locks, std::string_view name);
std::vector<std::string> without_lock(std::vector<std::string> locks, std::string_view name);

// The text of a stored value: "" for null, else its text form trimmed.
std::string trimmed(const common::Json& value);
std::string trimmed(const db::StoredValue& value);
// A whole-number column (NULL as 0).
std::int64_t int_or_zero(const common::Json& value);
std::int64_t int_or_zero(const db::StoredValue& value);

}  // namespace sync_service::reconcile_detail
