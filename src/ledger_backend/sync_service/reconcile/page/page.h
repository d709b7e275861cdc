#pragma once
// The reconcile page, one file per part: the rows' JSON text (text.cpp), the open sell orders and
// their picks (open_orders.cpp), the unsold outputs with their reuse targets (pending_sale.cpp),
// the furnaces still without a cost (pending_cost.cpp), the audit (audit.cpp), and the page put
// together from them (assembly.cpp). This header is what the parts share; the page's own entry
// points are declared in reconcile.h. Everything here runs on one thread per call unless it says
// otherwise; the rules the page applies are in rules/.

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/read_beside.h"
#include "ledger_backend/db/record_rows.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "ledger_backend/sync_service/reconcile/reinvest_targets.h"
#include "ledger_backend/sync_service/rules/consumed.h"
#include "ledger_backend/sync_service/rules/cost.h"

namespace sync_service::page_detail {

// ---------------------------------------------------------------------------------------------
// Rows as JSON text (text.cpp)

// The canonical code of a platform value, else its own text trimmed.
std::string platform_text(const common::Json& platform);

// The members of one object being written: each key after the separator its place needs.
class Members {
 public:
  explicit Members(std::string& out) : out_(out) {}
  std::string& key(std::string_view name) {
    if (!first_) out_ += ", ";
    first_ = false;
    common::append_json_string(out_, name);
    out_ += ": ";
    return out_;
  }
  // The same with the key already written as text, "\"name\": ".
  std::string& written_key(std::string_view key) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += key;
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// The member key of each column of a statement that a row object keeps (the first of each name,
// as db::Row makes them) written as text once, "\"name\": ", and "" for a column it drops: every
// row repeats the keys.
using KeptColumns = std::vector<std::string>;
KeptColumns first_of_names(const db::RecordLayout& layout);

// The position of the first column named exactly `name`, as a row object's key finds it; -1 when
// there is none.
int exact_position(const db::RecordLayout& layout, std::string_view name);

// Writes every kept column of `row` as a member; the column at `replaced` gets `replacement`
// (a text) instead of its value.
void write_columns(Members& members, const db::RecordRow& row, const KeptColumns& kept, int replaced = -1,
                   std::string_view replacement = {});

// Moves what was written so far into the page once there is enough of it.
void flush_some(std::string& out, PageText& text);

// The row as the JSON object a row object of it dumps to: every kept column in order.
std::string row_text(const db::RecordRow& row, const KeptColumns& kept);

// The value of column `at` of `row`; null for a column the statement lacks.
inline const db::StoredValue& stored_at(const db::RecordRow& row, int at) {
  static const db::StoredValue null_value;
  return at < 0 ? null_value : row.at(static_cast<std::size_t>(at));
}

// ---------------------------------------------------------------------------------------------
// Reading beside the page's connection

// state of the ledger: every reader takes its snapshot before the page's connection takes its own,
// and all hold the same commit when that connection's data version inside its snapshot is the one
// it had before the first reader's (no commit came in between).
class Beside {
 public:
  // Before `conn` opens its snapshot. Nothing is read beside a connection inside a transaction of
  // its own: a reader would not see what that holds uncommitted.
  explicit Beside(db::LedgerConnection& conn)
      : usable_(!conn.in_transaction()), version_(usable_ ? conn.data_version() : 0) {}

  // db::read_beside, for a connection that may read beside.
  template <typename Work>
  auto start(const db::LedgerConnection& conn, Work work)
      -> std::future<std::invoke_result_t<Work, db::LedgerConnection&>> {
    if (!usable_) return {};
    return db::read_beside(conn, std::move(work));
  }

  // Inside `conn`'s snapshot: whether what the readers read holds for the page.
  bool holds(db::LedgerConnection& conn) {
    if (!checked_) {
      holds_ = usable_ && conn.data_version() == version_;
      checked_ = true;
    }
    return holds_;
  }

 private:
  bool usable_;
  std::int64_t version_;
  bool checked_ = false;
  bool holds_ = false;
};

// ---------------------------------------------------------------------------------------------
// The unsold outputs (pending_sale.cpp, open_orders.cpp)

// What makes a furnace one of the page's two lists, shared with the run's count of them. A
// pending-sale row of the query still waits for a sale unless its output was consumed as a
// material (ConsumedOutputs: its own link, or a slot marker naming it or its ECO furnace).
inline constexpr const char* PENDING_SALE_FROM =
    "FROM furnace_records WHERE sale_status = 'pending_sale' AND output_sold_f IS NULL";
inline const std::string PENDING_COST_FROM =
    "FROM furnace_records WHERE eco_furnace_id IS NOT NULL AND sale_status != 'in_progress' AND " +
    std::string(COST_MISSING_SQL);

// Whether the pending-sale row of record `id` (its integer id, 0 for none) still waits for a sale.
bool waits_for_sale(const db::StoredValue& reinvested_to, std::int64_t id, const db::StoredValue& eco_furnace_id,
                    const ConsumedOutputs& consumed);
// A pending-sale row's id as the page reads it: the stored integer, else 0.
std::int64_t pending_id(const db::StoredValue* id);

// The open sell orders, indexed and as text, in page order (open_orders.h).
struct OpenOrders;
// Reads the open sell orders in one walk, in page order: each one into the index and its text
// into the texts.
OpenOrders read_open_orders(db::LedgerConnection& conn, double rate);

// The slots that accept an output of the furnaces whose id lies in [from, to], each furnace's in
// slot order, the furnaces in id order.
using AcceptingSlots = std::vector<std::pair<std::int64_t, std::vector<reconcile_detail::TargetSlot>>>;
AcceptingSlots accepting_slots(db::LedgerConnection& conn, std::int64_t from, std::int64_t to);

// Where the reuse targets' slots are split in two halves of about as much work, or none for a
// ledger without furnaces.
std::optional<std::int64_t> reuse_slots_split(db::LedgerConnection& conn);

// Every record as a possible reuse target, with the slots that accept an output. Where `split` is
// valid and gives an id, the slots of the furnaces from that id on come from `upper` (read on
// another reader of the same snapshot) where that is valid.
reconcile_detail::ReinvestTargets reuse_targets(db::LedgerConnection& conn,
                                                std::future<std::optional<std::int64_t>>* split = nullptr,
                                                std::future<AcceptingSlots>* upper = nullptr);

struct PendingSellCounts {
  std::int64_t entries = 0;
  std::int64_t untraceable = 0;  // without output_wear and result_asset_id
  std::int64_t open_orders = 0;
};

// Writes the pending_sell list. The open orders are read once, into the index and as text (beside
// the page's connection when `orders_beside` holds them, while the page reads its furnaces); every
// furnace's orders are picked with the index, which is released before the reuse targets are made
// so that they take its memory instead of growing the heap. The list is then written in a second
// walk of the same furnaces.
PendingSellCounts write_pending_sell(db::LedgerConnection& conn, double rate, std::string& out, PageText& text,
                                     Beside& beside, std::future<OpenOrders>& orders_beside,
                                     std::future<reconcile_detail::ReinvestTargets>& targets_beside);

// ---------------------------------------------------------------------------------------------
// The furnaces without a cost (pending_cost.cpp)

// Writes the pending_cost list; returns its number of entries.
std::int64_t write_pending_cost(db::LedgerConnection& conn, std::string& out, PageText& text);

}  // namespace sync_service::page_detail
