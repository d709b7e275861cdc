#pragma once
// The sync area and its neighbours (reconcile, platform orders): the panel's platform workbench.
// Each handler reads and converts its request values, opens one connection where it needs the
// ledger, calls exactly one sync-service operation and sends its result unchanged. Handlers keep
// no state, take no lock and open no transaction; credentials are read from the server's own
// secrets.json on every request that needs them and never sent back.
//
// The request values of these endpoints follow one reading: a value is empty when it is null,
// false, 0, "", [] or {}; a flag is true exactly when non-empty, its default applying only to an
// absent key; an alias key is read only when the main key is absent.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/server/route_table.h"
#include "ledger_backend/sync_service/context.h"

namespace server {

// The member `key` of the body, or nullptr when absent (a null member is present).
const common::Json* _body_value(const common::Json& body, std::string_view key);
// The member `key`, or `alias` when `key` is absent.
const common::Json* _body_value_or_alias(const common::Json& body, std::string_view key, std::string_view alias);
// Flag conversion: `fallback` when absent, else whether the value is non-empty.
bool _body_flag(const common::Json& body, std::string_view key, bool fallback);

// Integer conversion of a request value: integers unchanged, fractions truncated toward zero, a
// base-10 integer text (blanks and a sign allowed), true and false as 1 and 0; nullopt for
// anything else (other texts, lists, objects, non-finite or out-of-range numbers, null).
std::optional<std::int64_t> _request_int(const common::Json& value);
// Decimal conversion: numbers unchanged, a decimal text, true and false as 1.0 and 0.0; nullopt
// for anything else.
std::optional<double> _request_decimal(const common::Json& value);
// Text conversion: a text unchanged, an integer as its digits, anything else its text form.
std::string _request_text(const common::Json& value);

// What a sync operation of this request works with: `conn` (null for operations without the
// ledger), the server's secrets.json and the server's platform route, the machine's clock.
sync_service::SyncContext _sync_context(const RequestContext& ctx, db::LedgerConnection* conn = nullptr);

// Runs `operation` with the request's sync context on a ledger connection of its own, which is
// closed before the result is returned or the operation's error leaves.
common::Json _with_ledger(RequestContext& ctx,
                          const std::function<common::Json(sync_service::SyncContext& sync)>& operation);

// Route registrations, in the order routes.cpp calls them.
void register_sync_routes(RouteTable& table);            // sync run and status
void register_reconcile_routes(RouteTable& table);       // candidates, manual bindings, unbinding
void register_direct_order_routes(RouteTable& table);    // orders collected on the user's machine
void register_platform_order_routes(RouteTable& table);  // order list, ECO order queries and actions

}  // namespace server
