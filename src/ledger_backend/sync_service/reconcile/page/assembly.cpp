// The reconcile page put together: its parts read in one snapshot (some on readers beside the
// page's connection), written in page order into one text, and the run's count of its two lists.
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/beside/beside.h"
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
  // The open sell orders, the reuse targets and the audit's slots are read beside the page's
  // connection, each on a reader whose snapshot is taken before the page's own; they stand for the
  // page when no commit came in between. Nothing is read beside a connection inside a transaction
  // of its own: its readers would not see what it holds uncommitted.
  db::beside::Confirm confirm(conn);
  std::optional<db::beside::Ahead<OpenOrders>> orders;
  std::optional<ReuseTargetsBeside> targets;
  std::optional<AuditSlotsBeside> audit_slots;
  if (confirm.usable()) {
    orders.emplace(db::beside::read(conn, [](db::LedgerConnection& reader) {
      return read_open_orders(reader, db::conversion_usd_cny_rate(reader));
    }));
    targets.emplace(conn);
    audit_slots.emplace(conn, audit_batches_at_most(conn));
  }
  // One snapshot for every read: the page shows one state of the ledger, and the rows walked twice
  // are the same rows.
  db::ReadSnapshot snapshot(conn);
  const double rate = db::conversion_usd_cny_rate(conn);
  const bool beside = confirm.holds(conn);

  PageText text;
  std::string out;
  out.reserve(std::size_t{1} << 17);
  // The audit's reads come first, while the open orders are still being read beside: its rows are
  // a small part of the page.
  const AuditReads audit_reads = read_audit(conn);
  out += "{\"pending_sell\": ";
  // The page is mapped memory of its own, so the heap the scores and the reuse targets took would
  // stay the process's while the rest of the page is written: it goes back to the system, beside.
  db::beside::Ahead<void> letting_go;
  const PendingSellCounts sell = write_pending_sell(conn, rate, out, text, beside ? &*orders : nullptr,
                                                    beside ? &*targets : nullptr, letting_go);
  out += ", \"pending_cost\": ";
  const std::int64_t pending_cost = write_pending_cost(conn, out, text);
  out += ", \"reconcile_rows\": ";
  const AuditTotals audit = write_audit(conn, out, text, audit_reads, beside ? &*audit_slots : nullptr);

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
