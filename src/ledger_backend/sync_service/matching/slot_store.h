#pragma once
// Rebuilding the stored slots of the furnaces one material matching run planned, without the
// statement-per-row cost: deletes, inserts and record updates are queued and run in batches of
// one prepared statement each, in the order that keeps every furnace's rows consistent.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/statement.h"
#include "ledger_backend/sync_service/matching/matching.h"
#include "ledger_backend/sync_service/matching/run_state.h"
#include "ledger_backend/sync_service/rules/cost.h"

namespace db {
struct StoredValue;
}

namespace sync_service::matching_detail {

// A slot that carries an output-to-material link: a producer in source_furnace_id, status
// "reinvested", or one of the reuse sources. Rebuilds never delete such a row.
inline constexpr std::string_view LINK_ROW_CONDITION =
    "source_furnace_id IS NOT NULL OR match_status = 'reinvested' OR match_source IN "
    "('manual_reinvest', 'furnace_output_reuse', 'raw_eco_output_reuse')";

// A stored integer column read the way an integer conversion reads it: an integer as it is, a real
// truncated, a decimal text; null gives `null_value` when one is given. Throws common::ValueError
// naming the column otherwise.
std::int64_t stored_integer(const db::StoredValue& value, std::string_view column,
                            std::optional<std::int64_t> null_value = std::nullopt);

// One link row of a furnace, with what its cost needs.
struct LinkRow {
  std::int64_t id = 0;
  std::int64_t slot_index = 0;
  StoredCostFields cost;
};

// A stored slot that is not a link row, as far as a rebuild needs it: the digest covers every
// column a rebuild writes or leaves at its default, updated_at aside.
struct StoredSlot {
  std::int64_t furnace_record_id = 0;
  std::int64_t slot_index = 0;  // INT64_MIN when not an integer: such a row is always replaced
  std::int64_t id = 0;
  std::uint64_t digest[2] = {0, 0};
  bool kept = false;
};

// How a rebuild changes one furnace's stored slots.
struct SlotRebuild {
  std::vector<std::int64_t> deleted;  // stored rows to delete, by id
  std::vector<bool> inserted;         // per planned slot: inserted (else kept as stored, or a link row holds its index)
  // The cost fields of the furnace's rows as they stand afterwards, in the order the cost reader
  // meets them.
  std::vector<SlotCostFields> costs;
};

// The digest of the row an insert of the slot makes, as a stored row's digest is read.
void slot_digest(const SlotColumns& slot, std::uint64_t (&out)[2]);

// The slot as the rebuild plan takes it.
PlannedRow planned_row(const SlotColumns& slot);

class SlotReader {
 public:
  // Reads nothing yet: each rebuild reads the stored slots of its own furnace, its link rows whole
  // (the run itself never makes or removes one) and the others as digests.
  explicit SlotReader(db::LedgerConnection& conn);
  // Reads the stored slots of `furnace_ids` in that order beside `conn` (db::beside), a bounded
  // stretch ahead of the rebuilds that take them in that order; a furnace it was not given is read
  // on `conn`. Only for a caller whose open transaction on `conn` holds the write lock (or a reader
  // beside one that does) and has written no slot yet: the readers see the slots as last committed.
  SlotReader(db::LedgerConnection& conn, std::vector<std::int64_t> furnace_ids);
  ~SlotReader();
  SlotReader(const SlotReader&) = delete;
  SlotReader& operator=(const SlotReader&) = delete;

  // How the furnace's stored slots become `assignments`: every row but its link rows is deleted,
  // and every planned slot is inserted unless a link row holds its slot_index. A stored row that
  // already holds exactly what would be inserted in its place is kept as it is (its id and
  // updated_at too), so a run over an unchanged ledger rewrites no slot and a slot id the user has
  // on screen stays valid across runs. Reads only.
  SlotRebuild plan_rebuild(std::int64_t rec_id, const std::vector<PlannedRow>& assignments);

 private:
  class Ahead;

  db::LedgerConnection& conn_;
  std::optional<db::PreparedStatement> select_;  // a furnace's stored slots, prepared on first use
  std::unique_ptr<Ahead> ahead_;
};

class SlotWriter {
 public:
  SlotWriter(db::LedgerConnection& conn, std::string now);

  // Queues the rebuild of the furnace's slots: the deletes of `deleted`, then the inserts of
  // `inserted`, in slot order.
  void _store_furnace_slots(std::int64_t rec_id, const std::vector<std::int64_t>& deleted,
                            std::vector<PlannedSlot>&& inserted);

  // Queues one record update (the statement and its parameters).
  void update_record(std::string sql, db::Params params);

  // Runs everything queued. Must be called before the run's result is reported.
  void flush();

 private:
  void flush_slot_writes();
  void insert_slots();
  void flush_updates();

  db::LedgerConnection& conn_;
  std::string now_;
  std::vector<db::Params> deletes_;   // furnace rows, by id
  struct QueuedSlot {
    std::int64_t rec_id;
    PlannedSlot slot;
  };
  std::vector<QueuedSlot> inserts_;
  std::optional<db::PreparedStatement> insert_;  // prepared on the first insert
  std::map<std::string, std::vector<db::Params>> updates_;  // by statement
};

}  // namespace sync_service::matching_detail
