#pragma once
// Manual reconciliation: what the automatic passes left open, settled by hand. The reconcile
// page's scored candidates; binding a sell order, purchase orders or a reused output to a record;
// undoing an output-reuse link; and deleting a record together with every reference to it.
//
// Bindings and the user's unbinding are each one BEGIN IMMEDIATE transaction of their own
// (common::ImmediateTransaction): a transaction the connection had open is committed first, and
// any failure inside rolls the whole operation back and propagates unchanged. The record clean-up
// runs inside the caller's scope and never begins, commits or rolls back. Refusals are
// common::ValueError with the user's Chinese message; database errors pass through. One thread at
// a time per connection, like the connection.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/common/mapped_text.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/furnace_rows.h"
#include "ledger_backend/db/settings.h"
#include "ledger_backend/sync_service/context.h"

namespace db {
class LedgerConnection;
}

namespace sync_service {

// ---------------------------------------------------------------------------------------------
// The automatic pass

// The six automatic passes in one BEGIN IMMEDIATE scope (an open transaction is committed first)
// and one "match" log row. Never raises for a pass: their writes are rolled back and the result
// is {status: "error", every counter 0, message: the error's text}. Returns the
// ReconcileRunResult.
//
// What the material matching reads from tables no pass before it writes is read before the scope
// opens, so that the write lock is not held for it; once the lock is taken, the ledger's data
// version tells whether another connection committed in between, and if one did the pass reads
// those tables again under the lock. Either way the result is that of a run read under the lock.
common::Json _run_reconcile(SyncContext& ctx);

// What a pass of the automatic reconcile reads and writes: a set of the ledger's tables and groups of
// furnace_records' columns. A pass's plan made ahead still holds when no pass before it wrote any
// area it reads; a declaration may name more than the pass touches, never less.
using Areas = std::uint32_t;
namespace Area {
inline constexpr Areas Records = 1u << 0;          // which records exist: id, source, created_at, user_locked_fields
inline constexpr Areas RecordIdentity = 1u << 1;   // eco_furnace_id, eco_formula_id, result_asset_id, output_wear, output_hash_name
inline constexpr Areas RecordTime = 1u << 2;       // occurred_at, period_id
inline constexpr Areas RecordCost = 1u << 3;       // cost_b, contract_record_id
inline constexpr Areas RecordBooking = 1u << 4;    // value_c, mode, self_ratio, note, updated_at
inline constexpr Areas RecordOutput = 1u << 5;     // output_name_d, output_value_e, the recipe, reinvested_to_furnace_id
inline constexpr Areas RecordSale = 1u << 6;       // sale_status, output_sold_f, matched_sell_order_id
inline constexpr Areas Slots = 1u << 7;            // furnace_materials, the link markers among them
inline constexpr Areas Periods = 1u << 8;          // periods
inline constexpr Areas PurchaseOrders = 1u << 9;   // raw_purchase_orders, purchase_order_claims
inline constexpr Areas Batches = 1u << 10;         // the ECO material batches
inline constexpr Areas RawFurnaces = 1u << 11;     // raw_eco_furnaces
inline constexpr Areas Contracts = 1u << 12;       // the contract records and snapshots
inline constexpr Areas SellOrders = 1u << 13;      // raw_sell_orders
}  // namespace Area

// One pass of the table as it declares itself.
struct PassDeclaration {
  std::string_view name;
  Areas reads = 0;
  Areas writes = 0;
};

// The passes of _run_reconcile, in their order.
std::span<const PassDeclaration> reconcile_pass_table();

// Whether a plan `pass` made ahead, before any pass wrote, still holds once the passes before it
// have written `written`.
constexpr bool plan_holds(const PassDeclaration& pass, Areas written) { return (pass.reads & written) == 0; }

// ---------------------------------------------------------------------------------------------
// Candidates

// The page's text: one memory mapping of its own (common::MappedText), so that growing it remaps
// instead of copying and its memory goes back to the system with it. Move-only; read-only once
// written, so threads may share a const one.
using PageText = common::MappedText;

// The reconcile page {pending_sell, pending_cost, reconcile_rows, summary, counts} as the JSON
// text common::dump_json writes for it (non-finite numbers as null), written from typed rows as
// it is made. Reads only, all in one read snapshot (a transaction the connection has open is
// joined instead); writes nothing. Outputs already consumed as a material
// (reinvested_to_furnace_id set, or named by a slot marker: ConsumedOutputs) are not pending a
// sale. Database errors, and a stored link that is no integer, pass through.
PageText write_reconcile_candidates(db::LedgerConnection& conn);

// The same page read back as JSON values (a non-finite number reads as null, a blob as the list
// of its bytes), for callers that look into it.
common::Json get_reconcile_candidates(db::LedgerConnection& conn);

// How many entries the page's pending_sell and pending_cost lists hold, counted without building
// the page: the same queries and the same tests as the page's, read in one snapshot. Reads only.
// Fails where the page fails on what is stored: common::ValueError "ID 必须是整数：..." for an
// audited furnace whose reinvested_to_furnace_id is no integer.
struct ReconcileCandidateCount {
  std::int64_t pending_sell = 0;
  std::int64_t pending_cost = 0;
};
ReconcileCandidateCount count_reconcile_candidates(db::LedgerConnection& conn);

// How likely `order` (a raw_sell_orders row) is the sale of `furnace`'s output: the score rounded
// to 3 decimals and one reason per rule that fired; (0.0, []) without identity, wear or name
// evidence. `fx` converts USD prices. Pure.
std::pair<double, std::vector<std::string>> _score_sell_candidate(const common::Json& furnace,
                                                                  const common::Json& order, double fx = db::USD_CNY_FALLBACK_RATE);

// The later furnaces that may have consumed `source`'s output, best first, at most five:
// {target_furnace_id, recipe_name, period_name, occurred_at, slot_index, slot_item_name,
// confidence, match_reasons}. `furnaces` is every record ordered by (occurred_at, id);
// `mats_by_rec` maps a furnace id (as decimal text) to its slot rows of _MATERIAL_SLOT_SELECT in
// slot order. Pure.
common::Json _score_reinvest_targets(const common::Json& source, const common::Json& furnaces,
                                     const common::Json& mats_by_rec);

// ---------------------------------------------------------------------------------------------
// Bindings (each its own transaction)

// Books sell order `sell_order_id` (optionally only on `platform`, a code or alias) as the sale of
// record `furnace_id`: output_sold_f in CNY (net price unless `use_net_price` is false or it has
// none), sale_status "settled", "output_sold_f" locked; another order bound to the record is
// released. Returns {ok, furnace_id, sell_order_id, platform, output_sold_f, price_basis,
// locked_fields, record}.
common::Json bind_sell_order(const SyncContext& ctx, std::int64_t furnace_id, const std::string& sell_order_id,
                             bool use_net_price = true, const common::Json& platform = nullptr);

// Makes the chosen purchase orders (bare ids or {order_id|orderId, platform|platformCode|
// platformName}) the cost of record `furnace_id`: cost_b = their CNY sum, "cost_b" locked, and the
// record's claims replaced by exactly these orders. Returns {ok, furnace_id, cost_b,
// applied_count, purchase_order_ids, purchase_order_refs, locked_fields, record}.
common::Json bind_purchase_orders(const SyncContext& ctx, std::int64_t furnace_id,
                                  const common::Json& purchase_order_ids);

// Books the output of `source_furnace_id` as a material of `target_furnace_id` at the transfer
// value (the source's output_value_e when null), in the slot `slot_index` or the one that fits,
// a new synthetic slot when none does; the target's cost takes the value only when
// `add_to_target_cost` and the target allows it. Returns {ok, source_furnace_id,
// target_furnace_id, transfer_value, slot_index, material_id, add_to_target_cost, source, target}.
common::Json bind_reinvest_output(const SyncContext& ctx, std::int64_t source_furnace_id,
                                  std::int64_t target_furnace_id, const common::Json& transfer_value = nullptr,
                                  const common::Json& slot_index = nullptr, bool add_to_target_cost = false);

// Undoes the output-reuse link of producer `source_furnace_id`: its link slots are deleted
// (synthetic) or freed, a producer the link had settled is pending a sale again, and the consumer
// gets its cost and note back. This is the user's own undo: its own write scope, and the producer
// keeps "reinvested_to_furnace_id" locked, so the automatic reuse does not make the same link
// again. Returns {ok, source_furnace_id, target_furnace_id, removed_slots, source, target}.
common::Json unbind_reinvest_output(const SyncContext& ctx, std::int64_t source_furnace_id);

// The same undo inside the caller's open write scope on ctx.db() (a scope of another connection
// raises common::TransactionScopeError): the scope commits or discards it, and the producer gets
// no lock. Returns what unbind_reinvest_output returns.
common::Json unbind_reinvest_output_in_scope(const SyncContext& ctx, db::ImmediateTransaction& scope,
                                             std::int64_t source_furnace_id);

// ---------------------------------------------------------------------------------------------
// Record deletion (inside the caller's scope)

// Clears every reference to record `record_id` without deleting it: the links of its producers
// and its own link are undone, its own slots and claims deleted, slots of other furnaces that
// still name it deleted (synthetic) or freed with their consumer's cost and note restored, and
// sell orders bound to it released. Never begins or commits.
void _clear_record_references(const SyncContext& ctx, std::int64_t record_id);

// Deletes record `record_id` with everything that points at it, inside the caller's scope. False,
// with nothing changed, when there is no such record.
bool delete_record_cascade(const SyncContext& ctx, std::int64_t record_id);

// ---------------------------------------------------------------------------------------------
// Helpers the bindings share

// The furnace_records row of `furnace_id` as a map; common::ValueError "炉子记录不存在：id={id}".
common::Json _furnace_row_or_error(db::LedgerConnection& conn, std::int64_t furnace_id);
// The same row typed, with the same refusal.
db::FurnaceRecordRow _furnace_record_or_error(db::LedgerConnection& conn, std::int64_t furnace_id);
// The furnace itself, the furnace its output went into, and so on; ends at a missing record, an
// empty link or a repeated id.
std::vector<std::int64_t> _reinvest_chain_from(db::LedgerConnection& conn, std::int64_t furnace_id);
// Whether a slot already carries a purchase order, a link or a bound cost.
bool _slot_is_occupied(const db::FurnaceMaterialRow& slot);
// The target slot the source's output fits physically (asset id, then wear, then skin name), the
// slot the source already feeds first; none when none.
std::optional<db::FurnaceMaterialRow> _pick_reinvest_slot(db::LedgerConnection& conn, std::int64_t target_id,
                                                          const db::FurnaceRecordRow& source);

// One selected purchase order: its id and canonical (or stored, upper-cased) platform.
struct OrderKey {
  std::string order_id;
  std::string platform;
  bool operator==(const OrderKey&) const = default;
};
// The distinct keys of the selection, in first-seen order. Only the purchase-order table is
// searched. Throws common::ValueError for an unknown platform, an empty id or a bare id stored on
// several platforms.
std::vector<OrderKey> _resolve_platform_order_keys(db::LedgerConnection& conn, const common::Json& order_ids);

// The whole number a request gave as an id (an integer, an integral float or a decimal text);
// common::ValueError otherwise.
std::int64_t _to_int_id(const common::Json& value);
// The same of a stored value.
std::int64_t _to_int_id(const db::StoredValue& value);

}  // namespace sync_service
