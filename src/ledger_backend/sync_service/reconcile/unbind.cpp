// Undoing one output-reuse link: the user's own undo, and the one a record clean-up runs.
#include <map>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/transaction.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/sync_service/reconcile/link_undo.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "ledger_backend/sync_service/reconcile/unbind_detail.h"
#include "ledger_backend/sync_service/store/helpers.h"
#include "ledger_backend/sync_service/matching/matching.h"
#include "ledger_backend/sync_service/rules/currency.h"
#include "ledger_backend/sync_service/rules/notes.h"
#include "ledger_backend/sync_service/rules/status.h"
#include "ledger_backend/sync_service/rules/wear.h"
#include "ledger_backend/sync_service/rules/slots.h"

namespace sync_service {

using common::Json;
using namespace reconcile_detail;

namespace reconcile_detail {

// Runs in the caller's transaction and never commits. The checks, the producer row and the slot
// list all come before the first write, so a missing producer or a missing link throws with
// nothing changed. The producer is then updated, its slots released and the consumers restored, in
// that order.
UnbindOutcome unbind_in_scope(const SyncContext& ctx, std::int64_t producer_id, bool remember_undo) {
  db::LedgerConnection& conn = ctx.db();
  const Json producer = _furnace_row_or_error(conn, producer_id);
  const Json& link = producer["reinvested_to_furnace_id"];
  if (common::is_null_or_empty_text(link)) {
    throw common::ValueError("产物 #" + std::to_string(producer_id) + " 未绑定回炉目标");
  }
  const std::int64_t target_id = _to_int_id(link);
  const std::string now = ctx.now();

  // Selected by producer alone, so slots in a consumer other than the linked one are undone too.
  // The list is read before release_link_slots because the later steps still need what the slots
  // held.
  const std::vector<LinkSlot> slots = read_link_slots(conn, "source_furnace_id = ?", {producer_id});

  std::vector<std::string> locks = _parse_locked(producer["user_locked_fields"]);
  // The user's undo is remembered as a lock, so the next automatic reuse does not make the same
  // link again; a manual binding of this producer lifts it.
  if (remember_undo && !has_lock(locks, "reinvested_to_furnace_id")) locks.push_back("reinvested_to_furnace_id");
  const std::string matched = trimmed(producer["matched_sell_order_id"]);
  const std::string note = _strip_note_tag(producer["note"], producer_tag(target_id));
  // Here the sale exists only through the link, as bind() in output reuse writes it: a transfer
  // value, "settled" and a reinvest marker. Undoing the link therefore also takes back the sale,
  // and the lock on output_sold_f goes with the value it protected.
  if (is_reinvest_settlement(matched)) {
    conn.execute(
        "UPDATE furnace_records SET output_sold_f = NULL, sale_status = 'pending_sale', matched_sell_order_id = NULL, "
        "reinvested_to_furnace_id = NULL, user_locked_fields = ?, note = ?, updated_at = ? WHERE id = ?",
        {_dump_locked(without_lock(locks, "output_sold_f")), note, now, producer_id});
  } else if (remember_undo) {
    // The output has no settlement made by the link, so its sale columns stay as they are and only
    // the link, the locks and the note are written.
    conn.execute(
        "UPDATE furnace_records SET reinvested_to_furnace_id = NULL, user_locked_fields = ?, note = ?, updated_at = ? "
        "WHERE id = ?",
        {_dump_locked(locks), note, now, producer_id});
  } else {
    conn.execute("UPDATE furnace_records SET reinvested_to_furnace_id = NULL, note = ?, updated_at = ? WHERE id = ?",
                 {note, now, producer_id});
  }

  // Each consumer gets back what its own slots had added; the consumer the link names gets its
  // note back even when no slot carried the link.
  release_link_slots(conn, slots, now);
  // One restore call for each consumer, however many slots it had. With target 30 and removed
  // slots in 30, 30 and 41, consumer 30 is restored with two slots and then 41 with one; with no
  // slots at all, 30 still gets a call with an empty list.
  std::map<std::int64_t, std::vector<LinkSlot>> by_consumer;
  by_consumer[target_id];
  for (const LinkSlot& slot : slots) by_consumer[slot.consumer_id].push_back(slot);
  for (const auto& [consumer_id, removed] : by_consumer) restore_consumer(conn, consumer_id, producer_id, removed, now);

  // The count covers the slots of all consumers, not just the target's.
  return {target_id, static_cast<std::int64_t>(slots.size())};
}

}  // namespace reconcile_detail

namespace {

Json row_or_null(db::LedgerConnection& conn, std::int64_t id) {
  const auto row = conn.query_one("SELECT * FROM furnace_records WHERE id = ?", {id});
  return row ? _row_to_dict(&*row) : Json(nullptr);
}

// Reads both records again after the undo, so the answer shows their new state; a target id that
// has no row gives null instead of an error.
Json unbind_answer(db::LedgerConnection& conn, std::int64_t producer_id, const UnbindOutcome& outcome) {
  Json result = Json::object();
  result["ok"] = true;
  result["source_furnace_id"] = producer_id;
  result["target_furnace_id"] = outcome.target_id;
  result["removed_slots"] = outcome.removed_slots;
  result["source"] = row_or_null(conn, producer_id);
  result["target"] = row_or_null(conn, outcome.target_id);
  return result;
}

}  // namespace

Json unbind_reinvest_output(const SyncContext& ctx, std::int64_t producer_id) {
  db::LedgerConnection& conn = ctx.db();
  UnbindOutcome outcome;
  {
    db::ImmediateTransaction scope(conn);
    outcome = unbind_in_scope(ctx, producer_id, /*remember_undo=*/true);
    scope.commit();
  }
  return unbind_answer(conn, producer_id, outcome);
}

// Leaves the commit to the owner of the scope, and adds no lock, so automatic reuse may link this
// producer again.
Json unbind_reinvest_output_in_scope(const SyncContext& ctx, db::ImmediateTransaction& scope,
                                     std::int64_t producer_id) {
  // The writes go through ctx.db(); with a scope of another connection they would fall outside the
  // transaction the caller means to commit or roll back.
  if (&scope.connection() != &ctx.db()) {
    throw common::TransactionScopeError("unbind_reinvest_output_in_scope with a scope of another connection");
  }
  const UnbindOutcome outcome = unbind_in_scope(ctx, producer_id, /*remember_undo=*/false);
  return unbind_answer(ctx.db(), producer_id, outcome);
}

}  // namespace sync_service
