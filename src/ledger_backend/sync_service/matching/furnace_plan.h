#pragma once
// Planning one furnace's slots and booking what follows from them on its record. Private to the
// matching folder; both run inside the material matching pass.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/sync_service/matching/run_state.h"
#include "ledger_backend/sync_service/matching/slot_store.h"

namespace sync_service::matching_detail {

// The slots of one furnace: one per item of its ECO batch (plus one per own co-invest slot when
// the items and the own slots make the furnace's ten), else one per item of its contract snapshot
// (`contract` null when its formula has none). Every slot with a wear is offered to the pool's
// picker, and each order it binds is marked used. With own slots the plan carries the share.
FurnaceSlotPlan _plan_furnace_slots(const FurnaceContext& context, const BatchBook& book, const MaterialBatch* batch,
                                    const ContractSnapshot* contract, const std::vector<std::uint32_t>* excluded,
                                    OrderPool& pool);

// The rows the planned slots of `furnace` insert, in slot order, their texts read from the run's
// sources.
std::vector<PlannedSlot> planned_slots(const SlotChoices& choices, const FurnaceRow& furnace, const BatchBook& book,
                                       const OrderPool& pool, const TextInterner& names);

// A furnace the user filled alone: own slots, and either all ten of them, or every participant is
// the user and no ECO batch filled it.
bool is_self_run(const FurnaceContext& context, bool batch_used);

// The columns a run books on one furnace record, updated_at aside, in the order they are set.
struct RecordBooking {
  std::vector<std::pair<std::string_view, common::Json>> fields;
  // Whether the booking sets cost_b.
  bool writes_cost() const;
};

// What the run books on the record: cost_b (from `matched_cost`, the cost of the furnace's slots
// as they will stand), value_c, mode, self_ratio and the share note tag, under its locks; nothing
// for a workbook record.
RecordBooking _book_furnace_share(const FurnaceRow& furnace, const FurnaceContext& context, const MaterialBatch* batch,
                                  const FurnaceSlotPlan& plan, bool self_run, double matched_cost);

// Queues the booking of record `record_id` with time stamp `now` as one update; nothing for an
// empty booking.
void queue_record_booking(SlotWriter& writer, std::int64_t record_id, const RecordBooking& booking,
                          const std::string& now);

}  // namespace sync_service::matching_detail
