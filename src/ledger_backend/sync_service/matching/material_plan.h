#pragma once
// The material matching pass in two steps: a plan that reads the ledger and decides every
// furnace's slots, the orders bound to them and what its record books, and the step that writes
// it. Private to the matching folder.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ledger_backend/db/connection.h"
#include "ledger_backend/sync_service/matching/furnace_plan.h"
#include "ledger_backend/sync_service/matching/matching.h"
#include "ledger_backend/sync_service/matching/run_state.h"

namespace sync_service::matching_detail {

// What the run writes for one furnace.
struct FurnaceWrite {
  std::uint32_t furnace = 0;          // index into the plan's furnaces
  SlotChoices slots;                  // empty: the furnace's stored slots stay as they are
  std::vector<std::int64_t> deleted;  // stored rows the rebuild deletes, by id
  std::vector<bool> inserted;         // per planned slot: whether the rebuild inserts it
  RecordBooking booking;
};

struct MaterialMatchPlan {
  std::unique_ptr<MaterialSources> sources;  // the orders and batches the slots are made from
  std::vector<FurnaceRow> furnaces;
  std::unordered_map<std::string, ContractSnapshot> contracts;  // by formula id
  std::vector<FurnaceWrite> writes;                             // in furnace order
  MaterialMatchResult result;                                   // the run's counters
};

// Reads the ledger (or takes `sources` for the orders and batches) and decides the whole run on
// the caller's connection, year-less ECO times dated against the date of `now`; writes nothing.
// Database errors propagate.
MaterialMatchPlan plan_material_matching(db::LedgerConnection& conn, const std::string& now,
                                         std::unique_ptr<MaterialSources> sources = nullptr,
                                         MatchingReads reads = MatchingReads::OnConnection);

// Writes `plan` with time stamp `now` inside the caller's write transaction: each planned
// furnace's slot rebuild and record booking, in furnace order.
void apply_material_matching(db::LedgerConnection& conn, const MaterialMatchPlan& plan, const std::string& now);

}  // namespace sync_service::matching_detail
