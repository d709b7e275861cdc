#pragma once
// The reconcile page, one file per part: the rows' JSON text (text.cpp), the open sell orders and
// their picks (open_orders.cpp), the unsold outputs with their reuse targets (pending_sale.cpp),
// the furnaces still without a cost (pending_cost.cpp), the audit (audit.cpp), and the page put
// together from them (assembly.cpp). This header is what the parts share; the page's own entry
// points are declared in reconcile.h. Everything here runs on one thread per call unless it says
// otherwise; the rules the page applies are in rules/.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/beside/beside.h"
#include "ledger_backend/db/connection.h"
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

// Writes every kept column of `row` as a member; the column at `replaced` gets `replacement`
// (a text) instead of its value.
void write_columns(Members& members, const db::RecordRow& row, const KeptColumns& kept, int replaced = -1,
                   std::string_view replacement = {});

// Moves what was written so far into the page once there is enough of it.
void flush_some(std::string& out, PageText& text);

// The row as the JSON object a row object of it dumps to: every kept column in order.
std::string row_text(const db::RecordRow& row, const KeptColumns& kept);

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

// Every record as a possible reuse target, with the slots that accept an output.
reconcile_detail::ReinvestTargets reuse_targets(db::LedgerConnection& conn);

// The records in the reuse targets' order, each with the accepting slots attached so far
// (pending_sale.cpp).
struct TargetRecords;
// The accepting slots of a stretch of furnaces, furnace by furnace in id order.
struct AcceptingSlots;

// reuse_targets read in two parts, each on a reader beside the page's connection, since the
// accepting slots are the page's largest read: the records with the slots of the lower furnaces,
// and the slots of the upper ones (the furnace where the open slots' middle lies and those after
// it). Started before the page's snapshot (the snapshot rule); targets() puts them together on the
// page's thread once the page has confirmed that no commit came in between.
class ReuseTargetsBeside {
 public:
  explicit ReuseTargetsBeside(db::LedgerConnection& conn);
  ~ReuseTargetsBeside();
  ReuseTargetsBeside(const ReuseTargetsBeside&) = delete;
  ReuseTargetsBeside& operator=(const ReuseTargetsBeside&) = delete;
  reconcile_detail::ReinvestTargets targets();

 private:
  db::beside::Ahead<std::shared_ptr<TargetRecords>> lower_;
  db::beside::Ahead<std::shared_ptr<AcceptingSlots>> upper_;
};

struct PendingSellCounts {
  std::int64_t entries = 0;
  std::int64_t untraceable = 0;  // without output_wear and result_asset_id
  std::int64_t open_orders = 0;
};

// Writes the pending_sell list. The open orders are read once, into the index and as text (beside
// the page's connection when `orders_beside` is given, while the page reads its furnaces); every
// furnace's orders are picked with the index, which is released before the reuse targets are made
// or taken (from `targets_beside` when given) so that they take its memory instead of growing the
// heap. The list is then written in a second walk of the same furnaces. The reuse targets are let
// go of beside the page, `letting_go` waiting for that.
PendingSellCounts write_pending_sell(db::LedgerConnection& conn, double rate, std::string& out, PageText& text,
                                     db::beside::Ahead<OpenOrders>* orders_beside,
                                     ReuseTargetsBeside* targets_beside,
                                     db::beside::Ahead<void>& letting_go);

// ---------------------------------------------------------------------------------------------
// The furnaces without a cost (pending_cost.cpp)

// Writes the pending_cost list; returns its number of entries.
std::int64_t write_pending_cost(db::LedgerConnection& conn, std::string& out, PageText& text);

}  // namespace sync_service::page_detail
