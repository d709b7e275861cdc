#pragma once
// The reconcile page's audit: the recent synced or linked furnaces and every pending one, with
// their slots, their output state and the sell order bound to them. The slots are read a batch of
// furnaces at a time, on readers beside the page's connection where it can have them.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/beside/beside.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/record_rows.h"
#include "ledger_backend/sync_service/reconcile/link_undo.h"
#include "ledger_backend/sync_service/reconcile/page/page.h"
#include "ledger_backend/sync_service/rules/reconcile_page.h"

namespace sync_service::page_detail {

// One furnace of the audit, read typed: the columns its row shows, as text, and what its output
// state is decided by.
struct AuditFurnace {
  std::string occurred_at;  // text form, "" for null: the sort key with the id
  std::int64_t id = 0;
  std::string shown;  // "period_name": ..., "note": ...
  common::Json link;          // reinvested_to_furnace_id as stored
  std::string sale_status;
  bool sold_f_null = true;
};

// The slots of one audited furnace: their counts by counted status and their rows as text.
struct AuditSlots {
  std::array<std::int64_t, 4> counts{};  // by AUDIT_COUNTED_STATUSES
  std::int64_t total = 0;
  std::string text;
};

// The audited furnaces, newest first, and their ids.
struct AuditFurnaces {
  std::vector<AuditFurnace> rows;
  std::unordered_set<std::int64_t> ids;
};

// The slots of the audited furnaces, a batch of furnaces at a time in one statement: never all of
// them at once, nor one statement per furnace.
class AuditSlotBatches {
 public:
  static constexpr std::size_t BATCH = 512;

  // Reads the slots of the batch of furnaces `audit` (ids) that starts at `from`, in place of the
  // previous batch.
  void read(db::LedgerConnection& conn, const std::vector<std::int64_t>& audit, std::size_t from) {
    slots_.clear();
    std::string ids = "[";
    for (std::size_t k = from; k < std::min(audit.size(), from + BATCH); ++k) {
      if (k > from) ids += ',';
      ids += std::to_string(audit[k]);
    }
    ids += ']';
    db::RecordCursor cursor(conn,
                            "SELECT * FROM furnace_materials WHERE furnace_record_id IN (SELECT value FROM json_each(?)) "
                            "ORDER BY furnace_record_id ASC, slot_index ASC",
                            {ids});
    if (kept_.empty()) {
      kept_ = first_of_names(cursor.layout());
      owner_ = cursor.layout().find("furnace_record_id");
      status_ = cursor.layout().find("match_status");
    }
    while (cursor.next()) add(cursor.row());
  }

  // The slots of furnace `id` of the batch read last; none when it has none.
  const AuditSlots& of(std::int64_t id) const {
    static const AuditSlots no_slots;
    const auto found = slots_.find(id);
    return found == slots_.end() ? no_slots : found->second;
  }

 private:
  void add(const db::RecordRow& slot) {
    AuditSlots& group = slots_[reconcile_detail::int_or_zero(slot.at(static_cast<std::size_t>(owner_)).to_json())];
    const std::string status =
        status_ < 0 ? std::string() : common::text_form(slot.at(static_cast<std::size_t>(status_)).to_json());
    if (const int counted = audit_counted_status(status); counted >= 0) ++group.counts[counted];
    if (group.total > 0) group.text += ", ";
    group.text += '{';
    Members members(group.text);
    write_columns(members, slot, kept_);
    group.text += '}';
    ++group.total;
  }

  std::unordered_map<std::int64_t, AuditSlots> slots_;
  KeptColumns kept_;
  int owner_ = -1, status_ = -1;
};

// The audit's slot batches, 0, 1, ..., made beside the page's connection on two readers, each
// making every other batch, at most eight ahead of the rows the page writes. The readers take their
// snapshots when this is made, before the page's connection takes its own (db::beside's snapshot
// rule), and read nothing until the page gives them the audited furnaces: slots read earlier would
// be held beside the pending sales' memory. A reader that cannot be had makes its batches in
// take(), on the page's connection.
class AuditSlotsBeside {
 public:
  // `batches`: at least as many as the page takes (audit_batches_at_most).
  AuditSlotsBeside(db::LedgerConnection& conn, std::size_t batches);
  AuditSlotsBeside(const AuditSlotsBeside&) = delete;
  AuditSlotsBeside& operator=(const AuditSlotsBeside&) = delete;
  // Lets readers still waiting for the furnaces go, then stops and waits for them.
  ~AuditSlotsBeside();

  // The audited furnaces' ids in page order; the readers start. Once.
  void start(std::vector<std::int64_t> ids);
  std::size_t size() const { return stream_.size(); }
  // Batch `batch` (after the last one taken); rethrows what reading it threw.
  AuditSlotBatches take(std::size_t batch) { return stream_.take(batch); }

 private:
  // The ids, handed from the page's thread to the readers once known.
  struct Ids {
    std::mutex mutex;
    std::condition_variable given;
    std::optional<std::shared_ptr<const std::vector<std::int64_t>>> ids;  // null: nothing to read
    void give(std::shared_ptr<const std::vector<std::int64_t>> value);
    std::shared_ptr<const std::vector<std::int64_t>> wait();
  };
  std::shared_ptr<Ids> ids_ = std::make_shared<Ids>();
  db::beside::Stream<AuditSlotBatches> stream_;  // last: its readers use the ids
};

// At most how many slot batches the audit of `conn`'s ledger has, read as it stands.
std::size_t audit_batches_at_most(db::LedgerConnection& conn);

// What the audit reads on the page's connection.
struct AuditReads {
  AuditFurnaces furnaces;
  std::vector<std::int64_t> ids;  // of the furnaces, in their order
  std::unordered_map<std::int64_t, std::string> bound_orders;
};

// Reads the audit's furnaces and their bound orders.
AuditReads read_audit(db::LedgerConnection& conn);

// Raises what writing the audit raises for its rows' stored links, in the same order, without
// reading anything else of them: common::ValueError "ID 必须是整数：..." for the first audited
// furnace whose reinvested_to_furnace_id is set and no integer. Inside the caller's snapshot.
void check_audit_links(db::LedgerConnection& conn);

// Writes the reconcile_rows list and returns its totals; the slots come from `slots_beside` when
// it is given (it must hold for the page's snapshot), else from `conn`.
AuditTotals write_audit(db::LedgerConnection& conn, std::string& out, PageText& text, const AuditReads& reads,
                        AuditSlotsBeside* slots_beside);

}  // namespace sync_service::page_detail
