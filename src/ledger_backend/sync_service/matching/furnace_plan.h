#pragma once
// Planning one furnace's slots and booking what follows from them on its record. Private to the
// matching folder; both run inside the material matching pass.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ledger_backend/sync_service/matching/run_state.h"
#include "ledger_backend/sync_service/matching/slot_store.h"

namespace sync_service::matching_detail {

// The slots of one furnace: one per item of its ECO batch (plus one per own co-invest slot when
// the items and the own slots make the furnace's ten), else one per item of its contract snapshot
// (`contract` null when its formula has none). Every slot with a wear is offered to the pool's
// picker, and each order it binds is marked used. With own slots the plan carries the share.
FurnaceSlotPlan _plan_furnace_slots(const FurnaceRow& furnace, const FurnaceContext& context, const BatchBook& book,
                                    const MaterialBatch* batch, const ContractSnapshot* contract,
                                    const std::vector<std::uint32_t>* excluded, OrderPool& pool,
                                    const TextInterner& names);

// A furnace the user filled alone: own slots, and either all ten of them, or every participant is
// the user and no ECO batch filled it.
bool is_self_run(const FurnaceContext& context, bool batch_used);

// Books cost_b (from `matched_cost`, the cost of the furnace's slots as stored now), value_c, mode,
// self_ratio and the share note tag on the record under its locks, as one queued update; nothing
// for a workbook record. Returns whether the update writes cost_b.
bool _book_furnace_share(SlotWriter& writer, const FurnaceRow& furnace, const FurnaceContext& context,
                         const MaterialBatch* batch, const FurnaceSlotPlan& plan, bool self_run, double matched_cost,
                         const std::string& now);

}  // namespace sync_service::matching_detail
