#pragma once
// The settings area: the settings page's endpoints. GET and PUT /api/settings read and change the
// application settings and the platform credentials (only ever answered masked; PUT checks its
// whole body before it stores anything); the account endpoints test both platform accounts,
// generate the ECO key pair and run the ECO QR login through the sync service. Handlers read the
// server's own paths on every request and cache nothing; every write to secrets.json goes through
// config::update_secrets. The handlers are reachable only through the route table.

#include <functional>
#include <optional>
#include <string>

#include "ledger_backend/common/json.h"
#include "ledger_backend/server/route_table.h"

namespace server {

// The account endpoints (account_handlers.cpp), appended by register_settings_routes after GET
// and PUT /api/settings.
void _register_account_routes(RouteTable& table);

// How an account endpoint answering `status` for its operation's failures treats what
// `operation` raises, outside a request: an error that the endpoint's rules name (value errors,
// either platform client's error, failures to reach a platform) leaves as ApiError(status, its
// text), every other unchanged. The endpoints declare the same rules on their routes.
common::Json _run_account_operation(int status, const std::function<common::Json()>& operation);

// The ProtectedPathStatus of one path of the companion desktop app: existence, size and
// modification time from one status query (a directory counts as present); the content is never
// opened. No path: {path: "", exists: false, unsupported_platform: true}. Status errors other than
// absence propagate as std::system_error.
common::Json _protected_path_status(const std::optional<std::string>& path);

}  // namespace server
