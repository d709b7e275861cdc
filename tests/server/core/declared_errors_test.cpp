// The error rules a route declares beside its path, as the dispatcher applies them: only to what
// the handler's operation raised, before the central mapping; and the sync-service routes'
// 501 while the service is not registered.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ledger_backend/clients/eco_furnace/errors.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/server/api_error.h"
#include "ledger_backend/server/error_mapping.h"
#include "ledger_backend/server/handlers/settings/settings_handlers.h"
#include "ledger_backend/server/handlers/sync/sync_handlers.h"
#include "ledger_backend/server/http_connection.h"
#include "ledger_backend/server/http_server.h"
#include "ledger_backend/server/request_handler.h"
#include "ledger_backend/server/responses.h"
#include "ledger_backend/server/route_table.h"
#include "live_server.h"

namespace server {
// The settings area's registration (routes.cpp calls it); declared by no header.
void register_settings_routes(RouteTable& table);
}  // namespace server

namespace {

using common::Json;
using server::status_for;

// One request dispatched on `routes` over a socket pair; the answer is what the handler wrote.
server_test::Response dispatch(const server::RouteTable& routes, const std::string& method, const std::string& target,
                               const std::string& body = "") {
  // fds[0] is the handler's end and fds[1] the client's; both are closed at the end of this
  // function.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
  auto srv = std::make_shared<server::LedgerHTTPServer>("127.0.0.1", 0);
  srv->quiet = true;
  server::HttpConnection connection;
  connection.fd = fds[0];
  connection.request.method = method;
  connection.request.target = target;
  connection.request.version = "HTTP/1.1";
  // Everything runs on one thread: the body is sent before the handler looks for it, and closing
  // the client's sending side marks its end. The body must fit the socket's buffer, as nobody
  // reads meanwhile.
  if (!body.empty()) {
    connection.request.headers.emplace_back("Content-Length", std::to_string(body.size()));
    [[maybe_unused]] auto sent = ::send(fds[1], body.data(), body.size(), 0);
  }
  ::shutdown(fds[1], SHUT_WR);
  // The handler writes its answer before anyone reads it, so the answer has to fit the socket's
  // buffer too. The shutdown after it is what lets the read loop end.
  server::LedgerRequestHandler(*srv, connection)._dispatch(method, routes);
  ::shutdown(fds[0], SHUT_WR);
  std::string raw;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fds[1], buffer, sizeof(buffer), 0)) > 0) raw.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::close(fds[1]);
  return server_test::parse_response(raw);
}

using server_test::error_of;

// Where the handler throws, relative to its _operation call. Only InOperation brings the route's
// own rules into play; the other two go to the central mapping.
enum class Raised { BeforeOperation, InOperation, AfterOperation };

struct Case {
  const char* name;
  const char* path;  // "/api/declared": a route with rules; "/api/plain": one without
  Raised where;
  // Held as an exception_ptr so that rethrowing keeps the concrete type, which is what the rules
  // match on.
  std::exception_ptr error;
  int status;
  const char* message;  // nullptr: the central mapping's generic 500 with a reference
};

// The handler receives only the request context, so the case reaches it through this pointer, set
// before each dispatch and read on the same thread.
const Case* current = nullptr;

// Raises the current case's error before, inside or after its operation.
void raising_handler(server::RequestContext& ctx) {
  if (current->where == Raised::BeforeOperation) std::rethrow_exception(current->error);
  Json result = ctx._operation([]() -> Json {
    if (current->where == Raised::InOperation) std::rethrow_exception(current->error);
    return Json::object();
  });
  if (current->where == Raised::AfterOperation) std::rethrow_exception(current->error);
  ctx._send_json(result);
}

TEST(DeclaredErrors, TheRouteRulesAnswerOnlyWhatItsOperationRaised) {
  server::RouteTable routes;
  // Statuses that the central mapping never gives these types, so each answer tells who made it.
  routes.add("POST", "/api/declared", raising_handler,
             {status_for<eco_furnace::EcoFurnaceError>(502), status_for<common::ValueError>(500, "操作失败")});
  // The same handler without rules shows what the central mapping does alone: a ValueError raised
  // in the operation gives 400 here and 500 under /api/declared.
  routes.add("POST", "/api/plain", raising_handler);

  const auto eco = [] { return std::make_exception_ptr(eco_furnace::EcoFurnaceError("ECO 拒绝了报价")); };
  const auto value = [](const char* text) { return std::make_exception_ptr(common::ValueError(text)); };
  // An empty ValueError shows the fallback text at work: the rule answers 500 with 操作失败, the
  // central mapping 400 with an empty message. EcoFurnaceError is 502 by the rule, but a generic
  // 500 with a reference when raised before the operation.
  const Case cases[] = {
      {"declared type", "/api/declared", Raised::InOperation, eco(), 502, "ECO 拒绝了报价"},
      {"declared over central", "/api/declared", Raised::InOperation, value("密钥生成失败"), 500, "密钥生成失败"},
      {"derived type", "/api/declared", Raised::InOperation,
       std::make_exception_ptr(common::JsonParseError("平台返回的不是 JSON", 3)), 500, "平台返回的不是 JSON"},
      {"empty text", "/api/declared", Raised::InOperation, value(""), 500, "操作失败"},
      {"before the operation", "/api/declared", Raised::BeforeOperation, value("凭据文件无法读取"), 400,
       "凭据文件无法读取"},
      {"declared type before", "/api/declared", Raised::BeforeOperation, eco(), 500, nullptr},
      {"after the operation", "/api/declared", Raised::AfterOperation, value("响应头包含非法字符"), 400,
       "响应头包含非法字符"},
      {"ApiError undeclared", "/api/declared", Raised::InOperation,
       std::make_exception_ptr(server::ApiError(404, "订单不存在")), 404, "订单不存在"},
      {"constraint undeclared", "/api/declared", Raised::InOperation,
       std::make_exception_ptr(db::DatabaseError("UNIQUE constraint failed: periods.name", 2067)), 409,
       "数据约束冲突: UNIQUE constraint failed: periods.name"},
      {"runtime undeclared", "/api/declared", Raised::InOperation,
       std::make_exception_ptr(std::runtime_error("socket closed")), 500, nullptr},
      {"no rules: value", "/api/plain", Raised::InOperation, value("密钥生成失败"), 400, "密钥生成失败"},
      {"no rules: empty value", "/api/plain", Raised::InOperation, value(""), 400, ""},
      {"no rules: platform", "/api/plain", Raised::InOperation, eco(), 500, nullptr},
  };
  const std::regex generic("服务器内部错误（错误码 ([0-9a-f]{12})）");
  for (const Case& c : cases) {
    current = &c;
    testing::internal::CaptureStderr();
    const server_test::Response answer = dispatch(routes, "POST", c.path);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    const std::string message = error_of(answer);
    if (c.message != nullptr) {
      EXPECT_EQ(message, c.message) << c.name;
      // An answer that carries the error's own text logs nothing; the generic 500 is the one with
      // a log line to look up.
      EXPECT_EQ(logged, "") << c.name;
    } else {
      std::smatch reference;
      ASSERT_TRUE(std::regex_match(message, reference, generic)) << c.name << ": " << message;
      // The twelve digits in the answer must be those in the log prefix, so that a reported code
      // leads to its log line.
      EXPECT_TRUE(logged.starts_with("[ledger-error " + reference[1].str() + "] ")) << c.name << ": " << logged;
    }
  }
  current = nullptr;

  // The table handed to the dispatcher is the one searched.
  const server_test::Response missing = dispatch(routes, "GET", "/api/declared");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "接口不存在: GET /api/declared");
}

// JsonParseError is a ValueError as well, so the order of the rules decides: with the two swapped,
// "坏 JSON" would be answered with 409 instead of 502. ApiError matches neither and keeps its own
// status.
TEST(DeclaredErrors, FirstMatchingRuleWinsAndTheCentralMappingFollows) {
  const server::ErrorRules rules = {status_for<common::JsonParseError>(502),
                                    status_for<common::ValueError>(409, "设置值格式不正确")};
  struct Row {
    std::exception_ptr error;
    int status;
    std::string message;
  } rows[] = {
      {std::make_exception_ptr(common::JsonParseError("坏 JSON", 0)), 502, "坏 JSON"},
      {std::make_exception_ptr(common::ValueError("税率无效")), 409, "税率无效"},
      {std::make_exception_ptr(common::ValueError("")), 409, "设置值格式不正确"},
      {std::make_exception_ptr(server::ApiError(403, "非法 Host")), 403, "非法 Host"},
  };
  for (const Row& row : rows) {
    server::ErrorAnswer answer = server::map_error(row.error, rules);
    EXPECT_EQ(answer.status, row.status) << row.message;
    EXPECT_EQ(answer.message, row.message);
  }
  EXPECT_FALSE(server::declared_answer(std::make_exception_ptr(42), rules));
}

// Each sync-service route with what gets it past the checks that come before the service lookup.
struct ServiceRequest {
  std::string method;
  std::string target;
  std::string body;
};

std::vector<ServiceRequest> service_requests(const server::RouteTable& routes) {
  std::vector<ServiceRequest> requests;
  // The list comes from the table itself, so a route added there is checked without a change here,
  // unless it needs a query or body fields to get as far as the service.
  for (const server::Route& route : routes.routes()) {
    std::string target = route.path;
    if (target == "/api/settings/eco-qr/poll") target += "?qrCodeId=qr-1";
    // "{}" is the smallest body that parses as a JSON object; other verbs get none, and dispatch
    // then declares no Content-Length.
    requests.push_back({route.verb, target, route.verb == "POST" ? "{}" : ""});
  }
  return requests;
}

// Runs in a process of its own: the registry of components is the process's, and any test that
// builds the API's table registers the sync service in it.
[[noreturn]] void check_routes_without_the_service() {
  // The settings routes go into a table of their own that is not searched: they are registered
  // only to show that doing so does not register the sync service.
  server::RouteTable settings;
  server::register_settings_routes(settings);
  server::RouteTable routes;
  server::_register_account_routes(routes);
  server::register_sync_routes(routes);
  server::register_reconcile_routes(routes);
  server::register_direct_order_routes(routes);
  server::register_platform_order_routes(routes);
  int failures = 0;
  if (server::component_available(server::SYNC_SERVICE_MODULE)) {
    std::fprintf(stderr, "registered by an area's registration\n");
    ++failures;
  }
  // Failures are counted and printed rather than ending the loop, so one run names each route that
  // answers wrongly.
  for (const ServiceRequest& r : service_requests(routes)) {
    const server_test::Response answer = dispatch(routes, r.method, r.target, r.body);
    if (answer.status != 501 || error_of(answer) != server::SYNC_PENDING_MESSAGE) {
      std::fprintf(stderr, "%s %s: %d %s\n", r.method.c_str(), r.target.c_str(), answer.status, answer.body.c_str());
      ++failures;
    }
  }
  // Has to come after the loop: building the API's table registers the service, and from then on
  // the 501 would no longer be due in this process.
  server::api_routes();
  if (!server::component_available(server::SYNC_SERVICE_MODULE)) {
    std::fprintf(stderr, "the API's table did not register the sync service\n");
    ++failures;
  }
  // _Exit runs no destructors or exit handlers and need not flush streams, hence the explicit
  // flush. The exit code carries the result to the parent test.
  std::fflush(stderr);
  std::_Exit(failures == 0 ? 0 : 1);
}

TEST(DeclaredErrorsDeathTest, SyncServiceRoutesAnswer501UntilTheEngineRegistersTheService) {
  // The threadsafe style starts the test program anew for the child instead of only forking it, so
  // registrations made by earlier tests are not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check_routes_without_the_service(), testing::ExitedWithCode(0), "");
}

}  // namespace
