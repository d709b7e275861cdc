// Handler helpers (bodies, answers, parameters) and the error mapping, on a socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <system_error>

#include "ledger_backend/clients/cs_contract/errors.h"
#include "ledger_backend/clients/eco_furnace/errors.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/server/api_error.h"
#include "ledger_backend/server/error_mapping.h"
#include "ledger_backend/server/http_connection.h"
#include "ledger_backend/server/http_server.h"
#include "ledger_backend/server/request_handler.h"
#include "ledger_backend/server/responses.h"
#include "live_server.h"

namespace {

using common::Json;
using server::ApiError;

// One handler on one end of a socket pair; the test reads what it writes from the other end.
class HandlerBench {
 public:
  // The body is sent before anything reads it, so it must fit into the socket buffer or the
  // constructor blocks; AcceptsExactlyTheLargestBody feeds its pair from a thread for that reason.
  // Shutting down the sending side afterwards gives the handler an end of stream where a body is
  // shorter than declared.
  explicit HandlerBench(std::vector<std::pair<std::string, std::string>> headers = {},
                        std::string body = "") {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    ours_ = fds[1];
    connection_.fd = fds[0];
    connection_.request.method = "POST";
    connection_.request.target = "/api/x";
    connection_.request.version = "HTTP/1.1";
    connection_.request.headers = std::move(headers);
    if (!body.empty()) {
      [[maybe_unused]] auto n = ::send(ours_, body.data(), body.size(), 0);
    }
    ::shutdown(ours_, SHUT_WR);
    server_->quiet = true;
    handler_ = std::make_unique<server::LedgerRequestHandler>(*server_, connection_);
  }
  ~HandlerBench() {
    ::close(connection_.fd);
    ::close(ours_);
  }

  server::LedgerRequestHandler& handler() { return *handler_; }

  // Everything the handler wrote.
  server_test::Response written() {
    ::shutdown(connection_.fd, SHUT_WR);
    std::string raw;
    char buffer[4096];
    // The loop ends at 0 because the handler's sending side was shut down above; without that it
    // would wait forever. The handler cannot write afterwards, so call this last and once per
    // bench. An answer must fit into the socket buffer, as nothing drains it earlier.
    ssize_t n;
    while ((n = ::recv(ours_, buffer, sizeof(buffer), 0)) > 0) raw.append(buffer, static_cast<std::size_t>(n));
    return server_test::parse_response(raw);
  }

 private:
  // The bench never calls serve_forever; tests call the handler's methods directly.
  std::shared_ptr<server::LedgerHTTPServer> server_ =
      std::make_shared<server::LedgerHTTPServer>("127.0.0.1", 0);
  server::HttpConnection connection_;
  int ours_ = -1;
  // Declared last so that it is destroyed before the server and the connection it was built from.
  std::unique_ptr<server::LedgerRequestHandler> handler_;
};

// Gives the status of the ApiError that `call` throws and stores its text in `message`. A normal
// return gives 0 and leaves `message` untouched; any other exception passes through and fails the
// test.
int api_status_of(const std::function<void()>& call, std::string* message) {
  try {
    call();
  } catch (const ApiError& e) {
    *message = e.what();
    return e.status();
  }
  return 0;
}

// `optional` matters only when there is no body: three spaces are a body and fail as JSON even
// when it is true. An absent length counts as no body, but an empty header value is an error. The
// 413 rows send no body bytes, so the declared length alone decides, even when it does not fit 64
// bits. Of duplicate keys the last one wins.
TEST(JsonBody, ReadsOneObjectWithinTheLimits) {
  struct Row {
    std::optional<std::string> length;  // Content-Length header, if any
    std::string body;
    bool optional;
    int status;  // 0: accepted
    std::string message_or_json;
  } rows[] = {
      {std::nullopt, "", true, 0, "{}"},
      {std::nullopt, "", false, 400, "请求体不能为空，需为 JSON 对象"},
      {"0", "", false, 400, "请求体不能为空，需为 JSON 对象"},
      {"0", "", true, 0, "{}"},
      {"", "", true, 400, "Content-Length 无效"},
      {"abc", "", true, 400, "Content-Length 无效"},
      {"1.5", "", true, 400, "Content-Length 无效"},
      {"-1", "", true, 400, "Content-Length 无效"},
      {"2097153", "", true, 413, "请求体过大"},
      {"99999999999999999999999", "", true, 413, "请求体过大"},
      {"2", "{}", false, 0, "{}"},
      {" 7 ", R"({"a":1})", false, 0, R"({"a": 1})"},
      {"+7", R"({"a":1})", false, 0, R"({"a": 1})"},
      {"3", "   ", true, 400, "请求体不是合法 JSON"},
      {"5", "\xEF\xBB\xBF{}", true, 400, "请求体不是合法 JSON"},
      {"3", "{\xFF}", true, 400, "请求体不是合法 JSON"},
      {"4", "null", true, 400, "请求体必须是 JSON 对象"},
      {"3", "[1]", true, 400, "请求体必须是 JSON 对象"},
      {"1", "7", true, 400, "请求体必须是 JSON 对象"},
      {"4", "\"x\"", true, 400, "请求体必须是 JSON 对象"},
      {"13", R"({"a":1,"a":2})", true, 0, R"({"a": 2})"},
      // Bytes past the declared length are never read; a short stream is used as it is.
      {"2", "{}garbage", false, 0, "{}"},
      {"50", R"({"b":true})", false, 0, R"({"b": true})"},
  };
  for (const Row& row : rows) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (row.length) headers.emplace_back("Content-Length", *row.length);
    // Each row needs its own bench, since reading consumes the stream and its sending side is
    // already shut.
    HandlerBench bench(headers, row.body);
    std::string message;
    Json value;
    int status = api_status_of([&] { value = bench.handler()._json_body(row.optional); }, &message);
    EXPECT_EQ(status, row.status) << row.length.value_or("(none)") << " " << row.body;
    // The last column holds the expected JSON for accepted rows and the error text for the others.
    if (status == 0) {
      EXPECT_EQ(common::dump_json(value), row.message_or_json) << row.body;
    } else {
      EXPECT_EQ(message, row.message_or_json) << row.body;
    }
  }
  // The reader accepts the bare word NaN, which standard JSON does not have, and keeps it as a
  // number; the sending side turns such values into null.
  HandlerBench nan_body({{"Content-Length", "9"}}, R"({"a":NaN})");
  EXPECT_TRUE(std::isnan(nan_body.handler()._json_body().at("a").get<double>()));
}

TEST(JsonBody, AcceptsExactlyTheLargestBody) {
  // The frame takes 9 bytes, 7 before the filler and 2 after it, so the whole text is exactly
  // MAX_BODY_BYTES long.
  std::string body = "{\"k\": \"" + std::string(server::MAX_BODY_BYTES - 9, 'x') + "\"}";
  ASSERT_EQ(body.size(), static_cast<std::size_t>(server::MAX_BODY_BYTES));
  std::thread writer;  // the body exceeds the socket buffer, so the pair is fed from a thread
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  writer = std::thread([&] {
    std::string_view rest = body;
    while (!rest.empty()) {
      // One send may take only part of the data, so the loop goes on with the rest.
      ssize_t n = ::send(fds[1], rest.data(), rest.size(), 0);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  auto server = std::make_shared<server::LedgerHTTPServer>("127.0.0.1", 0);
  server->quiet = true;
  server::HttpConnection connection;
  connection.fd = fds[0];
  connection.request.headers = {{"Content-Length", std::to_string(body.size())}};
  server::LedgerRequestHandler handler(*server, connection);
  // The body must be read before the join: the writer can finish only as the socket is drained.
  // The descriptors are closed after the join, so the writer never sends on a closed one.
  Json value = handler._json_body();
  writer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(value.at("k").get<std::string>().size(), body.size() - 9);
}

TEST(SendJson, NonFiniteFloatsBecomeNullAndLengthCountsBytes) {
  HandlerBench bench;
  Json payload = Json::object();
  payload["x"] = std::numeric_limits<double>::quiet_NaN();
  payload["y"] = Json::array({std::numeric_limits<double>::infinity(), 1.5});
  payload["z"] = Json::array({1, -std::numeric_limits<double>::infinity()});
  payload["m"] = "请求体过大";
  bench.handler()._send_json(payload, 201);
  server_test::Response r = bench.written();
  // The answer says HTTP/1.0 although the bench's request is HTTP/1.1.
  EXPECT_EQ(r.status_line, "HTTP/1.0 201 Created");
  EXPECT_EQ(r.body, R"({"x": null, "y": [null, 1.5], "z": [1, null], "m": "请求体过大"})");
  // The five Chinese characters take 3 bytes each in UTF-8, so a count of characters would be 10
  // too small and the client would cut the body short.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
}

TEST(SendBytes, ExtraHeadersFollowInOrderAndBadHeadersWriteNothing) {
  HandlerBench bench;
  bench.handler()._send_bytes("a,b\r\n", "text/csv; charset=utf-8", 200, {{"A", "1"}, {"B", "x:y"}});
  server_test::Response r = bench.written();
  // Two headers come before Content-Type, then the length and the extra headers in the order
  // given.
  ASSERT_EQ(r.headers.size(), 6u);
  EXPECT_EQ(r.headers[2].first, "Content-Type");
  EXPECT_EQ(r.headers[3], std::make_pair(std::string("Content-Length"), std::string("5")));
  EXPECT_EQ(r.headers[4], std::make_pair(std::string("A"), std::string("1")));
  EXPECT_EQ(r.headers[5], std::make_pair(std::string("B"), std::string("x:y")));
  // _send_json adds no-store itself; callers of _send_bytes must pass it if they want it.
  EXPECT_FALSE(r.header("Cache-Control").has_value());

  // Line breaks and NUL are refused, and so is a colon in a name, though a value may hold one, as
  // "x:y" above. The NUL string needs its explicit length, or it would end after "a".
  const server::HeaderList bad[] = {{{"X-A", "a\nb"}}, {{"X:A", "1"}}, {{"X-A", std::string("a\0b", 3)}},
                                    {{"X\rA", "1"}}};
  for (const auto& headers : bad) {
    HandlerBench refused;
    try {
      refused.handler()._send_bytes("body", "text/plain", 200, headers);
      ADD_FAILURE() << headers.front().first;
    } catch (const common::ValueError& e) {
      EXPECT_STREQ(e.what(), "响应头包含非法字符");
    }
    // The headers are checked before the first byte goes out, so no half-written answer is left on
    // the connection.
    EXPECT_EQ(refused.written().raw, "") << headers.front().first;
  }
}

TEST(IntParam, AbsentAndBlankGiveTheDefault) {
  HandlerBench bench;
  auto& handler = bench.handler();
  // Setting the parsed query directly skips the target. The value of "w" is written in full-width
  // digits, which are read as 12.
  handler._query = {{"page", ""}, {"n", "-3"}, {"w", "１２"}, {"bad", "abc"}, {"frac", "2.5"}};
  EXPECT_EQ(handler._int_param("page", 1), 1);
  EXPECT_EQ(handler._int_param("missing", 7), 7);
  EXPECT_EQ(handler._int_param("n", 1), -3);
  EXPECT_EQ(handler._int_param("w", 1), 12);
  for (const char* name : {"bad", "frac"}) {
    std::string message;
    EXPECT_EQ(api_status_of([&] { handler._int_param(name, 1); }, &message), 400) << name;
    EXPECT_EQ(message, std::string("参数 ") + name + " 必须是整数");
  }
}

TEST(JsonSafe, ReplacesNonFiniteValuesKeepingKeysAndOrder) {
  Json value = Json::parse(R"({"b": 1, "a": [2.5, {"c": null}]})");
  // JSON text has no spelling for infinity or NaN, so these values are put in after parsing, one
  // of them inside an object within an array to cover the recursion.
  value["a"][1]["d"] = -std::numeric_limits<double>::infinity();
  value["n"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(common::dump_json(server::_json_safe(value), {.non_finite = common::NonFinite::Error}),
            R"({"b": 1, "a": [2.5, {"c": null, "d": null}], "n": null})");
  // A bare value at the top level is replaced too, not just members of containers.
  EXPECT_TRUE(server::_json_safe(Json(std::nan(""))).is_null());
}

// An ApiError keeps its own status and text. Of the database and system errors only some have a
// status of their own: a failed constraint gives 409 and ENOENT 404, while a locked database or
// EACCES ends as 500 in the next test. The system_error text is taken from what(), because the
// library adds the system's description to it.
TEST(ErrorMapping, KindsMapInOrder) {
  struct Row {
    std::exception_ptr error;
    int status;
    std::string message;
  } rows[] = {
      {std::make_exception_ptr(ApiError(418, "自定义")), 418, "自定义"},
      {std::make_exception_ptr(common::ValueError("数值无效")), 400, "数值无效"},
      {std::make_exception_ptr(db::DatabaseError("UNIQUE constraint failed: periods.name", 2067)), 409,
       "数据约束冲突: UNIQUE constraint failed: periods.name"},
      {std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "找不到原始 Excel 文件: /x")),
       404, std::system_error(ENOENT, std::generic_category(), "找不到原始 Excel 文件: /x").what()},
  };
  for (const Row& row : rows) {
    server::ErrorAnswer answer = server::map_error(row.error);
    EXPECT_EQ(answer.status, row.status) << row.message;
    EXPECT_EQ(answer.message, row.message);
  }
}

// The client gets only a reference, and the same reference starts the log line, which links the
// two. The thrown 42 is no std::exception, so the mapping must also handle types it cannot ask for
// a text.
TEST(ErrorMapping, UnexpectedErrorsCarryAReferenceAlsoOnStandardError) {
  const std::exception_ptr errors[] = {
      std::make_exception_ptr(std::runtime_error("boom\nsecond line")),
      std::make_exception_ptr(db::DatabaseError("database is locked", 5)),
      std::make_exception_ptr(std::system_error(EACCES, std::generic_category(), "denied")),
      // A platform failure that no handler mapped is no upstream answer of the API's own.
      std::make_exception_ptr(cs_contract::CsContractError("平台返回错误", 500)),
      std::make_exception_ptr(eco_furnace::EcoFurnaceError("ECO 平台错误")),
      std::make_exception_ptr(42),
  };
  for (const auto& error : errors) {
    testing::internal::CaptureStderr();
    server::ErrorAnswer answer = server::map_error(error);
    std::string logged = testing::internal::GetCapturedStderr();
    std::smatch match;
    // The pattern must match the whole message, so none of the error's own text can be in the
    // answer. It is an ASSERT because match[1] is used below.
    ASSERT_TRUE(std::regex_match(answer.message, match, std::regex("服务器内部错误（错误码 ([0-9a-f]{12})）")))
        << answer.message;
    EXPECT_EQ(answer.status, 500);
    EXPECT_TRUE(logged.starts_with("[ledger-error " + match[1].str() + "] ")) << logged;
    // The first line break must also be the last character, so the break inside "boom\nsecond
    // line" must not reach the log as it is.
    EXPECT_EQ(logged.find('\n'), logged.size() - 1) << "one line: " << logged;
  }
}

}  // namespace
