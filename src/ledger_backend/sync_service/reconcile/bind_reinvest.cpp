// The manual output reuse binding: one furnace's output booked as a material of a later furnace.
#include <algorithm>
#include <cmath>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/money.h"
#include "ledger_backend/common/transaction.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/furnace_rows.h"
#include "ledger_backend/sync_service/reconcile/bind_reinvest_plan.h"
#include "ledger_backend/sync_service/reconcile/consumed.h"
#include "ledger_backend/sync_service/reconcile/link_undo.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "ledger_backend/sync_service/reuse/reuse.h"
#include "ledger_backend/sync_service/rules/names.h"
#include "ledger_backend/sync_service/store/constants.h"
#include "ledger_backend/sync_service/store/helpers.h"
#include "ledger_backend/sync_service/matching/matching.h"
#include "ledger_backend/sync_service/rules/currency.h"
#include "ledger_backend/sync_service/rules/notes.h"
#include "ledger_backend/sync_service/rules/status.h"
#include "ledger_backend/sync_service/rules/wear.h"
#include "ledger_backend/sync_service/rules/slots.h"

namespace sync_service {

using common::Json;
using db::FurnaceMaterialRow;
using db::FurnaceRecordRow;
using namespace reconcile_detail;

namespace {

// A status column as the bindings compare it: a stored text as it is, anything else "".
std::string status_text(const db::StoredValue& value) { return value.is_text() ? std::string(value.bytes) : std::string(); }

// Whether the slot already carries this producer's output.
bool feeds_from(const FurnaceMaterialRow& slot, std::int64_t source_id) {
  // Either trace is enough: the link to the producer, or the producer's marker in the purchase
  // order column. The slot check in plan_reinvest_binding is stricter and accepts the marker only.
  return int_or_zero(slot.source_furnace_id) == source_id ||
         trimmed(slot.purchase_order_id) == furnace_marker(source_id);
}

std::int64_t count_of(db::LedgerConnection& conn, std::string_view sql, const db::Params& params) {
  const auto row = conn.query_one(sql, params);
  return row ? int_or_zero((*row)[0]) : 0;
}

// Without a given value the producer's output_value_e is used, and it is not checked for being
// positive here. A given value is checked before it is rounded, so 0.004 passes and becomes 0.00.
// The caller must therefore test the result again.
double transfer_value_of(const Json& transfer_value, const FurnaceRecordRow& source) {
  if (transfer_value.is_null()) return common::round_to(_to_float(source.output_value_e, 0.0), 2);
  const std::optional<double> number = common::read_number(transfer_value, {.finite_only = true});
  if (!number || !(*number > 0)) throw common::ValueError("回炉转移估值必须为有限正数");
  return common::round_to(*number, 2);
}

}  // namespace

// A purchase order id of any kind occupies the slot, whatever its status says. Without one, only
// the three listed statuses do; any other text, or a status not stored as text, leaves the slot
// free.
bool _slot_is_occupied(const FurnaceMaterialRow& slot) {
  if (!trimmed(slot.purchase_order_id).empty()) return true;
  const std::string status = status_text(slot.match_status);
  return status == "matched" || status == "reinvested" || status == "self_slot";
}

// Slots are tried one at a time in the order read, and the first that passes any test wins. A name
// match on an earlier slot therefore beats a wear match on a later one.
std::optional<FurnaceMaterialRow> _pick_reinvest_slot(db::LedgerConnection& conn, std::int64_t target_id,
                                                      const FurnaceRecordRow& source) {
  const std::string source_asset = trimmed(source.result_asset_id);
  const Json source_wear = source.output_wear.to_json();
  const std::string source_name = trimmed(source.output_name_d);
  const std::string source_hash = db::text_if_set(source.output_hash_name);
  for (FurnaceMaterialRow& slot : db::read_furnace_slots(conn, target_id)) {
    // This test stands before the occupied check because a slot already bound to the producer
    // counts as occupied and would be skipped, which would keep a repeated binding from finding
    // it.
    if (int_or_zero(slot.source_furnace_id) == source.id) return std::move(slot);
    if (!_slot_accepts_reinvest(slot) || _slot_is_occupied(slot)) continue;
    const std::string slot_asset = trimmed(slot.slot_asset_id);
    // When both sides have an asset id, the ids alone decide: a mismatch rules the slot out even
    // if wear and name agree. Wear and name are consulted only when at least one id is missing.
    if (!source_asset.empty() && !slot_asset.empty()) {
      if (source_asset == slot_asset) return std::move(slot);
      continue;
    }
    if (_wear_equals(source_wear, slot.paint_wear.to_json(), REINVEST_WEAR_TOLERANCE)) return std::move(slot);
    const std::string slot_name = trimmed(slot.item_name);
    // A generic slot name does not tell which skin belongs there, and a producer without a name
    // has nothing to compare, so neither may lead to a match by text.
    if (_generic_material_name(slot_name) || source_name.empty()) continue;
    // A name or hash that does not count as set names no skin, as in _skins_match.
    if (skin_texts_match(slot_name, source_name, source_hash, db::text_if_set(slot.hash_name))) {
      return std::move(slot);
    }
  }
  // No match is not an error: plan_reinvest_binding then plans a new synthetic slot.
  return std::nullopt;
}

namespace reconcile_detail {

ReinvestBindingPlan plan_reinvest_binding(db::LedgerConnection& conn, std::int64_t source_id, std::int64_t target_id,
                                          const Json& transfer_value, const Json& slot_index,
                                          bool add_to_target_cost) {
  const FurnaceRecordRow source = _furnace_record_or_error(conn, source_id);
  const FurnaceRecordRow target = _furnace_record_or_error(conn, target_id);
  const std::string sid = std::to_string(source_id);
  const std::string tid = std::to_string(target_id);

  // The link runs from producer to consumer, so it closes a loop when the producer already lies
  // downstream of the consumer. With #2 feeding #5 and #5 feeding #7, binding #7 into #2 is
  // refused.
  const std::vector<std::int64_t> downstream = _reinvest_chain_from(conn, target_id);
  if (std::find(downstream.begin(), downstream.end(), source_id) != downstream.end()) {
    throw common::ValueError("产物回炉会形成循环：#" + sid + " 已在 #" + tid + " 的下游链路上");
  }
  const std::string existing_sell = trimmed(source.matched_sell_order_id);
  // An earlier binding writes its own marker into matched_sell_order_id. Such a marker is no real
  // sale and must pass, or the same pair could not be booked again with another value.
  if (!existing_sell.empty() && !is_reinvest_settlement(existing_sell)) {
    throw common::ValueError("产物 #" + sid + " 已关联真实卖单 " + existing_sell + "，不能作为回炉材料");
  }
  const db::StoredValue& bound_to = source.reinvested_to_furnace_id;
  const bool bound = !bound_to.is_null_or_empty_text();
  // A link to this same target is let through so the binding can be repeated; a link to another
  // furnace has to be undone first.
  if (bound && _to_int_id(bound_to) != target_id) {
    throw common::ValueError("产物 #" + sid + " 已回炉至 #" + std::to_string(_to_int_id(bound_to)) +
                             "，请先解绑再改绑");
  }
  refuse_if_consumed(conn, source, RefusedMarkers::RawEco);
  // Binding itself sets the status to 'settled', so the status speaks for a sale only while the
  // producer has no link.
  if (!bound && status_text(source.sale_status) == "settled") {
    throw common::ValueError("产物 #" + sid + " 已结算售出，不能直接绑定回炉");
  }
  const auto source_time = _furnace_sell_time(source);
  const auto target_time = _furnace_sell_time(target);
  // The order is judged only when both times are known, and equal times are accepted.
  if (source_time && target_time && *target_time < *source_time) {
    throw common::ValueError("目标炉开炉时间早于产物产出时间，无法逆向回炉");
  }
  ReinvestBindingPlan plan;
  plan.source_id = source_id;
  plan.target_id = target_id;
  plan.value = transfer_value_of(transfer_value, source);
  // This catches what transfer_value_of lets through: a stored estimate that is zero or negative,
  // and a given value that rounds down to 0.00.
  if (!(plan.value > 0)) throw common::ValueError("回炉估值必须大于 0");
  if (!common::money_in_range(plan.value)) throw common::ValueError("回炉转移估值" + common::money_out_of_range_text());

  std::optional<FurnaceMaterialRow> slot;
  // A slot the user names must exist, whereas a search that finds nothing goes on to a new slot.
  if (!slot_index.is_null()) {
    slot = db::read_furnace_slot(conn, target_id, _to_int_id(slot_index));
    if (!slot) {
      throw common::ValueError("目标炉 #" + tid + " 不存在材料槽位 #" + common::text_form(slot_index));
    }
  } else {
    slot = _pick_reinvest_slot(conn, target_id, source);
  }
  const bool same_slot = slot && feeds_from(*slot, source_id);
  // An occupied slot is accepted only when its purchase order is this producer's marker, which
  // makes the write a repeat of the same booking and not the loss of another.
  if (slot && _slot_is_occupied(*slot) && trimmed(slot->purchase_order_id) != furnace_marker(source_id)) {
    throw common::ValueError("目标材料槽已被占用，请先解绑后再关联");
  }

  // Synthetic slots are left out of the count. It decides below whether the cost can be recomputed
  // from slots or has to be moved by the value.
  const std::int64_t real_slot_rows = count_of(
      conn, "SELECT COUNT(*) AS c FROM furnace_materials WHERE furnace_record_id = ? AND COALESCE(reinvest_synthetic, 0) = 0",
      {target_id});
  // A binding that changes the cost locks cost_b itself, so the lock alone does not prove that a
  // user set the cost. A slot of another producer whose value was added shows such an earlier
  // binding: after #3 was booked into the target, #4 can still add its value.
  const bool prior_reinvest_cost_locked =
      count_of(conn,
               "SELECT COUNT(*) AS c FROM furnace_materials WHERE furnace_record_id = ? AND "
               "COALESCE(reinvest_cost_added, 0) = 1 AND COALESCE(source_furnace_id, 0) != ?",
               {target_id, source_id}) > 0;
  std::vector<std::string> target_locked = _parse_locked(target.user_locked_fields);
  const bool workbook_target = status_text(target.source) == "excel";
  const bool can_update_target_cost =
      add_to_target_cost && !workbook_target && (!has_lock(target_locked, "cost_b") || prior_reinvest_cost_locked);
  // Booking the same source again moves the cost by the difference of the two values, so that
  // a later undo takes out exactly what is in.
  const bool rebooking = same_slot && int_or_zero(slot->reinvest_cost_added) == 1 && !workbook_target;
  // The old value is zero unless it is really part of the cost, so that nothing is subtracted that
  // was not added before.
  const double old_slot_value = rebooking ? _to_float(slot->purchase_price_cny, 0.0) : 0.0;

  plan.ordered_at = db::text_form(source.occurred_at);
  if (!slot) {
    // The new slot takes the number after the highest one, leaving gaps alone: slots 1, 2 and 5
    // give 6, and a furnace without slots gives 1.
    plan.slot_number =
        count_of(conn, "SELECT COALESCE(MAX(slot_index), 0) AS m FROM furnace_materials WHERE furnace_record_id = ?",
                 {target_id}) +
        1;
    plan.slot_cost_added = can_update_target_cost;
    plan.output_name = db::text_form(source.output_name_d);
    plan.output_hash_name = db::text_form(source.output_hash_name);
    plan.output_wear = db::text_form(source.output_wear);
  } else {
    plan.existing_slot_id = slot->id;
    plan.slot_number = int_or_zero(slot->slot_index);
    // The flag stays set once the value is in the cost, even if this call did not ask for adding
    // it; clearing it would hide that amount from a later rebooking.
    plan.slot_cost_added = int_or_zero(slot->reinvest_cost_added) == 1 || can_update_target_cost;
  }

  std::vector<std::string> source_locked = _parse_locked(source.user_locked_fields);
  // Binding by hand lifts the lock a user's earlier undo left on the link.
  source_locked = without_lock(std::move(source_locked), "reinvested_to_furnace_id");
  // The lock is stored together with the transfer value that apply_reinvest_binding writes to
  // output_sold_f.
  if (!has_lock(source_locked, "output_sold_f")) source_locked.push_back("output_sold_f");
  plan.source_locked = _dump_locked(source_locked);
  if (!has_lock(source_locked, "note")) {
    plan.source_note = with_note_tag(db::text_if_set(source.note), producer_tag(target_id));
  }

  // A rebooking enters here even when add_to_target_cost is false, because the old value is
  // already in the cost and has to follow the new one.
  if (rebooking || can_update_target_cost) {
    if (real_slot_rows > 0) {
      plan.target_cost = ReinvestBindingPlan::TargetCost::FromSlots;
    } else {
      plan.target_cost = ReinvestBindingPlan::TargetCost::Moved;
      const double cost = _to_float(target.cost_b, 0.0);
      // With a cost of 100, an old value of 30 and a new one of 45, a rebooking gives 100 + 45 -
      // 30 = 115, while a first booking gives 145.
      plan.moved_cost = common::round_to(rebooking ? cost + plan.value - old_slot_value : cost + plan.value, 2);
    }
    // The lock may be added only after can_update_target_cost was worked out, as that test reads
    // the same list to find locks set before this binding.
    if (!has_lock(target_locked, "cost_b")) target_locked.push_back("cost_b");
    plan.target_locked = _dump_locked(target_locked);
  }
  if (!has_lock(target_locked, "note")) {
    std::string tagged = with_note_tag(db::text_if_set(target.note), consumer_tag(source_id));
    // The note is planned only when tagging changes it, so repeating a binding does not rewrite a
    // note that already carries the tag.
    if (tagged != db::text_form(target.note)) plan.target_note = std::move(tagged);
  }
  return plan;
}

// The slot is written first, then the producer, then the consumer's cost and note. The cost has to
// follow the slot because it may be recomputed from the slots.
std::int64_t apply_reinvest_binding(db::LedgerConnection& conn, const ReinvestBindingPlan& plan,
                                    const std::string& now) {
  const std::string marker = furnace_marker(plan.source_id);
  std::int64_t material_id = 0;
  if (!plan.existing_slot_id) {
    // The row is marked as synthetic, which keeps it out of the count of real slots when a later
    // binding is planned.
    conn.execute(
        "INSERT INTO furnace_materials (furnace_record_id, slot_index, eco_material_order_num, item_name, hash_name, "
        "paint_wear, eco_ref_price, source_furnace_id, purchase_order_id, purchase_platform, purchase_price_orig, "
        "purchase_currency, purchase_price_cny, purchase_ordered_at, match_source, match_status, reinvest_synthetic, "
        "reinvest_cost_added, updated_at) VALUES (?, ?, '', ?, ?, ?, ?, ?, ?, '炉产复用', ?, 'CNY', ?, ?, "
        "'manual_reinvest', 'reinvested', 1, ?, ?)",
        {plan.target_id, plan.slot_number, plan.output_name, plan.output_hash_name, plan.output_wear, plan.value,
         plan.source_id, marker, plan.value, plan.value, plan.ordered_at, plan.slot_cost_added ? 1 : 0, now});
    // The id must be read before any other insert on this connection, since it names the latest
    // inserted row.
    material_id = conn.last_insert_rowid();
  } else {
    material_id = *plan.existing_slot_id;
    // An existing slot keeps its item name, hash name, wear and synthetic flag; only the origin,
    // price and match columns change.
    conn.execute(
        "UPDATE furnace_materials SET source_furnace_id = ?, purchase_order_id = ?, purchase_platform = '炉产复用', "
        "purchase_price_orig = ?, purchase_currency = 'CNY', purchase_price_cny = ?, purchase_ordered_at = ?, "
        "match_source = 'manual_reinvest', match_status = 'reinvested', reinvest_cost_added = ?, updated_at = ? "
        "WHERE id = ?",
        {plan.source_id, marker, plan.value, plan.value, plan.ordered_at, plan.slot_cost_added ? 1 : 0, now,
         material_id});
  }

  // The values must be pushed in the order of the placeholders. The optional note therefore comes
  // after the fixed columns, and the producer's id last, for the WHERE clause.
  std::string sql =
      "UPDATE furnace_records SET output_sold_f = ?, sale_status = ?, reinvested_to_furnace_id = ?, "
      "matched_sell_order_id = ?, user_locked_fields = ?, updated_at = ?";
  db::Params params = {plan.value,         "settled", plan.target_id, reinvest_marker(plan.target_id),
                       plan.source_locked, now};
  if (plan.source_note) {
    sql += ", note = ?";
    params.push_back(*plan.source_note);
  }
  params.push_back(plan.source_id);
  conn.execute(sql + " WHERE id = ?", params);

  if (plan.target_cost != ReinvestBindingPlan::TargetCost::Kept) {
    const double new_cost = plan.target_cost == ReinvestBindingPlan::TargetCost::FromSlots
                                ? _recompute_furnace_cost(conn, plan.target_id)
                                : plan.moved_cost;
    // A cost recomputed from slots is known only now, after the slot and producer were written.
    // Throwing here relies on the caller leaving its transaction uncommitted, so those writes do
    // not remain.
    if (!common::money_in_range(new_cost)) throw common::ValueError("目标炉成本" + common::money_out_of_range_text());
    conn.execute("UPDATE furnace_records SET cost_b = ?, user_locked_fields = ?, updated_at = ? WHERE id = ?",
                 {new_cost, plan.target_locked, now, plan.target_id});
  }
  if (plan.target_note) {
    conn.execute("UPDATE furnace_records SET note = ?, updated_at = ? WHERE id = ?",
                 {*plan.target_note, now, plan.target_id});
  }
  return material_id;
}

}  // namespace reconcile_detail

Json bind_reinvest_output(const SyncContext& ctx, std::int64_t source_id, std::int64_t target_id,
                          const Json& transfer_value, const Json& slot_index, bool add_to_target_cost) {
  // This needs no stored data, so it is settled before the write lock is taken.
  if (source_id == target_id) throw common::ValueError("产物回炉不能绑定到同一个炉子");
  db::LedgerConnection& conn = ctx.db();

  Json outcome = Json::object();
  {
    // Planning and writing share one immediate transaction, so no other writer can fill the chosen
    // slot or link the producer in between.
    db::ImmediateTransaction scope(conn);
    const ReinvestBindingPlan plan =
        plan_reinvest_binding(conn, source_id, target_id, transfer_value, slot_index, add_to_target_cost);
    const std::int64_t material_id = apply_reinvest_binding(conn, plan, ctx.now());
    scope.commit();

    outcome["ok"] = true;
    outcome["source_furnace_id"] = source_id;
    outcome["target_furnace_id"] = target_id;
    outcome["transfer_value"] = plan.value;
    outcome["slot_index"] = plan.slot_number;
    outcome["material_id"] = material_id;
    outcome["add_to_target_cost"] = add_to_target_cost;
  }
  // Both furnaces are read again once the transaction has ended, so the answer shows the stored
  // rows; a furnace that is gone by then is reported as null.
  const auto reread = [&](std::int64_t id) {
    const auto row = conn.query_one("SELECT * FROM furnace_records WHERE id = ?", {id});
    return row ? _row_to_dict(&*row) : Json(nullptr);
  };
  outcome["source"] = reread(source_id);
  outcome["target"] = reread(target_id);
  return outcome;
}

}  // namespace sync_service
