#pragma once
// The later furnaces that may have consumed one output, for every unsold output of the reconcile
// page: the furnaces and their free slots indexed once (slot asset ids, wears, skin names), so one
// output's suggestions cost a few lookups instead of a walk over the ledger.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/furnace_rows.h"
#include "ledger_backend/sync_service/reconcile/name_index.h"
#include "ledger_backend/sync_service/rules/time.h"

namespace sync_service::reconcile_detail {

// One furnace as a possible target.
struct TargetFurnace {
  std::int64_t id = 0;
  // The three columns the answer shows, as stored.
  db::KeptValue recipe_name;
  db::KeptValue period_name;
  db::KeptValue occurred_at;
  std::string occurred_text;  // occurred_at's text form, "" for null
  std::string sale_status;
  std::optional<LocalDateTime> time;
  std::optional<std::int64_t> link;  // reinvested_to_furnace_id
  std::vector<db::FurnaceMaterialRow> slots;  // slot rows that accept an output, in slot order
  // Such slot rows held as maps, from callers that still read maps: ReinvestTargets reads each
  // into a typed row after `slots`.
  std::vector<common::Json> free_slots;
};

// Reads a furnace row into a TargetFurnace without slots.
TargetFurnace target_of(const db::FurnaceRecordRow& row);
// The same from the six columns it reads. An id that is no whole number throws common::ValueError;
// a link that is none is dropped.
TargetFurnace target_of(const db::StoredValue& id, const db::StoredValue& recipe_name,
                        const db::StoredValue& period_name, const db::StoredValue& occurred_at,
                        const db::StoredValue& sale_status, const db::StoredValue& link);
// The map forms, for callers that still hold rows as maps: each map or value is read as the
// stored value it stands for (db::furnace_record_of, db::kept_value_of).
TargetFurnace target_of(const common::Json& row);
TargetFurnace target_of(const common::Json& id, const common::Json& recipe_name, const common::Json& period_name,
                        const common::Json& occurred_at, const common::Json& sale_status, const common::Json& link);

class ReinvestTargets {
 public:
  // `furnaces` ordered by (occurred_at, id), each with its free slots.
  explicit ReinvestTargets(std::vector<TargetFurnace> furnaces);
  // At most five ReinvestTargetCandidate maps for the producer row `source`, best first.
  common::Json score(const db::FurnaceRecordRow& source) const;
  // The same for a producer row held as a map (read by db::furnace_record_of).
  common::Json score(const common::Json& source) const;

 private:
  struct SlotRef {
    std::size_t furnace;
    std::size_t slot;
  };
  bool chain_reaches(std::size_t start, std::int64_t target_id) const;

  std::vector<TargetFurnace> furnaces_;
  std::unordered_map<std::int64_t, std::size_t> position_;
  std::unordered_map<std::string, std::vector<SlotRef>> by_asset_;
  std::unordered_map<std::string, std::vector<SlotRef>> by_hash_;
  std::vector<std::pair<double, SlotRef>> by_wear_;
  NameIndex names_;
  std::vector<std::vector<SlotRef>> by_name_group_;
  std::vector<std::int64_t> latest_time_so_far_;  // running maximum of the known times
  std::vector<std::size_t> untimed_;              // positions without a time
};

}  // namespace sync_service::reconcile_detail
