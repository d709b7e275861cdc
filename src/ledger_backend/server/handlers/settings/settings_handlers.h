#pragma once
// The settings area: the settings page's endpoints. GET and PUT /api/settings read and change the
// application settings and the platform credentials (only ever answered masked); the account
// endpoints test both platform accounts, generate the ECO key pair and run the ECO QR login
// through the sync service. Handlers read the server's own paths on every request and cache
// nothing; every write to secrets.json goes through config::update_secrets.

#include <optional>
#include <string>

#include "ledger_backend/common/json.h"
#include "ledger_backend/server/request_handler.h"

namespace server {

// The component name the account endpoints ask _require_module for.
inline constexpr const char* SYNC_SERVICE_MODULE = "ledger_backend.sync_service";

// GET /api/settings: {settings, secrets (masked), paths, integrity}.
void _handle_get_settings(RequestContext& ctx);
// PUT /api/settings: checks the whole body (credential sections, base URLs, application
// settings) before anything is stored; then the settings and the credentials are stored together
// and answered as {settings, secrets (masked, read back from the file)}.
void _handle_put_settings(RequestContext& ctx);

void _handle_test_cs_contract(RequestContext& ctx);
void _handle_test_eco(RequestContext& ctx);
void _handle_eco_rsa_generate(RequestContext& ctx);
void _handle_eco_qr_start(RequestContext& ctx);
void _handle_eco_qr_poll(RequestContext& ctx);

// The ProtectedPathStatus of one path of the companion desktop app: existence, size and
// modification time from one status query (a directory counts as present); the content is never
// opened. No path: {path: "", exists: false, unsupported_platform: true}. Status errors other than
// absence propagate as std::system_error.
common::Json _protected_path_status(const std::optional<std::string>& path);

// The text a credential value is stored as: a text unchanged; an integer as its digits; a float
// as its shortest text; true and false as True and False; a list or object as its JSON text;
// null as "".
std::string _credential_text(const common::Json& value);

}  // namespace server
