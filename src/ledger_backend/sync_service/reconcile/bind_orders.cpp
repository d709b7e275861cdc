// Manual binding of purchase orders as a record's cost.
#include <vector>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/money.h"
#include "ledger_backend/common/transaction.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/settings.h"
#include "ledger_backend/sync_service/reconcile/bind_orders_plan.h"
#include "ledger_backend/sync_service/reconcile/bind_shared.h"
#include "ledger_backend/sync_service/reconcile/link_undo.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "ledger_backend/sync_service/rules/currency.h"
#include "ledger_backend/sync_service/rules/notes.h"
#include "ledger_backend/sync_service/rules/status.h"
#include "ledger_backend/sync_service/store/helpers.h"
#include "ledger_backend/sync_service/store/values.h"

namespace sync_service {

using common::Json;
using namespace reconcile_detail;

namespace {

// The stored rows of the selected orders, in the selection's order. Every per-key look-up runs
// through one prepared statement: a selection may hold many thousands of orders, and the write
// lock is held throughout. Throws the list of the orders not found.
std::vector<db::RawPurchaseOrderRow> read_selected_orders(db::LedgerConnection& conn,
                                                          const std::vector<OrderKey>& keys) {
  // Parameter set i belongs to keys[i], which lets the callback below turn its index back into a
  // key. The platform is bound as it stands while the stored one is upper-cased, so a key finds
  // its order only when its platform is already in upper case.
  std::vector<db::Params> key_params;
  key_params.reserve(keys.size());
  for (const OrderKey& key : keys) key_params.push_back({key.order_id, key.platform});
  std::vector<db::RawPurchaseOrderRow> orders;
  std::string missing;
  db::for_each_keyed_raw_purchase_order(conn, "WHERE o.order_id = ? AND UPPER(o.platform) = ?", key_params,
                                        [&](std::size_t index, db::RawPurchaseOrderRow* row) {
                                          // A null row marks a key without a stored order. The id
                                          // is collected instead of thrown at once, so that with
                                          // A1 and A3 missing out of A1, A2 and A3 the message
                                          // names "A1, A3".
                                          if (row == nullptr) {
                                            missing += (missing.empty() ? "" : ", ") + keys[index].order_id;
                                          } else {
                                            orders.push_back(std::move(*row));
                                          }
                                          return true;
                                        });
  if (!missing.empty()) throw common::ValueError("以下买单不存在：" + missing);
  return orders;
}

// The values the status and currency rules read of a stored order (no state code).
OrderStatusValues status_values(const db::RawPurchaseOrderRow& order) {
  return {order.platform.to_json(), order.status.to_json(), nullptr, order.raw_json.to_json()};
}

// Throws when any selected order is claimed by another record or fills a matched slot of one.
void refuse_if_taken(db::LedgerConnection& conn, const std::vector<OrderKey>& keys, std::int64_t record_id) {
  // Claims are looked up with the platform in upper case because apply_purchase_binding stores
  // them that way. The platform comes first here, the reverse of the order in
  // read_selected_orders, to follow the placeholders of the query.
  std::vector<db::Params> claim_params;
  claim_params.reserve(keys.size());
  for (const OrderKey& key : keys) claim_params.push_back({common::to_upper(key.platform), key.order_id});
  bool taken = false;
  std::vector<db::Params> slot_params;       // keys with a platform whose claim leaves them free
  std::vector<db::Params> bare_slot_params;  // the same for keys without a platform
  conn.query_each("SELECT furnace_record_id FROM purchase_order_claims WHERE platform = ? AND order_id = ?",
                  claim_params, [&](std::size_t index, const db::Row* claim) {
                    // A claim held by this same record is no conflict, so a user can bind an
                    // overlapping selection again. The first foreign claim ends the look-ups; the
                    // slot parameters are then incomplete, but they are not used once `taken` is
                    // set.
                    if (claim != nullptr && _to_int_id((*claim)[0]) != record_id) {
                      taken = true;
                      return false;
                    }
                    const OrderKey& key = keys[index];
                    // A key without a platform can only be compared by order id, so it collides
                    // with a matched slot of another record whatever platform that slot names.
                    if (key.platform.empty()) {
                      bare_slot_params.push_back({key.order_id, record_id});
                    } else {
                      slot_params.push_back({key.order_id, record_id, key.platform});
                    }
                    return true;
                  });
  // The queries already filter for matched slots of other records, so the mere presence of a row
  // is a conflict. Returning false stops at the first one.
  const auto slot_holds = [&](std::size_t, const db::Row* row) {
    taken = taken || row != nullptr;
    return !taken;
  };
  if (!taken) {
    // A slot without a stored platform compares as '' and so does not block a key that names a
    // platform.
    conn.query_each(
        "SELECT 1 FROM furnace_materials WHERE purchase_order_id = ? AND match_status = 'matched' AND "
        "furnace_record_id != ? AND UPPER(COALESCE(purchase_platform, '')) = ? LIMIT 1",
        slot_params, slot_holds);
  }
  if (!taken) {
    conn.query_each(
        "SELECT 1 FROM furnace_materials WHERE purchase_order_id = ? AND match_status = 'matched' AND "
        "furnace_record_id != ? LIMIT 1",
        bare_slot_params, slot_holds);
  }
  if (taken) throw common::ValueError("该买单已被其他炉次占用，请勿重复绑定");
}

// Throws the list of the orders not settled (cancelled or of an unknown status).
void refuse_unsettled(const std::vector<db::RawPurchaseOrderRow>& orders) {
  std::string unsettled;
  for (const db::RawPurchaseOrderRow& order : orders) {
    const OrderStatusValues rules = status_values(order);
    // Both rules are asked, so an order passes only when it counts as settled and not as
    // cancelled. Failing orders are gathered to name them all in one message.
    if (_order_is_cancelled(rules.fields()) || !_order_is_settled(rules.fields())) {
      unsettled += (unsettled.empty() ? "" : ", ") + db::text_form(order.order_id);
    }
  }
  if (!unsettled.empty()) throw common::ValueError("以下买单未结算、已取消或状态未知，不能手动绑定：" + unsettled);
}

// The orders' prices in CNY summed and rounded to cents; throws for a price or a sum out of range.
double orders_cost(const std::vector<db::RawPurchaseOrderRow>& orders, double rate) {
  // The sum is kept unrounded until the end, so that rounding happens once: converted prices of
  // 1.004, 1.004 and 1.004 add up to 3.012 and book 3.01.
  double cost = 0.0;
  for (const db::RawPurchaseOrderRow& order : orders) {
    const double price =
        _to_cny(_to_float(order.price, 0.0), _order_currency(status_values(order).fields()), rate);
    // Each price is checked before it joins the sum, so the message can name the order at fault.
    // The total needs its own check below, since prices that are each in range can still add up to
    // one that is not.
    if (!common::money_in_range(price)) {
      throw common::ValueError("买单 " + db::text_form(order.order_id) + " " + common::money_out_of_range_text());
    }
    cost += price;
  }
  // Rounding comes before the range check, so the value checked is the very value that gets
  // stored.
  cost = common::round_to(cost, 2);
  if (!common::money_in_range(cost)) throw common::ValueError("买单合计" + common::money_out_of_range_text());
  return cost;
}

}  // namespace

namespace reconcile_detail {

// The checks hold only as long as nobody else writes, which is why plan and apply must run in one
// write transaction: a claim made between them would go unnoticed.
PurchaseBindingPlan plan_purchase_binding(db::LedgerConnection& conn, std::int64_t furnace_id,
                                          const Json& purchase_order_ids) {
  PurchaseBindingPlan plan;
  plan.record_id = furnace_id;
  const db::FurnaceRecordRow record = _furnace_record_or_error(conn, furnace_id);
  plan.keys = _resolve_platform_order_keys(conn, purchase_order_ids);
  // An empty selection must stop here. Carried on, it would sum to 0.00, overwrite the record's
  // cost with that and drop all its claims.
  if (plan.keys.empty()) throw common::ValueError("请至少选择一条买单");
  // The rate is read once, so that all orders of a binding are converted at the same one.
  const double rate = db::conversion_usd_cny_rate(conn);

  plan.orders = read_selected_orders(conn, plan.keys);
  refuse_if_taken(conn, plan.keys, plan.record_id);
  refuse_unsettled(plan.orders);
  plan.cost = orders_cost(plan.orders, rate);

  plan.locked = _parse_locked(record.user_locked_fields);
  // The lock is added only when absent, so binding a record repeatedly does not pile up duplicates
  // in the stored list.
  if (!has_lock(plan.locked, "cost_b")) plan.locked.push_back("cost_b");
  return plan;
}

void apply_purchase_binding(db::LedgerConnection& conn, const PurchaseBindingPlan& plan, const std::string& now) {
  // The cost is replaced, not added to: the planned orders are the whole purchase cost of the
  // record after this.
  conn.execute("UPDATE furnace_records SET cost_b = ?, user_locked_fields = ?, updated_at = ? WHERE id = ?",
               {plan.cost, _dump_locked(plan.locked), now, plan.record_id});
  // Old claims go first, so that orders dropped from the selection become free again. A record
  // that claimed A and B and is now bound to B and C ends with claims on B and C, and A can be
  // bound elsewhere.
  conn.execute("DELETE FROM purchase_order_claims WHERE furnace_record_id = ?", {plan.record_id});
  std::vector<db::Params> claims;
  claims.reserve(plan.keys.size());
  for (const OrderKey& key : plan.keys) {
    claims.push_back({common::to_upper(key.platform), key.order_id, plan.record_id, now});
  }
  // REPLACE would overwrite a conflicting row without an error. The claim check in
  // refuse_if_taken, made under the same transaction, is what keeps this from taking an order away
  // from another record.
  conn.execute_many(
      "INSERT OR REPLACE INTO purchase_order_claims(platform, order_id, furnace_record_id, created_at) VALUES (?, ?, "
      "?, ?)",
      claims);
}

}  // namespace reconcile_detail

Json bind_purchase_orders(const SyncContext& ctx, std::int64_t furnace_id, const Json& purchase_order_ids) {
  db::LedgerConnection& conn = ctx.db();
  Json result = Json::object();
  std::int64_t record_id = 0;
  {
    // An immediate transaction takes the write lock before the first read, so what the plan
    // checked still holds when it is written. A throw from either step leaves the scope before
    // commit.
    common::ImmediateTransaction<db::LedgerConnection> scope(conn);
    const PurchaseBindingPlan plan = plan_purchase_binding(conn, furnace_id, purchase_order_ids);
    apply_purchase_binding(conn, plan, ctx.now());
    scope.commit();

    record_id = plan.record_id;
    Json ids = Json::array();
    Json refs = Json::array();
    for (const db::RawPurchaseOrderRow& order : plan.orders) {
      // The plain ids keep the JSON type of the stored value, while the refs below carry both
      // parts as text.
      ids.push_back(order.order_id.to_json());
      Json ref = Json::object();
      ref["platform"] = db::text_form(order.platform);
      ref["order_id"] = db::text_form(order.order_id);
      refs.push_back(ref);
    }
    result["ok"] = true;
    result["furnace_id"] = record_id;
    result["cost_b"] = plan.cost;
    result["applied_count"] = static_cast<std::int64_t>(plan.orders.size());
    result["purchase_order_ids"] = ids;
    result["purchase_order_refs"] = refs;
    result["locked_fields"] = locks_json(plan.locked);
  }
  // The record is read again after the transaction has ended, so the caller sees the committed
  // row, not the planned values.
  result["record"] = record_after(conn, record_id);
  return result;
}

}  // namespace sync_service
