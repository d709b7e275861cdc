#pragma once
// The API's route table: one ordered list of (verb, path, handler) that
// LedgerRequestHandler::_handle_api walks to find the handler of an API call.
//
// Each handler area (handlers/<area>/) appends its own routes through a registration function of
// its own; routes.cpp calls those functions, and their order there is the order in which routes
// are tested. A route is tested by exact equality of verb and path, except the record routes,
// whose path is "/api/records/" and a decimal id.
//
// Beside its verb and path a route may declare how the errors of its operation are answered:
// rules {error type -> status} (error_mapping.h) that the dispatcher applies to an error leaving
// the handler's RequestContext::_operation call. Errors raised before or after that call, and
// errors no rule names, take the central mapping; a route that declares nothing has only that.
// Handlers therefore do not catch errors to translate them.

#include <cstdint>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_backend/server/error_mapping.h"
#include "ledger_backend/server/request_handler.h"

namespace server {

// The component name of the sync service, which the settings, sync, reconcile and platform-order
// routes ask RequestContext::_require_module for. api_routes() makes it available as it builds
// the table: the engine links the service.
inline constexpr const char* SYNC_SERVICE_MODULE = "ledger_backend.sync_service";

// A record id in the path: "/api/records/" and ASCII digits, nothing else.
extern const std::regex RECORD_ID_RE;

// The id of a record path, or nullopt: the path must match RECORD_ID_RE in full, and an id beyond
// 64 bits names no record and no route.
std::optional<std::int64_t> record_id_of(const std::string& path);

// The routes whose requests are heavy (see MAX_HEAVY_WORKERS in http_server.h): each reads the
// whole ledger or most of it (the reconcile page, the CSV export, analytics, the summary, the
// record list, which filters every record for its page and its counts), writes much of it (the
// workbook import, the orders collected on the user's machine, each followed by the reconcile
// pass), or waits on an outside platform or a long computation (a sync run, the price refresh, the
// account tests, the QR login, the ECO key pair, the ECO order listings and actions). Every other
// route reads or writes a few rows (health, the sync status, the settings, a record's writes, the
// manual bindings, the newest raw or platform rows up to a limit), and so does a static file: they
// are light. The table refuses an entry here that names no route of it.
struct RouteName {
  std::string_view verb;
  std::string_view path;
};
inline constexpr RouteName HEAVY_ROUTES[] = {
    {"GET", "/api/sync/candidates"},
    {"GET", "/api/export/csv"},
    {"GET", "/api/analytics"},
    {"GET", "/api/summary"},
    {"GET", "/api/records"},
    {"POST", "/api/import/excel"},
    {"POST", "/api/sync/direct-orders"},
    {"POST", "/api/sync/run"},
    {"POST", "/api/recipe-meta/refresh"},
    {"POST", "/api/settings/test-cs-contract"},
    {"POST", "/api/settings/test-eco"},
    {"POST", "/api/settings/eco-rsa-generate"},
    {"POST", "/api/settings/eco-qr/start"},
    {"GET", "/api/settings/eco-qr/poll"},
    {"GET", "/api/eco/orders"},
    {"GET", "/api/eco/orders/by-offer"},
    {"POST", "/api/eco/orders/send-offer"},
    {"POST", "/api/eco/orders/accept-offer"},
    {"POST", "/api/eco/orders/one-click"},
};

// A handler reads its input from the context (the query, the body, the headers, the record id of
// a record route) and ends with exactly one _send_json or _send_bytes, or throws.
using RouteHandler = void (*)(RequestContext&);

class ByteBudget;
// Whether a request of the route, if it started now on the ledger at `db_path`, would be answered
// from an answer that `answers` counts already, so that it would hold nothing more: such a request
// of a heavy route starts even while the held answers are over their bound. Asked under the worker
// pool's lock, on the serve loop too: it must be quick, never wait on a build or a long lock, and
// throw nothing.
using ServedFromHeld = bool (*)(const std::string& db_path, const ByteBudget& answers) noexcept;

struct Route {
  std::string verb;
  // The exact path; for a record route the text "/api/records/<id>", which only names it.
  std::string path;
  bool record_route = false;
  RouteHandler handler = nullptr;
  // How the errors of the handler's operation are answered, in order of preference.
  ErrorRules errors;
  // Served in the heavy lane (HEAVY_ROUTES).
  bool heavy = false;
  // Null: a request of the route always holds an answer of its own.
  ServedFromHeld served_from_held = nullptr;
};

class RouteTable {
 public:
  // Appends the route (verb, exact path). Throws std::logic_error when a route already in the
  // table answers the same calls: the earlier one would hide it.
  // `errors` are the route's rules for the errors of its operation; `served_from_held`, when given,
  // tells the heavy lane which of its requests cost no more room (see ServedFromHeld).
  void add(std::string verb, std::string path, RouteHandler handler, ErrorRules errors = {},
           ServedFromHeld served_from_held = nullptr);
  // Appends the route of `verb` on "/api/records/<id>"; the handler finds the id in
  // RequestContext::_record_id. Throws std::logic_error like add().
  void add_record_route(std::string verb, RouteHandler handler);
  // Marks the routes named in `heavy` as heavy. Throws std::logic_error for a name that is no
  // exact route of the table.
  void mark_heavy(std::span<const RouteName> heavy);

  struct Match {
    RouteHandler handler;
    std::int64_t record_id = 0;  // set for a record route
    // The route's rules; they live as long as the table.
    const ErrorRules* errors = nullptr;
    bool heavy = false;
    ServedFromHeld served_from_held = nullptr;
  };
  // The first route, in table order, that answers `verb` on `path`, or nullopt.
  std::optional<Match> find(std::string_view verb, const std::string& path) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  bool answers(const Route& route, std::string_view verb, const std::string& path) const;
  void append(Route route);

  std::vector<Route> routes_;
};

// The engine's table, built on first use (thread-safe) from every area's registrations, with
// HEAVY_ROUTES marked.
const RouteTable& api_routes();

// Whether a request for `target` by `method` is served in the heavy lane: an API call whose route
// in api_routes() is heavy. A static file, an unknown route or a target that cannot be split is
// light (its answer is small). `served_from_held`, when given, is set to the heavy route's test of
// ServedFromHeld (null for a route without one, and for a light request).
bool is_heavy_request(std::string_view method, std::string_view target, ServedFromHeld* served_from_held = nullptr);

}  // namespace server
