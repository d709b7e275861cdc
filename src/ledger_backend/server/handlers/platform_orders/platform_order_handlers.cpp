// The platform workbench's order views: the unified list of the stored purchase and sell orders,
// and the live ECO order queries and trade-offer actions. The ECO handlers work on the stored
// credentials, read afresh for each call, and never store anything: a failed action leaves no
// local trace.
#include <string>
#include <utility>

#include "ledger_backend/clients/eco_furnace/errors.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/config/secrets.h"
#include "ledger_backend/server/api_error.h"
#include "ledger_backend/server/handlers/sync/sync_handlers.h"
#include "ledger_backend/server/http_server.h"
#include "ledger_backend/sync_service/runs/runs.h"
#include "ledger_backend/sync_service/store/store.h"

namespace server {

using common::Json;

namespace {

// The query value of `key`, absent (null) when missing or blank.
Json query_filter(const RequestContext& ctx, const char* key) {
  auto it = ctx._query.find(key);
  return it == ctx._query.end() || it->second.empty() ? Json() : Json(it->second);
}

// The trimmed text of a body value, the empty text for an empty value.
std::string body_text(const Json& body, const char* key) {
  const Json* value = _body_value(body, key);
  if (value == nullptr || !common::is_truthy(*value)) return {};
  return common::strip(_request_text(*value));
}

void _handle_platform_orders(RequestContext& ctx) {
  ctx._require_module(SYNC_SERVICE_MODULE);
  const std::int64_t limit = ctx._int_param("limit", sync_service::PLATFORM_ORDER_DEFAULT_LIMIT);
  const std::int64_t offset = ctx._int_param("offset", 0);
  if (offset < 0) throw ApiError(400, "offset 不能为负数");

  sync_service::PlatformOrderQuery query;
  query.platform = query_filter(ctx, "platform");
  query.role = query_filter(ctx, "role");
  query.status = query_filter(ctx, "status");
  query.search = query_filter(ctx, "search");
  query.limit = limit;
  query.offset = offset;
  ctx._send_json(_with_ledger(ctx, [&](sync_service::SyncContext& sync) {
    return sync_service::list_platform_orders(sync, query);
  }));
}

void _handle_eco_orders(RequestContext& ctx) {
  ctx._require_module(SYNC_SERVICE_MODULE);
  auto role_it = ctx._query.find("role");
  std::string role = role_it == ctx._query.end() || role_it->second.empty() ? "seller" : role_it->second;
  // Blanks alone are no role: they do not fall back to the default.
  role = common::to_lower(common::strip(role));
  if (role != "seller" && role != "buyer") throw ApiError(400, "role 只能是 seller 或 buyer");
  const std::int64_t days = ctx._int_param("days", 7);
  if (days < 1 || days > 365) throw ApiError(400, "days 必须在 1 到 365 之间");

  Json secrets = config::load_secrets(ctx.server().secrets_path);
  sync_service::SyncContext sync = _sync_context(ctx);
  ctx._send_json(sync_service::fetch_eco_orders(sync, secrets, role, days));
}

void _handle_eco_orders_by_offer(RequestContext& ctx) {
  ctx._require_module(SYNC_SERVICE_MODULE);
  auto it = ctx._query.find("trade_offer_id");
  const std::string trade_offer_id = it == ctx._query.end() ? std::string() : common::strip(it->second);
  if (trade_offer_id.empty()) throw ApiError(400, "缺少 trade_offer_id 参数");

  Json secrets = config::load_secrets(ctx.server().secrets_path);
  sync_service::SyncContext sync = _sync_context(ctx);
  Json orders = Json::array();
  for (std::string& order : sync_service::eco_orders_by_offer(sync, secrets, trade_offer_id)) {
    orders.push_back(std::move(order));
  }
  Json reply = Json::object();
  reply["trade_offer_id"] = trade_offer_id;
  reply["orders"] = std::move(orders);
  ctx._send_json(reply);
}

// The two order actions that name one order in their body under `key`.
using OrderAction = Json (*)(sync_service::SyncContext&, const Json&, const Json&);

void eco_order_action(RequestContext& ctx, const char* key, const char* missing, OrderAction action) {
  Json body = ctx._json_body();
  ctx._require_module(SYNC_SERVICE_MODULE);
  const std::string order = body_text(body, key);
  if (order.empty()) throw ApiError(400, missing);

  Json secrets = config::load_secrets(ctx.server().secrets_path);
  sync_service::SyncContext sync = _sync_context(ctx);
  ctx._send_json(ctx._operation([&] { return action(sync, secrets, order); }));
}

void _handle_eco_send_offer(RequestContext& ctx) {
  eco_order_action(ctx, "order_num", "缺少 order_num", sync_service::eco_send_offer);
}

void _handle_eco_accept_offer(RequestContext& ctx) {
  eco_order_action(ctx, "order_id", "缺少 order_id", sync_service::eco_accept_offer);
}

void _handle_eco_one_click(RequestContext& ctx) {
  ctx._require_module(SYNC_SERVICE_MODULE);  // the body, if any, is not read
  Json secrets = config::load_secrets(ctx.server().secrets_path);
  sync_service::SyncContext sync = _sync_context(ctx);
  ctx._send_json(ctx._operation([&] { return sync_service::eco_one_click_resolve(sync, secrets); }));
}

}  // namespace

void register_platform_order_routes(RouteTable& table) {
  // An ECO order action: the platform's refusal is answered 502 with its own text; a value error
  // keeps its 400, and a platform that cannot be reached at all stays the central 500.
  const ErrorRules eco_action_errors = {status_for<eco_furnace::EcoFurnaceError>(502)};
  table.add("GET", "/api/platform-orders", _handle_platform_orders);
  table.add("GET", "/api/eco/orders", _handle_eco_orders);
  table.add("GET", "/api/eco/orders/by-offer", _handle_eco_orders_by_offer);
  table.add("POST", "/api/eco/orders/send-offer", _handle_eco_send_offer, eco_action_errors);
  table.add("POST", "/api/eco/orders/accept-offer", _handle_eco_accept_offer, eco_action_errors);
  table.add("POST", "/api/eco/orders/one-click", _handle_eco_one_click, eco_action_errors);
}

}  // namespace server
