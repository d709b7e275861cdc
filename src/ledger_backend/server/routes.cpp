// The route table, the engine's list of handler areas, and the dispatch of an API call.
#include <algorithm>
#include <stdexcept>

#include "ledger_backend/server/api_error.h"
#include "ledger_backend/server/responses.h"
#include "ledger_backend/server/route_table.h"
#include "ledger_backend/server/url_text.h"

namespace server {

const std::regex RECORD_ID_RE(R"(^/api/records/([0-9]+)$)");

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

void RouteTable::add(std::string verb, std::string path, RouteHandler handler, ErrorRules errors,
                     ServedFromHeld served_from_held) {
  append({std::move(verb), std::move(path), false, handler, std::move(errors), false, served_from_held});
}

void RouteTable::add_record_route(std::string verb, RouteHandler handler) {
  append({std::move(verb), "/api/records/<id>", true, handler, {}});
}

void RouteTable::mark_heavy(std::span<const RouteName> heavy) {
  for (const RouteName& name : heavy) {
    auto it = std::find_if(routes_.begin(), routes_.end(), [&](const Route& route) {
      return !route.record_route && route.verb == name.verb && route.path == name.path;
    });
    if (it == routes_.end()) {
      throw std::logic_error("heavy route not in the table: " + std::string(name.verb) + " " + std::string(name.path));
    }
    it->heavy = true;
  }
}

void RouteTable::append(Route route) {
  // The first match wins, so a route that answers a call an earlier one already answers would
  // never run: refuse it while the table is built rather than let it be shadowed unseen.
  for (const Route& earlier : routes_) {
    if (earlier.verb != route.verb) continue;
    const bool overlaps = earlier.record_route ? (route.record_route || record_id_of(route.path))
                                               : (route.record_route ? record_id_of(earlier.path).has_value()
                                                                     : earlier.path == route.path);
    if (overlaps) throw std::logic_error("route answered twice: " + route.verb + " " + route.path);
  }
  routes_.push_back(std::move(route));
}

std::optional<RouteTable::Match> RouteTable::find(std::string_view verb, const std::string& path) const {
  std::optional<std::optional<std::int64_t>> record_id;  // computed once, on the first record route
  for (const Route& route : routes_) {
    if (route.verb != verb) continue;
    if (!route.record_route) {
      if (route.path == path) return Match{route.handler, 0, &route.errors, route.heavy, route.served_from_held};
      continue;
    }
    if (!record_id) record_id = record_id_of(path);
    if (*record_id) return Match{route.handler, **record_id, &route.errors, route.heavy, route.served_from_held};
  }
  return std::nullopt;
}

// Each area appends its routes in its own file's order (handlers/<area>/).
void register_summary_routes(RouteTable& table);         // reports: health, summary
void register_records_routes(RouteTable& table);         // records: list, create, update, delete; periods
void register_analytics_routes(RouteTable& table);       // reports: analytics
void register_recipe_meta_routes(RouteTable& table);     // recipe metadata: status, refresh
void register_import_routes(RouteTable& table);          // workbook import
void register_export_routes(RouteTable& table);          // reports: CSV export
void register_settings_routes(RouteTable& table);        // settings: credentials, account tests, ECO keys, QR login
void register_sync_routes(RouteTable& table);            // sync: run, status
void register_reconcile_routes(RouteTable& table);       // reconcile: candidates, manual bindings, unbinding
void register_direct_order_routes(RouteTable& table);    // sync: orders collected on the user's machine
void register_platform_order_routes(RouteTable& table);  // platform orders: order list, ECO orders and actions
void register_raw_table_routes(RouteTable& table);       // raw tables: the browser of the platform rows

const RouteTable& api_routes() {
  // The calls below fix the order in which routes are tested, the API's match order; the reports
  // area registers in three groups and the sync area in two because their routes are not next to
  // each other in it. As the table refuses a route that an earlier one would hide, a new route can
  // be appended to its area's group without looking at the other areas.
  static const RouteTable table = [] {
    RouteTable built;
    register_summary_routes(built);
    register_records_routes(built);
    register_analytics_routes(built);
    register_recipe_meta_routes(built);
    register_import_routes(built);
    register_export_routes(built);
    // The service behind the account, sync, reconcile and platform-order routes, linked into the
    // engine; the routes find it through _require_module, and without this line they answer 501.
    register_component(SYNC_SERVICE_MODULE);
    register_settings_routes(built);
    register_sync_routes(built);
    register_reconcile_routes(built);
    register_direct_order_routes(built);
    register_platform_order_routes(built);
    register_raw_table_routes(built);
    built.mark_heavy(HEAVY_ROUTES);
    return built;
  }();
  return table;
}

bool is_heavy_request(std::string_view method, std::string_view target, ServedFromHeld* served_from_held) {
  if (served_from_held != nullptr) *served_from_held = nullptr;
  try {
    // Split first, as the handler does: an absolute-form target names its API path after the host.
    const std::string path = split_target(target).path;
    if (!path.starts_with("/api/")) return false;
    const std::optional<RouteTable::Match> match = api_routes().find(method, path);
    if (!match || !match->heavy) return false;
    if (served_from_held != nullptr) *served_from_held = match->served_from_held;
    return true;
  } catch (const std::exception&) {
    return false;  // the handler answers a target it cannot split
  }
}

void LedgerRequestHandler::_handle_api(const std::string& method, const std::string& path) {
  const RouteTable& routes = routes_ != nullptr ? *routes_ : api_routes();
  if (std::optional<RouteTable::Match> match = routes.find(method, path)) {
    _record_id = match->record_id;
    route_errors_ = match->errors;
    return match->handler(*this);
  }
  throw ApiError(404, "接口不存在: " + method + " " + path);
}

}  // namespace server
