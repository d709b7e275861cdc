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

// A handler reads its input from the context (the query, the body, the headers, the record id of
// a record route) and ends with exactly one _send_json or _send_bytes, or throws.
using RouteHandler = void (*)(RequestContext&);

struct Route {
  std::string verb;
  // The exact path; for a record route the text "/api/records/<id>", which only names it.
  std::string path;
  bool record_route = false;
  RouteHandler handler = nullptr;
  // How the errors of the handler's operation are answered, in order of preference.
  ErrorRules errors;
};

class RouteTable {
 public:
  // Appends the route (verb, exact path). Throws std::logic_error when a route already in the
  // table answers the same calls: the earlier one would hide it.
  // `errors` are the route's rules for the errors of its operation.
  void add(std::string verb, std::string path, RouteHandler handler, ErrorRules errors = {});
  // Appends the route of `verb` on "/api/records/<id>"; the handler finds the id in
  // RequestContext::_record_id. Throws std::logic_error like add().
  void add_record_route(std::string verb, RouteHandler handler);

  struct Match {
    RouteHandler handler;
    std::int64_t record_id = 0;  // set for a record route
    // The route's rules; they live as long as the table.
    const ErrorRules* errors = nullptr;
  };
  // The first route, in table order, that answers `verb` on `path`, or nullopt.
  std::optional<Match> find(std::string_view verb, const std::string& path) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  bool answers(const Route& route, std::string_view verb, const std::string& path) const;
  void append(Route route);

  std::vector<Route> routes_;
};

// The engine's table, built on first use (thread-safe) from every area's registrations.
const RouteTable& api_routes();

}  // namespace server
