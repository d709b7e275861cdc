// The reconcile page put together: its parts read in one snapshot (some on readers beside the
// page's connection), written in page order into one text, and the run's count of its two lists.
#include <array>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "ledger_backend/common/heap.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/record_rows.h"
#include "ledger_backend/db/settings.h"
#include "ledger_backend/sync_service/reconcile/link_undo.h"
#include "ledger_backend/sync_service/reconcile/page/audit.h"
#include "ledger_backend/sync_service/reconcile/page/open_orders.h"
#include "ledger_backend/sync_service/reconcile/page/page.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "ledger_backend/sync_service/reuse/reuse.h"

namespace sync_service {

using common::Json;
using namespace page_detail;
using reconcile_detail::int_or_zero;
using reconcile_detail::ReinvestTargets;

PageText write_reconcile_candidates(db::LedgerConnection& conn) {
  // The reuse targets, the open sell orders and the audit's slots are read beside the page's
  // connection, the targets' slots in two halves by furnace id.
  Beside beside(conn);
  // The audit's first reader finds where the targets' slots split and reads their upper half
  // before the audit's furnaces are known: one reader thread fewer.
  std::promise<std::optional<std::int64_t>> split_found;
  std::future<std::optional<std::int64_t>> split = split_found.get_future();
  std::promise<AcceptingSlots> upper_read;
  std::future<AcceptingSlots> upper = upper_read.get_future();
  // The open sell orders come first on the audit's second reader.
  std::promise<OpenOrders> orders_read;
  std::future<OpenOrders> orders = orders_read.get_future();
  AuditSlotsAhead audit_slots;
  const std::array<bool, 2> audit_beside = audit_slots.begin(
      beside, conn,
      [found = std::move(split_found), read = std::move(upper_read)](db::LedgerConnection& reader) mutable {
        std::optional<std::int64_t> at;
        try {
          at = reuse_slots_split(reader);
        } catch (...) {
          found.set_exception(std::current_exception());
          return;
        }
        found.set_value(at);
        if (!at) return;
        try {
          read.set_value(accepting_slots(reader, *at, std::numeric_limits<std::int64_t>::max()));
        } catch (...) {
          read.set_exception(std::current_exception());
        }
      },
      [read = std::move(orders_read)](db::LedgerConnection& reader) mutable {
        try {
          read.set_value(read_open_orders(reader, db::conversion_usd_cny_rate(reader)));
        } catch (...) {
          read.set_exception(std::current_exception());
        }
      });
  if (!audit_beside[0]) {
    split = {};
    upper = {};
  }
  if (!audit_beside[1]) orders = {};
  std::future<ReinvestTargets> targets = beside.start(
      conn, [&split, &upper](db::LedgerConnection& reader) { return reuse_targets(reader, &split, &upper); });
  // One snapshot for every read: the page shows one state of the ledger, and the rows walked twice
  // are the same rows.
  db::ReadSnapshot snapshot(conn);
  const double rate = db::conversion_usd_cny_rate(conn);

  PageText text;
  std::string out;
  out.reserve(std::size_t{1} << 17);
  // The audit's reads come first, while the open orders are still being read beside: its rows are
  // a small part of the page.
  const AuditReads audit_reads = read_audit(conn, beside, audit_slots);
  out += "{\"pending_sell\": ";
  const PendingSellCounts sell = write_pending_sell(conn, rate, out, text, beside, orders, targets);
  // The page is mapped memory of its own, so the heap the scores and the reuse targets took would
  // stay the process's while the rest of the page is written; it goes back to the system first.
  common::return_freed_heap();
  out += ", \"pending_cost\": ";
  const std::int64_t pending_cost = write_pending_cost(conn, out, text);
  out += ", \"reconcile_rows\": ";
  const AuditTotals audit = write_audit(conn, out, text, audit_reads, audit_slots);

  out += ", \"summary\": {\"usd_cny_rate\": ";
  common::append_json_float(out, rate);
  const auto number = [&](const char* key, std::int64_t value) {
    out += ", \"";
    out += key;
    out += "\": ";
    out += std::to_string(value);
  };
  number("furnace_count", audit.rows);
  number("materials_po_matched", audit.po);
  number("materials_self_slot", audit.self);
  number("materials_unmatched", audit.unmatched);
  number("materials_reinvested", audit.reinvested);
  number("outputs_matched", audit.out_matched);
  number("outputs_sell_matched", audit.out_sell);
  number("outputs_manual_settled", audit.out_manual);
  number("outputs_reinvested", audit.out_reinvested);
  number("outputs_unsold", audit.out_unsold);
  number("pending_sell_count", sell.entries);
  out += "}, \"counts\": {\"pending_sell\": " + std::to_string(sell.entries);
  number("pending_cost", pending_cost);
  number("action_needed", pending_cost + sell.untraceable);
  number("unmatched_sell_orders", sell.open_orders);
  out += "}}";
  text.append(out);
  return text;
}

Json get_reconcile_candidates(db::LedgerConnection& conn) {
  return common::parse_json(write_reconcile_candidates(conn).view());
}

ReconcileCandidateCount count_reconcile_candidates(db::LedgerConnection& conn) {
  db::ReadSnapshot snapshot(conn);
  const ConsumedOutputs consumed = _read_consumed_outputs(conn);
  ReconcileCandidateCount count;
  db::RecordCursor pending(conn,
                           std::string("SELECT id, reinvested_to_furnace_id, eco_furnace_id ") + PENDING_SALE_FROM);
  while (pending.next()) {
    const db::RecordRow row = pending.row();
    if (waits_for_sale(row.at(1), pending_id(&row.at(0)), row.at(2), consumed)) ++count.pending_sell;
  }
  if (const auto row = conn.query_one(std::string("SELECT COUNT(*) ") + PENDING_COST_FROM)) {
    count.pending_cost = int_or_zero((*row)[0]);
  }
  // The page fails on a stored link that is no integer; so does its count.
  check_audit_links(conn);
  return count;
}

}  // namespace sync_service
