// The sync run, its status and the direct ingest of orders collected on the user's machine.
#include <utility>

#include "ledger_backend/config/secrets.h"
#include "ledger_backend/server/api_error.h"
#include "ledger_backend/server/handlers/sync/sync_handlers.h"
#include "ledger_backend/server/http_server.h"
#include "ledger_backend/sync_service/runs/runs.h"
#include "ledger_backend/sync_service/store/store.h"

namespace server {

using common::Json;

namespace {

// A run or an ingest whose automatic reconcile was rolled back still reports everything it did:
// the whole result goes out, with 500 instead of 200.
int status_of(const Json& result) {
  const Json* reconcile_ok = common::member(result, "reconcile_ok");
  return reconcile_ok != nullptr && reconcile_ok->is_boolean() && !reconcile_ok->get<bool>() ? 500 : 200;
}

// A single name stands for the list of that one name.
Json listed(const Json& value) { return value.is_string() ? Json::array({value}) : value; }

void _handle_sync_run(RequestContext& ctx) {
  Json body = ctx._json_body(true);
  ctx._require_module(SYNC_SERVICE_MODULE);

  const Json* given_targets = _body_value(body, "targets");
  Json targets = given_targets == nullptr || !common::is_truthy(*given_targets) ? Json::array({"all"})
                                                                               : listed(*given_targets);
  if (!targets.is_array()) throw ApiError(400, "targets 必须是数组");
  const Json* given_mode = _body_value(body, "mode");
  Json mode = given_mode == nullptr || !common::is_truthy(*given_mode) ? Json("incremental") : *given_mode;

  Json secrets = config::load_secrets(ctx.server().secrets_path);
  Json result = _with_ledger(ctx, [&](sync_service::SyncContext& sync) {
    return ctx._operation([&] { return sync_service::run_sync(sync, secrets, targets, mode); });
  });
  ctx._send_json(result, status_of(result));
}

void _handle_sync_status(RequestContext& ctx) {
  ctx._require_module(SYNC_SERVICE_MODULE);
  Json secrets = config::load_secrets(ctx.server().secrets_path);
  ctx._send_json(
      _with_ledger(ctx, [&](sync_service::SyncContext& sync) { return sync_service::get_sync_status(sync, secrets); }));
}

void _handle_sync_direct_orders(RequestContext& ctx) {
  Json body = ctx._json_body(true);
  ctx._require_module(SYNC_SERVICE_MODULE);

  sync_service::DirectIngestOptions options;
  if (const Json* platforms = _body_value(body, "platforms")) options.platforms = listed(*platforms);
  options.run_reconcile = _body_flag(body, "run_reconcile", true);
  const Json* purchases = _body_value(body, "purchase_orders");
  const Json* sells = _body_value(body, "sell_orders");

  Json result = _with_ledger(ctx, [&](sync_service::SyncContext& sync) {
    return sync_service::ingest_direct_platform_orders(sync, purchases != nullptr ? *purchases : Json(),
                                                       sells != nullptr ? *sells : Json(), options);
  });
  ctx._send_json(result, status_of(result));
}

}  // namespace

void register_sync_routes(RouteTable& table) {
  // A run while another holds the sync lock.
  table.add("POST", "/api/sync/run", _handle_sync_run, {status_for<sync_service::SyncServiceError>(409)});
  table.add("GET", "/api/sync/status", _handle_sync_status);
}

void register_direct_order_routes(RouteTable& table) {
  table.add("POST", "/api/sync/direct-orders", _handle_sync_direct_orders);
}

}  // namespace server
