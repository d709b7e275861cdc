#include "ledger_backend/server/request_handler.h"

#include <span>

#include "ledger_backend/common/log.h"
#include "ledger_backend/server/error_mapping.h"
#include "ledger_backend/server/http_connection.h"
#include "ledger_backend/server/http_server.h"
#include "ledger_backend/server/route_table.h"
#include "ledger_backend/server/url_text.h"

namespace server {
namespace {

constexpr common::Logger logger{"ledger_backend.server"};

}  // namespace

LedgerRequestHandler::LedgerRequestHandler(LedgerHTTPServer& server, HttpConnection& connection)
    : server_(server), connection_(connection) {}

std::optional<std::string> LedgerRequestHandler::header(std::string_view name) const {
  return connection_.request.header(name);
}

void LedgerRequestHandler::_dispatch(const std::string& method, const RouteTable& routes) {
  routes_ = &routes;
  _dispatch(method);
}

void LedgerRequestHandler::_dispatch(const std::string& method) {
  // Splitting the target and parsing the query lie outside the mapped region: a target that
  // cannot be split leaves here and gets no answer.
  TargetParts target = split_target(connection_.request.target);
  _query = parse_query(target.query);
  try {
    if (target.path.starts_with("/api/")) {
      _guard_request_boundary(method);
      _require_capability_token();
      _handle_api(method, target.path);
    } else if (method == "GET") {
      _serve_static(target.path);
    } else {
      throw ApiError(404, "接口不存在");
    }
  } catch (...) {
    _answer_error(std::current_exception());
  }
}

void LedgerRequestHandler::_answer_error(std::exception_ptr error) {
  if (connection_.answered) {
    // An answer has already gone out (or began to); a second one would corrupt the stream.
    std::rethrow_exception(error);
  }
  // A route's rules answer only what its operation raised; what the guards, the reading of the
  // request or the answer raised is the central mapping's.
  std::span<const ErrorRule> declared;
  if (operation_failed_ && route_errors_ != nullptr) declared = *route_errors_;
  ErrorAnswer mapped = map_error(error, declared);
  common::Json body = common::Json::object();
  body["error"] = mapped.message;
  _send_json(body, mapped.status);
}

void LedgerRequestHandler::log_message(const std::string& line) const {
  if (server_.quiet) return;
  logger.warning(connection_.peer + " - - [" + http_date_now() + "] " + line);
}

}  // namespace server
