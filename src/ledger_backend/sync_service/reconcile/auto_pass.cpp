// The automatic reconcile pass: six passes over everything stored so far, in one write
// transaction, and one "match" log row.

#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <vector>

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

// What one pass of the table is given and leaves: the context, the counts, the sources of the
// matching read ahead, and the plans made ahead beside the connection.
struct PassRun {
  SyncContext& ctx;
  ReconcileCounts counts;
  std::unique_ptr<MaterialSources> sources;
  std::unique_ptr<MatchingAhead> matching;
  db::beside::Ahead<SellPlan> sells;
};

// A pass of the table: its declaration and its one form. `plan_ahead` (where there is one) starts
// its plan beside the connection once the scope holds the lock and before any pass has written;
// false where it could not be started. `run` writes that plan where the runner finds it still
// holds (`ahead`), and otherwise plans on the connection and writes; it returns what it wrote
// where it knows that more finely than its declaration (nullopt: its declared writes, if it changed
// any row).
struct Pass {
  PassDeclaration declared;
  bool (*plan_ahead)(PassRun&);
  std::optional<Areas> (*run)(PassRun&, bool ahead);
};

// The passes in their fixed order; later passes see the writes of earlier ones. None commits.
const Pass kPasses[] = {
    {{"link_excel_records", Area::Records | Area::RecordIdentity | Area::RecordTime | Area::RawFurnaces,
      Area::RecordIdentity | Area::RecordTime | Area::RecordBooking},
     nullptr,
     [](PassRun& run, bool) -> std::optional<Areas> {
       run.counts.excel_linked = _link_excel_records_to_eco(run.ctx);
       return std::nullopt;
     }},
    {{"backfill_occurred_at", Area::Records | Area::RecordIdentity | Area::RecordTime | Area::RawFurnaces,
      Area::RecordTime | Area::Periods | Area::RecordBooking},
     nullptr,
     [](PassRun& run, bool) -> std::optional<Areas> {
       run.counts.times_backfilled = _backfill_occurred_at_from_eco(run.ctx);
       return std::nullopt;
     }},
    {{"fill_cost_from_contracts",
      Area::Records | Area::RecordIdentity | Area::RecordCost | Area::RecordOutput | Area::Contracts,
      Area::RecordCost | Area::RecordOutput | Area::RecordBooking},
     nullptr,
     [](PassRun& run, bool) -> std::optional<Areas> {
       run.counts.contract_costs = _auto_fill_cost_from_contracts(run.ctx);
       return std::nullopt;
     }},
    {{"match_furnace_materials",
      Area::Records | Area::RecordIdentity | Area::RecordTime | Area::RecordCost | Area::RecordBooking |
          Area::RecordOutput | Area::Slots | Area::Periods | Area::PurchaseOrders | Area::Batches |
          Area::RawFurnaces | Area::Contracts,
      Area::RecordCost | Area::RecordBooking | Area::Slots | Area::PurchaseOrders},
     [](PassRun& run) {
       run.matching = MatchingAhead::start(run.ctx.db(), run.sources, run.ctx.now());
       return run.matching != nullptr;
     },
     [](PassRun& run, bool ahead) -> std::optional<Areas> {
       if (!run.matching) {
         run.counts.materials = _auto_match_furnace_materials(run.ctx, std::move(run.sources), MatchingReads::Beside);
         return std::nullopt;
       }
       run.counts.materials = run.matching->run(run.ctx, ahead);
       const ReconcileProbe& probe = run.ctx.reconcile_probe;
       if (probe.plan_stood) probe.plan_stood("match_furnace_materials", run.matching->stood());
       // A plan made ahead knows whether it rewrote any slot; its record writes are bookings.
       if (run.matching->stood() && !run.matching->wrote_slots()) return Areas{Area::RecordCost | Area::RecordBooking};
       return std::nullopt;
     }},
    {{"match_sell_orders",
      Area::Records | Area::RecordIdentity | Area::RecordTime | Area::RecordOutput | Area::RecordSale | Area::Slots |
          Area::SellOrders,
      Area::RecordSale | Area::RecordBooking | Area::SellOrders},
     [](PassRun& run) {
       run.sells =
           db::beside::read(run.ctx.db(), [](db::LedgerConnection& reader) { return plan_sell_matching(reader); });
       return run.sells.beside();
     },
     [](PassRun& run, bool ahead) -> std::optional<Areas> {
       std::optional<SellPlan> plan;
       if (ahead) {
         try {
           plan = run.sells.get();
         } catch (const std::exception&) {
           // Decided again below on the connection, where a real fault shows again.
         }
       }
       run.sells = {};
       const ReconcileProbe& probe = run.ctx.reconcile_probe;
       if (probe.plan_stood && probe.plan_ahead) probe.plan_stood("match_sell_orders", plan.has_value());
       if (!plan) plan = plan_sell_matching(run.ctx.db());
       // The clock is read once there is a furnace to weigh, as the pass on the connection reads it.
       run.counts.sells_matched = plan->weighed ? apply_sell_matching(run.ctx.db(), plan->bindings, run.ctx.now()) : 0;
       return std::nullopt;
     }},
    {{"match_reinvested_outputs",
      Area::Records | Area::RecordIdentity | Area::RecordTime | Area::RecordCost | Area::RecordOutput |
          Area::RecordSale | Area::Slots | Area::RawFurnaces,
      Area::RecordCost | Area::RecordBooking | Area::RecordOutput | Area::RecordSale | Area::Slots},
     nullptr,
     [](PassRun& run, bool) -> std::optional<Areas> {
       run.counts.reinvested = _auto_match_reinvested_outputs(run.ctx);
       return std::nullopt;
     }},
};

// Runs the table: every plan that can be made ahead is started at once, then the passes run in
// order, each writing its plan made ahead only where no pass before it wrote what it reads.
ReconcileCounts run_passes(SyncContext& ctx, std::unique_ptr<MaterialSources> sources) {
  PassRun run{ctx, {}, std::move(sources), nullptr, {}};
  bool ahead[std::size(kPasses)] = {};
  if (ctx.reconcile_probe.plan_ahead) {
    for (std::size_t k = 0; k < std::size(kPasses); ++k) {
      if (kPasses[k].plan_ahead != nullptr) ahead[k] = kPasses[k].plan_ahead(run);
    }
  }
  Areas written = 0;
  for (std::size_t k = 0; k < std::size(kPasses); ++k) {
    const Pass& pass = kPasses[k];
    const std::int64_t changes_before = ctx.db().total_changes();
    const std::optional<Areas> wrote = pass.run(run, ahead[k] && plan_holds(pass.declared, written));
    written |= wrote ? *wrote : ctx.db().total_changes() != changes_before ? pass.declared.writes : Areas{0};
  }
  return run.counts;
}

}  // namespace

std::span<const PassDeclaration> reconcile_pass_table() {
  static const std::vector<PassDeclaration> declared = [] {
    std::vector<PassDeclaration> out;
    for (const Pass& pass : kPasses) out.push_back(pass.declared);
    return out;
  }();
  return declared;
}

namespace {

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
    if (ctx.reconcile_probe.after_preread) ctx.reconcile_probe.after_preread();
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
    if (ctx.reconcile_probe.preread_checked) ctx.reconcile_probe.preread_checked(unchanged);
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
