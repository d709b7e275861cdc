#pragma once
// LedgerRequestHandler answers exactly one request on one connection thread.
//
// The API's handlers are free functions over this object, as RequestContext, listed in the route
// table (route_table.h) by their areas under handlers/. The handler-facing helpers (_json_body,
// _send_json, _send_bytes, _int_param, _connect, header, _query, _record_id) are the only way
// handlers read their input and write their answer: a handler reads its input, does its work and
// ends with exactly one _send_json or _send_bytes, or throws.

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/server/api_error.h"
#include "ledger_backend/server/error_mapping.h"

namespace server {

class LedgerHTTPServer;
struct HttpConnection;  // the accepted socket and its parsed request (server core)
class RouteTable;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class LedgerRequestHandler {
 public:
  LedgerRequestHandler(LedgerHTTPServer& server, HttpConnection& connection);

  // --- helpers for handlers -------------------------------------------------------------
  // The body as one JSON object (ApiError 400/413 otherwise); optional: no body gives {}.
  common::Json _json_body(bool optional = false);
  // Writes a JSON answer (non-finite floats become null) with Cache-Control: no-store.
  void _send_json(const common::Json& payload, int status = 200);
  // Writes a ready-made body with Content-Type and Content-Length, then `extra_headers`.
  void _send_bytes(std::string_view body, std::string_view content_type, int status = 200,
                   const HeaderList& extra_headers = {});
  // An integer query parameter; absent or empty gives `default_value`; ApiError 400 otherwise.
  std::int64_t _int_param(const std::string& name, std::int64_t default_value);
  // The connection db::init_db would open on the server's db_path, for this request's use: on a
  // worker thread a lease of the worker's kept connection (db::KeptConnection), which close() or
  // the destructor hands back instead of closing; elsewhere a new connection.
  db::LedgerConnection _connect();
  // The value of the first request header named `name` (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  const LedgerHTTPServer& server() const { return server_; }
  // Fails with ApiError 501 and SYNC_PENDING_MESSAGE while the named component is not available.
  void _require_module(const std::string& dotted);
  // Runs the handler's operation and returns its result. An error that leaves it is answered by
  // the error rules its route declares (RouteTable::add) when one names the error's type; an error
  // raised anywhere else in the request, or named by no rule, takes the central mapping.
  template <class Operation>
  decltype(auto) _operation(Operation&& operation) {
    OperationScope scope(*this);
    return std::forward<Operation>(operation)();
  }

  // Query parameters: each key with its first value, blank values kept (set by _dispatch).
  std::map<std::string, std::string> _query;
  // The id in the path of a record route ("/api/records/<id>"), set by the route table before
  // that route's handler runs; 0 for every other route.
  std::int64_t _record_id = 0;

  // --- request entry (server core) ----------------------------------------------------
  void _dispatch(const std::string& method);
  // The same with `routes` in place of api_routes(), which must outlive the call (a test's own
  // table).
  void _dispatch(const std::string& method, const RouteTable& routes);
  // Runs the handler of the first route of api_routes() that answers (method, path); ApiError
  // 404 "接口不存在: <method> <path>" when none does.
  void _handle_api(const std::string& method, const std::string& path);

  // The host name of a Host header value: lower-cased, without port ("[::1]" kept whole); the
  // empty text for an absent or blank value.
  static std::string _request_hostname(const std::optional<std::string>& value);

  // The server core may add private members below; handlers use only what is above.
 private:
  // Marks the request's error as its operation's when one leaves the scope.
  class OperationScope {
   public:
    explicit OperationScope(LedgerRequestHandler& handler)
        : handler_(handler), in_flight_(std::uncaught_exceptions()) {}
    ~OperationScope() {
      if (std::uncaught_exceptions() > in_flight_) handler_.operation_failed_ = true;
    }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

   private:
    LedgerRequestHandler& handler_;
    int in_flight_;
  };
  // Host, Origin and request-body checks in front of every API call (ApiError 400/403/415).
  void _guard_request_boundary(const std::string& method);
  // The X-Veska-Token check when the server carries a token (ApiError 401).
  void _require_capability_token();
  // The one writer of an answer: checks every header first (ValueError "响应头包含非法字符"),
  // then writes the head in one write and the body in a second.
  void _write_response(int status, const HeaderList& headers, std::string_view body);
  // Answers a GET outside /api/ from the web panel's directory (ApiError 403/404).
  void _serve_static(const std::string& path);
  // Turns the error in flight into its ErrorBody answer.
  void _answer_error(std::exception_ptr error);
  // The request log; silent while the server is quiet.
  void log_message(const std::string& line) const;

  LedgerHTTPServer& server_;
  HttpConnection& connection_;
  // The table _handle_api searches; null: api_routes().
  const RouteTable* routes_ = nullptr;
  // The error rules of the route that answers the request, once it is found.
  const ErrorRules* route_errors_ = nullptr;
  // Whether the error in flight left the handler's _operation call.
  bool operation_failed_ = false;
};

// What a handler sees of its request.
using RequestContext = LedgerRequestHandler;

}  // namespace server
