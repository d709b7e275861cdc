/*
 * Reads a handler's input and writes its answer. Bad input is thrown as ApiError, which _dispatch
 * catches and sends back through the same _send_json that handlers use. Both send helpers end in
 * _write_response, whose `answered` flag tells the error path whether an answer can still be sent.
 * A process-wide set of component names, guarded by one mutex, decides whether _require_module
 * lets a handler go on.
 */
#include "ledger_backend/server/responses.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <set>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/server/guards.h"
#include "ledger_backend/server/http_connection.h"
#include "ledger_backend/server/http_server.h"
#include "ledger_backend/server/request_handler.h"

namespace server {
namespace {

// A local static is built on first use, so register_component also works when called from another
// file's static initialiser.
std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Callers must hold registry_mutex() for as long as they use the returned reference.
std::set<std::string>& registry() {
  static std::set<std::string> names;
  return names;
}

// A CR or LF would end the header line early and turn the rest into another line. A colon would
// end a name early but is ordinary in a value, hence the flag.
bool has_forbidden_char(std::string_view text, bool colon_forbidden) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0' || (colon_forbidden && c == ':')) return true;
  }
  return false;
}

}  // namespace

// JSON has no form for NaN or infinity, so they become null at any depth. The result is a rebuilt
// copy; the argument stays unchanged.
common::Json _json_safe(const common::Json& value) {
  if (value.is_number_float()) {
    return std::isfinite(value.get<double>()) ? value : common::Json(nullptr);
  }
  if (value.is_object()) {
    common::Json out = common::Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = _json_safe(it.value());
    return out;
  }
  if (value.is_array()) {
    common::Json out = common::Json::array();
    for (const auto& item : value) out.push_back(_json_safe(item));
    return out;
  }
  return value;
}

common::Json _row_to_dict(const db::Row& row) { return row.to_object(); }

void register_component(const std::string& dotted) {
  std::lock_guard lock(registry_mutex());
  registry().insert(dotted);
}

bool component_available(const std::string& dotted) {
  std::lock_guard lock(registry_mutex());
  return registry().count(dotted) > 0;
}

// The declared length is judged before any body byte is read, so an oversized request gets 413
// without a read. `optional` excuses only a missing or zero-length body: one that is present must
// still be a valid object.
common::Json LedgerRequestHandler::_json_body(bool optional) {
  std::int64_t length = 0;
  if (std::optional<std::string> declared = header("Content-Length")) {
    std::optional<std::int64_t> parsed = parse_header_integer(*declared);
    if (!parsed || *parsed < 0) throw ApiError(400, "Content-Length 无效");
    if (*parsed > MAX_BODY_BYTES) throw ApiError(413, "请求体过大");
    length = *parsed;
  }
  if (length == 0) {
    if (optional) return common::Json::object();
    throw ApiError(400, "请求体不能为空，需为 JSON 对象");
  }
  std::string body = connection_.read_body(static_cast<std::size_t>(length));
  common::Json value;
  try {
    value = common::parse_json(body);
  } catch (const common::ValueError&) {
    // Replacing the parser's ValueError fixes the status at 400 here.
    throw ApiError(400, "请求体不是合法 JSON");
  }
  // Text such as "[]" or "3" parses as JSON but stops here, so handlers can look up keys without
  // checking the type.
  if (!value.is_object()) throw ApiError(400, "请求体必须是 JSON 对象");
  return value;
}

void LedgerRequestHandler::_send_json(const common::Json& payload, int status) {
  // Non-finite floats are written as null, as _json_safe would make them.
  auto body = std::make_shared<const std::string>(common::dump_json(payload));
  // Handed over whole: what the socket does not take is held as this text, not a copy of it.
  const SharedAnswerBytes handed(body, *body);
  // `handed` must stay in scope until this call returns. The length is in bytes, so a two-byte
  // UTF-8 character counts as two.
  _write_response(status,
                  {{"Content-Type", "application/json; charset=utf-8"},
                   {"Content-Length", std::to_string(body->size())},
                   {"Cache-Control", "no-store"}},
                  *body);
}

void LedgerRequestHandler::_send_bytes(std::string_view body, std::string_view content_type,
                                       int status, const HeaderList& extra_headers) {
  HeaderList headers = {{"Content-Type", std::string(content_type)},
                        {"Content-Length", std::to_string(body.size())}};
  // Appended, not merged: an extra header that repeats one of the two above would be sent twice.
  headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
  _write_response(status, headers, body);
}

void LedgerRequestHandler::_write_response(int status, const HeaderList& headers,
                                           std::string_view body) {
  // Runs before `answered` is set, so a refused header can still be turned into an error answer.
  for (const auto& [name, value] : headers) {
    if (has_forbidden_char(name, true) || has_forbidden_char(value, false)) {
      throw common::ValueError("响应头包含非法字符");
    }
  }
  std::string head = format_response_head(status, headers);
  log_message("\"" + connection_.request.method + " " + connection_.request.target + " " +
              connection_.request.version + "\" " + std::to_string(status) + " -");
  // Set before the first write, because a write that fails midway may already have sent bytes;
  // _answer_error then rethrows instead of starting a second answer.
  connection_.answered = true;
  connection_.write_all(head);
  connection_.write_all(body);
}

std::int64_t LedgerRequestHandler::_int_param(const std::string& name, std::int64_t default_value) {
  auto it = _query.find(name);
  // "?limit=" is stored with a blank value and gets the default, just like a missing key.
  if (it == _query.end() || it->second.empty()) return default_value;
  std::optional<std::int64_t> value = common::parse_int_text(it->second);
  if (!value) throw ApiError(400, "参数 " + name + " 必须是整数");
  return *value;
}

void LedgerRequestHandler::_require_module(const std::string& dotted) {
  if (!component_available(dotted)) throw ApiError(501, std::string(SYNC_PENDING_MESSAGE));
}

db::LedgerConnection LedgerRequestHandler::_connect() {
  db::KeptConnection* kept = worker_ledger_connection();
  // The kept connection serves only when it was opened for this server's path. Off a worker thread
  // the pointer is null, and a new connection is opened below.
  if (kept != nullptr && kept->db_path() == server_.db_path) return kept->lease();
  return db::init_db(server_.db_path);
}

}  // namespace server
