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

// What the pool's scans met for each slot of one furnace's batch or contract, in slot order, at a
// time no order the furnace could take had been marked yet (OrderPool::scan_for_wear): slot i met
// orders[bounds[i]] up to orders[bounds[i + 1]].
struct MetOrders {
  const std::uint32_t* orders = nullptr;
  const std::uint32_t* bounds = nullptr;  // slots + 1 of them
  std::size_t slots = 0;
};

// The slots of one furnace: one per item of its ECO batch (plus one per own co-invest slot when
// the items and the own slots make the furnace's ten), else one per item of its contract snapshot
// (`contract` null when its formula has none). Every slot with a wear is offered to the pool's
// picker, and each order it binds is marked used. With own slots the plan carries the share.
// `met`, when given for the batch or contract planned (one entry per item), spares the picker its
// scans of the pool.
FurnaceSlotPlan _plan_furnace_slots(const FurnaceContext& context, const BatchBook& book, const MaterialBatch* batch,
                                    const ContractSnapshot* contract, const std::vector<std::uint32_t>* excluded,
                                    OrderPool& pool, const MetOrders* met = nullptr);

// Texts a planned slot is given that none of the run's sources holds, kept while its columns are
// read.
struct SlotTexts {
  std::string item_name;
  std::string paint_wear;
};

// How many slots `choices` plans.
std::size_t planned_slot_count(const SlotChoices& choices);

// The columns of the i-th planned slot of `furnace` (slot order), viewed in the run's sources and
// in `texts`: valid until the next call with the same `texts`.
SlotColumns planned_slot_columns(const SlotChoices& choices, std::size_t i, const FurnaceRow& furnace,
                                 const BatchBook& book, const OrderPool& pool, const TextInterner& names,
                                 SlotTexts& texts);

// The rows the planned slots of `furnace` insert, in slot order, their texts copied from the run's
// sources: those `only` marks (per planned slot), or all of them without it.
std::vector<PlannedSlot> planned_slots(const SlotChoices& choices, const FurnaceRow& furnace, const BatchBook& book,
                                       const OrderPool& pool, const TextInterner& names,
                                       const std::vector<bool>* only = nullptr);

// What the rebuild plan needs of the planned slots of `furnace`, in slot order, into `rows`: no
// text of a slot is copied.
void planned_rows(const SlotChoices& choices, const FurnaceRow& furnace, const BatchBook& book, const OrderPool& pool,
                  const TextInterner& names, std::vector<PlannedRow>& rows);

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
