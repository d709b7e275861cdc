#pragma once
// The later furnaces that may have consumed one output, for every unsold output of the reconcile
// page: the furnaces and their free slots indexed once (slot asset ids, wears, skin names), so one
// output's suggestions cost a few lookups instead of a walk over the ledger.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/furnace_rows.h"
#include "ledger_backend/sync_service/reconcile/name_index.h"
#include "ledger_backend/sync_service/rules/time.h"

namespace sync_service::reconcile_detail {

// What the score, the index and the answer read of a free slot's two names. Slots that store the
// same two values share one: a ledger repeats a few thousand names over hundreds of thousands of
// slots.
struct SlotNames {
  SlotNames(const db::StoredValue& item_name, const db::StoredValue& hash_name);
  db::KeptValue item_name;  // as stored: the answer shows it
  std::string name;         // item_name's text trimmed, as the score reads it
  std::string hash;         // hash_name's text, as the score reads it
  std::string norm_name;    // the normalized names the index files the slot under
  std::string norm_hash;
};

// One slot that accepts an output: only what the score and the answer read of it.
struct TargetSlot {
  TargetSlot() = default;
  // The slot of a row with its joined asset id, with names of its own. Not explicit: typed slot
  // rows go straight into a furnace's slots.
  TargetSlot(const db::FurnaceMaterialRow& row);  // NOLINT(google-explicit-constructor)
  TargetSlot(const db::StoredValue& slot_index, const db::StoredValue& paint_wear,
             const db::StoredValue& slot_asset_id, std::shared_ptr<const SlotNames> names);

  std::int64_t slot_index = 0;  // as the answer shows it: the stored whole number, else 0
  // paint_wear as the wear rules read it (common::read_number), 0 when it reads as none: they
  // compare nothing else of it.
  double wear = 0.0;
  std::string asset;            // slot_asset_id's text trimmed, as the score reads it
  std::shared_ptr<const SlotNames> names;
};

// One furnace as a possible target.
struct TargetFurnace {
  std::int64_t id = 0;
  // The three columns the answer shows, as stored.
  db::KeptValue recipe_name;
  db::KeptValue period_name;
  db::KeptValue occurred_at;
  bool in_progress = false;  // sale_status is "in_progress": never a target
  std::optional<LocalDateTime> time;
  std::optional<std::int64_t> link;  // reinvested_to_furnace_id
  std::vector<TargetSlot> slots;     // the slots that accept an output, in slot order
};

// Reads a furnace row into a TargetFurnace without slots.
TargetFurnace target_of(const db::FurnaceRecordRow& row);
// The same from the six columns it reads. An id that is no whole number throws common::ValueError;
// a link that is none is dropped.
TargetFurnace target_of(const db::StoredValue& id, const db::StoredValue& recipe_name,
                        const db::StoredValue& period_name, const db::StoredValue& occurred_at,
                        const db::StoredValue& sale_status, const db::StoredValue& link);
// The map form, for callers that still hold rows as maps: the map is read as the row it stands
// for (db::furnace_record_of).
TargetFurnace target_of(const common::Json& row);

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
    std::uint32_t furnace;
    std::uint32_t slot;
  };
  // What the slot score and the target tests read of one producer, taken once.
  struct Producer {
    std::int64_t id = 0;
    std::optional<LocalDateTime> time;
    std::string asset;
    std::optional<double> wear;
    std::string name;
    std::string hash;
  };
  // A furnace's best slot for the producer.
  struct Scored {
    std::size_t furnace;
    double confidence;
    const TargetSlot* slot;
    std::vector<std::string> reasons;
    std::string occurred_text;  // the furnace's occurred_at as text, "" for null: equal scores sort by it
  };

  const TargetSlot& slot_of(SlotRef ref) const { return furnaces_[ref.furnace].slots[ref.slot]; }
  bool chain_reaches(std::size_t start, std::int64_t target_id) const;
  // Whether furnace `f` may take the producer's output: not itself, not in progress, not earlier,
  // and not upstream of it.
  bool eligible(std::size_t f, const Producer& producer) const;
  // The slots an index reaches from the producer (only they can score above 0), by furnace and slot.
  std::vector<SlotRef> indexed_slots(const db::FurnaceRecordRow& source, const Producer& producer) const;
  // Each eligible furnace among `found` with its best slot, when that scores above 0, best first.
  std::vector<Scored> strongest(const Producer& producer, const std::vector<SlotRef>& found) const;
  // Fills `result` up to five with the weaker suggestions, earliest first, skipping `scored`.
  void add_weaker(const Producer& producer, const std::unordered_set<std::size_t>& scored,
                  common::Json& result) const;

  std::vector<TargetFurnace> furnaces_;
  std::unordered_map<std::int64_t, std::size_t> position_;
  std::vector<SlotRef> by_asset_;  // the slots with an asset id, by asset id
  std::unordered_map<std::string, std::vector<SlotRef>> by_hash_;
  std::vector<std::pair<double, SlotRef>> by_wear_;
  NameIndex names_;
  std::vector<std::vector<SlotRef>> by_name_group_;
  std::vector<std::int64_t> latest_time_so_far_;  // running maximum of the known times
  std::vector<std::size_t> untimed_;              // positions without a time
};

}  // namespace sync_service::reconcile_detail
