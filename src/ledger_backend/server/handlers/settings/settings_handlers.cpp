// GET and PUT /api/settings, the status of the desktop app's paths, and the area's registration.
#include "ledger_backend/server/handlers/settings/settings_handlers.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/time_text.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/config/base_url.h"
#include "ledger_backend/config/integrity.h"
#include "ledger_backend/config/masking.h"
#include "ledger_backend/config/paths.h"
#include "ledger_backend/config/secrets.h"
#include "ledger_backend/db/settings.h"
#include "ledger_backend/server/api_error.h"
#include "ledger_backend/server/http_server.h"

namespace server {

using common::Json;

namespace {

// One credential section of a PUT body: the keys copied in order, which of them are trimmed, and
// which one is a base URL pinned to its platform.
struct CredentialSection {
  const char* name;
  const char* not_object_message;
  std::vector<const char*> keys;
  std::size_t trimmed_count;  // the first keys are trimmed after the conversion to text
  const char* url_key;
  const config::HostSet& (*allowed_hosts)();
  std::string_view default_url;
};

const CredentialSection CS_CONTRACT_SECTION{
    "cs_contract", "cs_contract 必须是 JSON 对象", {"base_url", "username", "password", "token", "refresh_token"},
    0,             "base_url",                    config::CS_CONTRACT_ALLOWED_HOSTS,
    config::CS_CONTRACT_BASE_URL};
const CredentialSection ECO_SECTION{"eco",
                                    "eco 必须是 JSON 对象",
                                    {"partner_id", "rsa_private_key", "rsa_public_key", "openapi_base_url", "token",
                                     "refresh_token", "device_id", "eco_uid", "nickname"},
                                    4,
                                    "openapi_base_url",
                                    config::ECO_OPENAPI_ALLOWED_HOSTS,
                                    config::ECO_OPENAPI_BASE_URL};

// The fields a PUT body sets in one section, checked: ApiError 400 when the section is no object,
// the base-URL check's ValueError when its URL is refused. Nothing is stored here.
config::SecretFields section_changes(const CredentialSection& shape, const Json& value) {
  if (!value.is_object()) throw ApiError(400, shape.not_object_message);
  config::SecretFields changes;
  for (std::size_t i = 0; i < shape.keys.size(); ++i) {
    auto it = value.find(shape.keys[i]);
    if (it == value.end() || it->is_null()) continue;
    std::string text = std::string(shape.keys[i]) == shape.url_key
                           ? config::validate_upstream_base_url(*it, shape.allowed_hosts(), shape.default_url)
                           : common::text_form(*it);
    if (i < shape.trimmed_count) text = common::strip(text);
    changes.emplace_back(shape.keys[i], std::move(text));
  }
  return changes;
}

Json masked_secrets_of(const std::string& path) { return config::mask_secrets(config::load_secrets(path)); }

}  // namespace

Json _protected_path_status(const std::optional<std::string>& path) {
  if (!path) return Json{{"path", ""}, {"exists", false}, {"unsupported_platform", true}};
  Json status = Json::object();
  status["path"] = *path;
  struct stat st {};
  const bool exists = ::stat(path->c_str(), &st) == 0;
  if (!exists && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
    throw std::system_error(errno, std::generic_category(), "stat " + *path);
  }
  status["exists"] = exists;
  status["read_only"] = true;
  if (!exists) return status;
  status["size"] = static_cast<std::int64_t>(st.st_size);
  status["mtime"] = common::format_local_time(st.st_mtim.tv_sec);
  status["content_read"] = false;
  return status;
}

namespace {

// GET /api/settings: {settings, secrets (masked), paths, integrity}; writes nothing.
void _handle_get_settings(RequestContext& ctx) {
  const LedgerHTTPServer& srv = ctx.server();
  Json settings;
  {
    db::LedgerConnection conn = ctx._connect();
    settings = db::get_settings(conn);
  }
  Json view = Json::object();
  view["settings"] = std::move(settings);
  view["secrets"] = masked_secrets_of(srv.secrets_path);
  view["paths"] = Json{{"db_path", srv.db_path}, {"secrets_path", srv.secrets_path}, {"excel_path", srv.excel_path}};
  Json integrity = Json::object();
  integrity["excel"] = config::get_file_integrity(srv.excel_path);
  integrity["orvane_exe"] = _protected_path_status(config::ORVANE_EXE_PATH());
  integrity["orvane_materials_db"] = _protected_path_status(config::ORVANE_MATERIALS_DB_PATH());
  view["integrity"] = std::move(integrity);
  ctx._send_json(view);
}

// PUT /api/settings: {settings, secrets (masked, read back from the file)}. The application
// settings and the credentials are stored together or not at all.
void _handle_put_settings(RequestContext& ctx) {
  const std::string& secrets_path = ctx.server().secrets_path;
  Json body = ctx._json_body(false);
  // A credentials file that cannot be read or opened fails the request before anything is stored.
  config::load_secrets(secrets_path);

  // Every check of the body comes before the first write: the credential sections and their base
  // URLs here, the application settings inside the transaction below, which stays uncommitted
  // until the credentials are saved too.
  std::vector<std::pair<std::string, config::SecretFields>> credential_changes;
  for (const CredentialSection* shape : {&CS_CONTRACT_SECTION, &ECO_SECTION}) {
    auto it = body.find(shape->name);
    if (it == body.end()) continue;
    credential_changes.emplace_back(shape->name, section_changes(*shape, *it));
  }
  Json update = Json::object();
  for (const char* key : {"est_sell_fee_rate", "usd_cny_rate", "default_period"}) {
    auto it = body.find(key);
    if (it != body.end()) update[key] = *it;
  }

  Json settings;
  db::LedgerConnection conn = ctx._connect();
  {
    std::optional<db::ImmediateTransaction> transaction;
    if (!update.empty()) {
      transaction.emplace(conn);
      settings = ctx._operation([&] { return db::update_settings_in_scope(*transaction, update); });
    } else {
      settings = db::get_settings(conn);
    }
    if (!credential_changes.empty()) {
      config::update_secrets(secrets_path, [&](Json& doc) {
        for (const auto& [section_name, changes] : credential_changes) {
          Json& section = config::set_secret_fields(doc, section_name, changes);
          // Each section is stamped with its own reading of the clock.
          section["updated_at"] = common::now_local_text();
        }
      });
    }
    if (transaction) transaction->commit();
  }
  conn.close();

  Json reply = Json::object();
  reply["settings"] = std::move(settings);
  reply["secrets"] = masked_secrets_of(secrets_path);
  ctx._send_json(reply);
}

}  // namespace

void register_settings_routes(RouteTable& table) {
  table.add("GET", "/api/settings", _handle_get_settings);
  // An application setting that the update refuses.
  table.add("PUT", "/api/settings", _handle_put_settings, {status_for<common::ValueError>(400, "设置值格式不正确")});
  _register_account_routes(table);
}

}  // namespace server
