// The reconcile page and its manual actions: binding a sell order, purchase orders or a reused
// output to a record, and undoing a reused output. Each action is its own transaction inside the
// sync service; a refusal is its value error, answered 400 with its own text by the dispatcher.
#include <optional>
#include <string>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/server/api_error.h"
#include "ledger_backend/server/handlers/sync/sync_handlers.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"

namespace server {

using common::Json;

namespace {

// The integer conversion inside the guarded call of the sell and purchase bindings.
std::int64_t furnace_id_of(const Json& value) {
  std::optional<std::int64_t> id = _request_int(value);
  if (!id) throw common::ValueError("furnace_id 必须是整数");
  return *id;
}

void _handle_sync_candidates(RequestContext& ctx) {
  ctx._require_module(SYNC_SERVICE_MODULE);
  ctx._send_json(_with_ledger(
      ctx, [](sync_service::SyncContext& sync) { return sync_service::get_reconcile_candidates(sync.db()); }));
}

void _handle_sync_bind_sell(RequestContext& ctx) {
  Json body = ctx._json_body();
  ctx._require_module(SYNC_SERVICE_MODULE);
  const Json* furnace_id = _body_value(body, "furnace_id");
  const Json* sell_order_id = _body_value(body, "sell_order_id");
  // A furnace id of 0 or false is present; a sell order id must be non-empty.
  if (furnace_id == nullptr || furnace_id->is_null() || sell_order_id == nullptr ||
      !common::is_truthy(*sell_order_id)) {
    throw ApiError(400, "缺少 furnace_id 或 sell_order_id");
  }
  const bool use_net_price = _body_flag(body, "use_net_price", true);
  const Json* platform = _body_value(body, "platform");

  ctx._send_json(_with_ledger(ctx, [&](sync_service::SyncContext& sync) {
    const Json platform_text = platform == nullptr || platform->is_null() ? Json() : Json(_request_text(*platform));
    return sync_service::bind_sell_order(sync, furnace_id_of(*furnace_id), _request_text(*sell_order_id),
                                         use_net_price, platform_text);
  }));
}

void _handle_sync_bind_purchase(RequestContext& ctx) {
  Json body = ctx._json_body();
  ctx._require_module(SYNC_SERVICE_MODULE);
  const Json* furnace_id = _body_value(body, "furnace_id");
  const Json* order_ids = _body_value(body, "purchase_order_ids");
  if (furnace_id == nullptr || furnace_id->is_null() || order_ids == nullptr || !order_ids->is_array() ||
      order_ids->empty()) {
    throw ApiError(400, "缺少 furnace_id 或 purchase_order_ids");
  }

  ctx._send_json(_with_ledger(ctx, [&](sync_service::SyncContext& sync) {
    return sync_service::bind_purchase_orders(sync, furnace_id_of(*furnace_id), *order_ids);
  }));
}

void _handle_sync_bind_reinvest(RequestContext& ctx) {
  Json body = ctx._json_body();
  ctx._require_module(SYNC_SERVICE_MODULE);
  const Json* source = _body_value_or_alias(body, "source_furnace_id", "source_id");
  const Json* target = _body_value_or_alias(body, "target_furnace_id", "target_id");
  if (source == nullptr || source->is_null() || target == nullptr || target->is_null()) {
    throw ApiError(400, "缺少 source_furnace_id 或 target_furnace_id");
  }
  const Json* transfer_value = _body_value(body, "transfer_value");
  const Json* slot_index = _body_value(body, "slot_index");

  // Every number is converted before the ledger is opened.
  const char* not_numbers = "source_furnace_id / target_furnace_id / transfer_value / slot_index 必须是数字";
  std::optional<std::int64_t> source_id = _request_int(*source);
  std::optional<std::int64_t> target_id = _request_int(*target);
  if (!source_id || !target_id) throw ApiError(400, not_numbers);
  Json transfer;
  if (transfer_value != nullptr && !transfer_value->is_null()) {
    std::optional<double> value = _request_decimal(*transfer_value);
    if (!value) throw ApiError(400, not_numbers);
    transfer = *value;
  }
  Json slot;
  if (slot_index != nullptr && !slot_index->is_null()) {
    std::optional<std::int64_t> value = _request_int(*slot_index);
    if (!value) throw ApiError(400, not_numbers);
    slot = *value;
  }

  ctx._send_json(_with_ledger(ctx, [&](sync_service::SyncContext& sync) {
    const bool add_to_target_cost = _body_flag(body, "add_to_target_cost", false);
    return sync_service::bind_reinvest_output(sync, *source_id, *target_id, transfer, slot, add_to_target_cost);
  }));
}

void _handle_sync_unbind_reinvest(RequestContext& ctx) {
  Json body = ctx._json_body();
  ctx._require_module(SYNC_SERVICE_MODULE);
  const Json* source = _body_value_or_alias(body, "source_furnace_id", "source_id");
  if (source == nullptr || source->is_null()) throw ApiError(400, "缺少 source_furnace_id");
  std::optional<std::int64_t> source_id = _request_int(*source);
  if (!source_id) throw ApiError(400, "source_furnace_id 必须是数字");

  ctx._send_json(_with_ledger(ctx, [&](sync_service::SyncContext& sync) {
    return sync_service::unbind_reinvest_output(sync, *source_id);
  }));
}

}  // namespace

void register_reconcile_routes(RouteTable& table) {
  table.add("GET", "/api/sync/candidates", _handle_sync_candidates);
  table.add("POST", "/api/sync/bind-sell", _handle_sync_bind_sell);
  table.add("POST", "/api/sync/bind-purchase", _handle_sync_bind_purchase);
  table.add("POST", "/api/sync/bind-reinvest", _handle_sync_bind_reinvest);
  table.add("POST", "/api/reconcile/bind-reinvest", _handle_sync_bind_reinvest);
  table.add("POST", "/api/sync/unbind-reinvest", _handle_sync_unbind_reinvest);
  table.add("POST", "/api/reconcile/unbind-reinvest", _handle_sync_unbind_reinvest);
}

}  // namespace server
