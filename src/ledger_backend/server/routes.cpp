#include <regex>

#include "ledger_backend/server/request_handler.h"

namespace server {

// A record id in the path: "/api/records/" and ASCII digits, nothing else.
const std::regex RECORD_ID_RE(R"(^/api/records/([0-9]+)$)");

namespace {

// The id of a record path, or nullopt; an id beyond 64 bits names no record and no route.
std::optional<std::int64_t> record_id_of(const std::string& path) {
  if (!path.starts_with("/api/records/")) return std::nullopt;
  std::smatch match;
  if (!std::regex_match(path, match, RECORD_ID_RE)) return std::nullopt;
  std::int64_t id = 0;
  for (char c : match[1].str()) {
    int digit = c - '0';
    if (id > (INT64_MAX - digit) / 10) return std::nullopt;
    id = id * 10 + digit;
  }
  return id;
}

}  // namespace

void LedgerRequestHandler::_handle_api(const std::string& method, const std::string& path) {
  const bool get = method == "GET";
  const bool post = method == "POST";
  if (get && path == "/api/health") return _handle_health();
  if (get && path == "/api/summary") return _handle_summary();
  if (get && path == "/api/records") return _handle_list_records();
  if (post && path == "/api/records") return _handle_create_record();
  if (method == "PATCH") {
    if (auto id = record_id_of(path)) return _handle_update_record(*id);
  }
  if (method == "DELETE") {
    if (auto id = record_id_of(path)) return _handle_delete_record(*id);
  }
  if (post && path == "/api/periods") return _handle_create_period();
  if (get && path == "/api/analytics") return _handle_analytics();
  if (get && path == "/api/recipe-meta/status") return _handle_recipe_meta_status();
  if (post && path == "/api/recipe-meta/refresh") return _handle_recipe_meta_refresh();
  if (post && path == "/api/import/excel") return _handle_import_excel();
  if (get && path == "/api/export/csv") return _handle_export_csv();
  if (get && path == "/api/settings") return _handle_get_settings();
  if (method == "PUT" && path == "/api/settings") return _handle_put_settings();
  if (post && path == "/api/settings/test-cs-contract") return _handle_test_cs_contract();
  if (post && path == "/api/settings/test-eco") return _handle_test_eco();
  if (post && path == "/api/settings/eco-rsa-generate") return _handle_eco_rsa_generate();
  if (post && path == "/api/settings/eco-qr/start") return _handle_eco_qr_start();
  if (get && path == "/api/settings/eco-qr/poll") return _handle_eco_qr_poll();
  if (post && path == "/api/sync/run") return _handle_sync_run();
  if (get && path == "/api/sync/status") return _handle_sync_status();
  if (get && path == "/api/sync/candidates") return _handle_sync_candidates();
  if (post && path == "/api/sync/bind-sell") return _handle_sync_bind_sell();
  if (post && path == "/api/sync/bind-purchase") return _handle_sync_bind_purchase();
  if (post && (path == "/api/sync/bind-reinvest" || path == "/api/reconcile/bind-reinvest")) {
    return _handle_sync_bind_reinvest();
  }
  if (post && (path == "/api/sync/unbind-reinvest" || path == "/api/reconcile/unbind-reinvest")) {
    return _handle_sync_unbind_reinvest();
  }
  if (post && path == "/api/sync/direct-orders") return _handle_sync_direct_orders();
  if (get && path == "/api/platform-orders") return _handle_platform_orders();
  if (get && path == "/api/eco/orders") return _handle_eco_orders();
  if (get && path == "/api/eco/orders/by-offer") return _handle_eco_orders_by_offer();
  if (post && path == "/api/eco/orders/send-offer") return _handle_eco_send_offer();
  if (post && path == "/api/eco/orders/accept-offer") return _handle_eco_accept_offer();
  if (post && path == "/api/eco/orders/one-click") return _handle_eco_one_click();
  if (get && (path == "/api/raw/purchases" || path == "/api/raw/sells" || path == "/api/raw/furnaces")) {
    return _handle_raw(path.substr(path.rfind('/') + 1));
  }
  throw ApiError(404, "接口不存在: " + method + " " + path);
}

}  // namespace server
