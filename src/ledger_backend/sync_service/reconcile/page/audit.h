#pragma once
// The reconcile page's audit: the recent synced or linked furnaces and every pending one, with
// their slots, their output state and the sell order bound to them. The slots are read a batch of
// furnaces at a time, on readers beside the page's connection where it can have them.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/common/values.h"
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
      owner_ = exact_position(cursor.layout(), "furnace_record_id");
      status_ = exact_position(cursor.layout(), "match_status");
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

// The audit's slot batches read on two readers beside the page's connection (Beside), each taking
// every other batch, a few batches ahead of the rows the page writes.
class AuditSlotsAhead {
 public:
  AuditSlotsAhead() = default;
  AuditSlotsAhead(const AuditSlotsAhead&) = delete;
  AuditSlotsAhead& operator=(const AuditSlotsAhead&) = delete;
  ~AuditSlotsAhead() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::future<void>& reading : reading_) {
      if (reading.valid()) reading.wait();
    }
  }

  // Before the page's connection opens its snapshot: starts the two readers, which run `first` and
  // `second` on their snapshots, then wait for the furnaces (the reads before are the page's own:
  // no thread of the page waits idle). Whether each started; one alone reads every batch.
  template <typename First, typename Second>
  std::array<bool, 2> begin(Beside& beside, const db::LedgerConnection& conn, First first, Second second) {
    reading_[0] = beside.start(conn, [this, first = std::move(first)](db::LedgerConnection& reader) mutable {
      first(reader);
      run(reader, 0);
    });
    reading_[1] = beside.start(conn, [this, second = std::move(second)](db::LedgerConnection& reader) mutable {
      second(reader);
      run(reader, 1);
    });
    // Before read(): no reader looks at it until the furnaces are given.
    std::lock_guard<std::mutex> lock(mutex_);
    stride_ = reading_[0].valid() && reading_[1].valid() ? 2 : 1;
    return {reading_[0].valid(), reading_[1].valid()};
  }

  // Inside the page's snapshot: whether the batches can come from here. Then `ids` are the
  // audited furnaces in the page's order, and next() gives their batches in turn.
  bool usable(Beside& beside, db::LedgerConnection& conn) {
    return (reading_[0].valid() || reading_[1].valid()) && beside.holds(conn);
  }
  void read(std::vector<std::int64_t> ids) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ids_ = std::move(ids);
    }
    changed_.notify_all();
  }
  // Rethrows what a reader threw.
  AuditSlotBatches next() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return ready_.count(taken_) != 0 || error_; });
    const auto found = ready_.find(taken_);
    if (found == ready_.end()) std::rethrow_exception(error_);
    AuditSlotBatches batch = std::move(found->second);
    ready_.erase(found);
    ++taken_;
    lock.unlock();
    changed_.notify_all();
    return batch;
  }

 private:
  // Batches read ahead at most, by both readers: a few megabytes of slot text.
  static constexpr std::size_t kAhead = 8;

  // Reads batches `which`, `which` + 2, ... of the furnaces, or every batch when it reads alone.
  void run(db::LedgerConnection& reader, std::size_t which) {
    try {
      std::size_t stride = 1;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || ids_.has_value(); });
        if (stop_) return;
        stride = stride_;
      }
      const std::size_t first = stride == 2 ? which : 0;
      // Set once, before this reads it, and never changed after.
      const std::vector<std::int64_t>& ids = *ids_;
      for (std::size_t batch_at = first; batch_at * AuditSlotBatches::BATCH < ids.size(); batch_at += stride) {
        {
          std::unique_lock<std::mutex> lock(mutex_);
          changed_.wait(lock, [&] { return stop_ || batch_at < taken_ + kAhead; });
          if (stop_) return;
        }
        AuditSlotBatches batch;
        batch.read(reader, ids, batch_at * AuditSlotBatches::BATCH);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ready_.emplace(batch_at, std::move(batch));
        }
        changed_.notify_all();
      }
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = std::current_exception();
      }
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::vector<std::int64_t>> ids_;
  std::size_t stride_ = 1;
  std::map<std::size_t, AuditSlotBatches> ready_;  // by batch number
  std::size_t taken_ = 0;                          // batches next() gave
  std::exception_ptr error_;
  bool stop_ = false;
  std::array<std::future<void>, 2> reading_;  // last: the readers use everything above
};

// What the audit reads on the page's connection, and whether its slots come from the reader ahead.
struct AuditReads {
  AuditFurnaces furnaces;
  std::vector<std::int64_t> ids;  // of the furnaces, in their order
  std::unordered_map<std::int64_t, std::string> bound_orders;
  bool read_ahead = false;
};

// Reads the audit's furnaces and their bound orders, and whether the reader ahead may read their
// slots.
AuditReads read_audit(db::LedgerConnection& conn, Beside& beside, AuditSlotsAhead& ahead);

// Raises what writing the audit raises for its rows' stored links, in the same order, without
// reading anything else of them: common::ValueError "ID 必须是整数：..." for the first audited
// furnace whose reinvested_to_furnace_id is set and no integer. Inside the caller's snapshot.
void check_audit_links(db::LedgerConnection& conn);

// Writes the reconcile_rows list and returns its totals.
AuditTotals write_audit(db::LedgerConnection& conn, std::string& out, PageText& text, const AuditReads& reads,
                        AuditSlotsAhead& ahead);

}  // namespace sync_service::page_detail
