// The settings page's account endpoints: the two connection tests, the ECO key generation and the
// ECO QR login. Each is a thin layer over one sync-service operation, which stores what it learns
// in the server's secrets.json itself; tokens and keys never travel back to the panel.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "ledger_backend/clients/cs_contract/errors.h"
#include "ledger_backend/clients/eco_furnace/errors.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/config/base_url.h"
#include "ledger_backend/config/secrets.h"
#include "ledger_backend/net/errors.h"
#include "ledger_backend/server/api_error.h"
#include "ledger_backend/server/handlers/settings/settings_handlers.h"
#include "ledger_backend/server/http_server.h"
#include "ledger_backend/server/route_table.h"
#include "ledger_backend/sync_service/sync_service.h"

namespace server {

using common::Json;
using common::member;

namespace {

// How each account endpoint answers the failures of its operation: value errors, either platform
// client's error and failures to reach a platform, all with the endpoint's own status and their
// text. Every other error, a database or file error included, takes the central mapping.
ErrorRules account_operation_errors(int status) {
  return {status_for<common::ValueError>(status), status_for<cs_contract::CsContractError>(status),
          status_for<eco_furnace::EcoFurnaceError>(status), status_for<net::HttpClientError>(status)};
}

}  // namespace

Json _run_account_operation(int status, const std::function<Json()>& operation) {
  try {
    return operation();
  } catch (...) {
    std::optional<ErrorAnswer> answer = declared_answer(std::current_exception(), account_operation_errors(status));
    if (!answer) throw;
    throw ApiError(answer->status, answer->message);
  }
}

namespace {

bool is_set(const Json* value) { return value != nullptr && common::is_truthy(*value); }

// Saves a test's overrides into one section of the server's file, read afresh under the
// credentials lock, and returns the document the test then runs on; without overrides nothing is
// written and `loaded` is that document.
Json with_overrides(Json loaded, const std::string& path, const std::string& section_name,
                    const config::SecretFields& changes) {
  if (changes.empty()) return loaded;
  return config::save_secret_fields(path, section_name, changes);
}

// What the operations work with: the server's credentials file and platform route, the machine's
// clock, no database.
sync_service::SyncContext sync_context(const RequestContext& ctx) {
  sync_service::SyncContext context;
  context.secrets_path = ctx.server().secrets_path;
  context.route = ctx.server().test_route;
  return context;
}

// A new object with exactly `fields`, in order, each taken from `result` or null.
template <std::size_t N>
Json whitelisted(const Json& result, const std::array<std::string_view, N>& fields) {
  Json reply = Json::object();
  for (std::string_view field : fields) reply[std::string(field)] = common::member_or_null(result, field);
  return reply;
}

std::string query_value(const RequestContext& ctx, const char* key) {
  auto it = ctx._query.find(key);
  return it == ctx._query.end() ? std::string() : it->second;
}

// One connection test: the optional body, the sync service, the stored credentials, then the
// body's overrides of `section` (`overrides` checks them and may refuse, before anything is
// written), saved when there are any, and `test` run on the document as saved.
void run_connection_test(RequestContext& ctx, const std::string& section,
                         const std::function<config::SecretFields(const Json& body)>& overrides,
                         Json (*test)(Json&, const sync_service::SyncContext&)) {
  Json body = ctx._json_body(true);
  ctx._require_module(SYNC_SERVICE_MODULE);
  const sync_service::SyncContext sync = sync_context(ctx);
  Json loaded = config::load_secrets(sync.secrets_path);
  const config::SecretFields changes = overrides(body);
  Json secrets = with_overrides(std::move(loaded), sync.secrets_path, section, changes);
  ctx._send_json(ctx._operation([&] { return test(secrets, sync); }));
}

config::SecretFields cs_contract_overrides(const Json& body) {
  config::SecretFields changes;
  if (const Json* url = member(body, "base_url"); is_set(url)) {
    changes.emplace_back("base_url", config::validate_upstream_base_url(*url, config::CS_CONTRACT_ALLOWED_HOSTS(),
                                                                        config::CS_CONTRACT_BASE_URL));
  }
  if (const Json* username = member(body, "username"); username != nullptr && !username->is_null()) {
    std::string text = common::strip(common::text_form(*username));
    if (!text.empty()) {
      // A new login name, even the stored one, makes the test log in afresh.
      changes.emplace_back("username", std::move(text));
      changes.emplace_back("token", "");
    }
  }
  if (const Json* password = member(body, "password"); is_set(password)) {
    changes.emplace_back("password", common::text_form(*password));
    changes.emplace_back("token", "");
  }
  return changes;
}

config::SecretFields eco_overrides(const Json& body) {
  config::SecretFields changes;
  if (const Json* url = member(body, "openapi_base_url"); is_set(url)) {
    changes.emplace_back("openapi_base_url",
                         config::validate_upstream_base_url(*url, config::ECO_OPENAPI_ALLOWED_HOSTS(),
                                                            config::ECO_OPENAPI_BASE_URL));
  }
  for (const char* key : {"partner_id", "rsa_private_key", "rsa_public_key", "token", "refresh_token", "device_id"}) {
    if (const Json* value = member(body, key); is_set(value)) {
      changes.emplace_back(key, common::strip(common::text_form(*value)));
    }
  }
  return changes;
}

void _handle_test_cs_contract(RequestContext& ctx) {
  run_connection_test(ctx, "cs_contract", cs_contract_overrides, sync_service::test_cs_contract);
}

void _handle_test_eco(RequestContext& ctx) {
  run_connection_test(ctx, "eco", eco_overrides, sync_service::test_eco_furnace);
}

void _handle_eco_rsa_generate(RequestContext& ctx) {
  ctx._require_module(SYNC_SERVICE_MODULE);
  const sync_service::SyncContext sync = sync_context(ctx);
  Json secrets = config::load_secrets(sync.secrets_path);
  ctx._send_json(ctx._operation([&] { return sync_service::generate_eco_rsa_keys(secrets, sync); }));
}

void _handle_eco_qr_start(RequestContext& ctx) {
  ctx._require_module(SYNC_SERVICE_MODULE);
  const sync_service::SyncContext sync = sync_context(ctx);
  Json result = ctx._operation([&] { return sync_service::eco_qr_start(sync); });
  ctx._send_json(whitelisted(result, sync_service::QR_START_PUBLIC_FIELDS));
}

void _handle_eco_qr_poll(RequestContext& ctx) {
  std::string qr_code_id = query_value(ctx, "qrCodeId");
  if (qr_code_id.empty()) qr_code_id = query_value(ctx, "qr_code_id");
  std::string client_id = query_value(ctx, "clientId");
  if (client_id.empty()) client_id = query_value(ctx, "client_id");
  if (qr_code_id.empty()) throw ApiError(400, "缺少 qrCodeId 参数");

  ctx._require_module(SYNC_SERVICE_MODULE);
  const sync_service::SyncContext sync = sync_context(ctx);
  Json secrets = config::load_secrets(sync.secrets_path);
  Json result = ctx._operation([&] { return sync_service::eco_qr_poll(qr_code_id, secrets, sync, client_id); });
  // The operation's state is in its public form already (sync_service::qr_public_state).
  ctx._send_json(whitelisted(result, sync_service::QR_POLL_PUBLIC_FIELDS));
}

}  // namespace

void _register_account_routes(RouteTable& table) {
  table.add("POST", "/api/settings/test-cs-contract", _handle_test_cs_contract, account_operation_errors(400));
  table.add("POST", "/api/settings/test-eco", _handle_test_eco, account_operation_errors(400));
  table.add("POST", "/api/settings/eco-rsa-generate", _handle_eco_rsa_generate, account_operation_errors(500));
  table.add("POST", "/api/settings/eco-qr/start", _handle_eco_qr_start, account_operation_errors(502));
  table.add("GET", "/api/settings/eco-qr/poll", _handle_eco_qr_poll, account_operation_errors(400));
}

}  // namespace server
