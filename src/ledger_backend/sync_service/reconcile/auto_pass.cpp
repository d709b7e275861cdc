// The automatic reconcile pass: six passes over everything stored so far, in one write
// transaction, and one "match" log row.

#include <exception>
#include <memory>
#include <optional>

#include "ledger_backend/common/transaction.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/beside/beside.h"
#include "ledger_backend/sync_service/matching/matching.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "ledger_backend/sync_service/reuse/reuse.h"
#include "ledger_backend/sync_service/store/store.h"

namespace sync_service {

using common::Json;

namespace {

struct ReconcileCounts {
  std::int64_t excel_linked = 0;
  std::int64_t times_backfilled = 0;
  std::int64_t contract_costs = 0;
  MaterialMatchResult materials;
  std::int64_t sells_matched = 0;
  ReuseCounts reinvested;

  std::int64_t cost_filled() const { return contract_costs + materials.costs_filled + reinvested.costs_filled; }
};

ReconcilePrereadHooks& preread_hooks() {
  static ReconcilePrereadHooks hooks;
  return hooks;
}

MatchingAheadHooks& matching_ahead_hooks() {
  static MatchingAheadHooks hooks;
  return hooks;
}

// The passes in their fixed order; later passes see the writes of earlier ones. None commits.
ReconcileCounts run_passes(SyncContext& ctx, std::unique_ptr<MaterialSources> sources) {
  ReconcileCounts counts;
  // The matching is planned beside while the passes before it run: on a ledger they leave as it
  // was, most of the matching's work is then done outside the lock's critical path.
  std::unique_ptr<MatchingAhead> matching =
      matching_ahead_hooks().plan_ahead ? MatchingAhead::start(ctx.db(), sources, ctx.now()) : nullptr;
  // So is the sell matching. It reads records' output, sale and time columns, sell orders and the
  // slots' reuse markers: a plan made on the ledger as the transaction found it stands when the
  // first three passes changed no row and the matching wrote only its bookings, whose columns the
  // sell matching does not read, and no slot.
  db::beside::Ahead<SellPlan> sells;
  if (matching) {
    sells = db::beside::read(ctx.db(), [](db::LedgerConnection& reader) { return plan_sell_matching(reader); });
  }
  counts.excel_linked = _link_excel_records_to_eco(ctx);
  counts.times_backfilled = _backfill_occurred_at_from_eco(ctx);
  counts.contract_costs = _auto_fill_cost_from_contracts(ctx);
  // No pass before the matching writes the tables it reads beside the connection.
  std::optional<SellPlan> sells_planned;
  if (matching) {
    counts.materials = matching->run(ctx);
    if (matching_ahead_hooks().stood) matching_ahead_hooks().stood(matching->stood());
    if (sells.beside() && matching->stood() && !matching->wrote_slots()) {
      try {
        sells_planned = sells.get();
      } catch (const std::exception&) {
        // Decided again below on the connection, where a real fault shows again.
      }
    }
  } else {
    counts.materials = _auto_match_furnace_materials(ctx, std::move(sources), MatchingReads::Beside);
  }
  sells = {};
  if (matching_ahead_hooks().sells_stood) matching_ahead_hooks().sells_stood(sells_planned.has_value());
  if (sells_planned) {
    // The clock is read once there is a furnace to weigh, as the pass on the connection reads it.
    counts.sells_matched =
        sells_planned->weighed ? apply_sell_matching(ctx.db(), sells_planned->bindings, ctx.now()) : 0;
  } else {
    counts.sells_matched = _auto_match_sell_orders(ctx);
  }
  counts.reinvested = _auto_match_reinvested_outputs(ctx);
  return counts;
}

std::string summary(const ReconcileCounts& c) {
  std::vector<std::string> parts;
  if (c.times_backfilled != 0) parts.push_back("回填真实完成时间 " + std::to_string(c.times_backfilled));
  if (c.excel_linked != 0) parts.push_back("关联历史合炉 " + std::to_string(c.excel_linked));
  parts.push_back("材料1:1匹配 " + std::to_string(c.materials.materials_matched) + "/" +
                  std::to_string(c.materials.materials_total) + " 件（" + std::to_string(c.materials.furnaces_matched) +
                  " 炉）");
  parts.push_back("自动回填本金 " + std::to_string(c.cost_filled()) + " 条");
  parts.push_back("产物1:1关联卖单 " + std::to_string(c.sells_matched));
  const std::int64_t reinvested = c.reinvested.reinvested_count;
  if (reinvested != 0) parts.push_back("产物回炉复用 " + std::to_string(reinvested));
  std::string message;
  for (const std::string& part : parts) message += (message.empty() ? "" : "，") + part;
  return message;
}

Json result_map(const std::string& status, const ReconcileCounts& c, const std::string& message) {
  Json result = Json::object();
  result["status"] = status;
  result["excel_linked"] = c.excel_linked;
  result["times_backfilled"] = c.times_backfilled;
  result["cost_filled"] = c.cost_filled();
  result["materials_matched"] = c.materials.materials_matched;
  result["materials_total"] = c.materials.materials_total;
  result["furnaces_material_matched"] = c.materials.furnaces_matched;
  result["matched_auto_count"] = c.sells_matched;
  result["reinvested_count"] = c.reinvested.reinvested_count;
  result["message"] = message;
  return result;
}

}  // namespace

void _set_reconcile_preread_hooks_for_testing(ReconcilePrereadHooks hooks) { preread_hooks() = std::move(hooks); }

void _set_matching_ahead_hooks_for_testing(MatchingAheadHooks hooks) { matching_ahead_hooks() = std::move(hooks); }

Json _run_reconcile(SyncContext& ctx) {
  const std::string started = ctx.now();
  Json result;
  std::optional<ReconcileCounts> committed;
  try {
    db::LedgerConnection& conn = ctx.db();
    // The work the caller left open is committed before the pass and does not belong to it; reads
    // beside could not see it, and its commit would not move the data version that confirms them.
    if (conn.in_transaction()) conn.commit();
    db::beside::Confirm confirm(conn);
    std::unique_ptr<MaterialSources> sources = MaterialSources::read_beside(conn);
    sources->parts();  // read in full before the lock
    if (preread_hooks().after_preread) preread_hooks().after_preread();
    common::ImmediateTransaction<db::LedgerConnection> transaction(conn);
    // Another connection's commit in between changes the version; this connection wrote nothing.
    const bool unchanged = confirm.holds(conn);
    db::beside::Ahead<void> freeing;
    if (!unchanged) {
      // While the passes run; the read's heap is left with the threads that read it.
      freeing = db::beside::let_go(std::move(sources));
      // Read again beside the connection while the passes before the matching run.
      sources = MaterialSources::read_beside(conn);
    }
    if (preread_hooks().checked) preread_hooks().checked(unchanged);
    ReconcileCounts counts = run_passes(ctx, std::move(sources));
    transaction.commit();
    committed = std::move(counts);
    result = result_map("ok", *committed, summary(*committed));
  } catch (const std::exception& error) {
    // Committed work is never reported as rolled back: a failure after the commit keeps "ok" and
    // the counters and only adds its text to the message.
    result = committed ? result_map("ok", *committed, error.what()) : result_map("error", {}, error.what());
  }
  const std::int64_t matched = result["matched_auto_count"].get<std::int64_t>();
  _log_sync(ctx.db(), "match", started, result["status"].get<std::string>(),
            result["materials_matched"].get<std::int64_t>() + matched,
            result["cost_filled"].get<std::int64_t>() + matched, result["message"].get<std::string>(), ctx.now());
  return result;
}

}  // namespace sync_service
