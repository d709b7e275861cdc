// How the workbench endpoints read the values of a JSON body.
#include <cmath>
#include <limits>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/server/handlers/sync/sync_handlers.h"
#include "ledger_backend/server/http_server.h"

namespace server {

using common::Json;

const Json* _body_value(const Json& body, std::string_view key) { return common::member(body, key); }

const Json* _body_value_or_alias(const Json& body, std::string_view key, std::string_view alias) {
  // A main key present with null still hides its alias.
  if (const Json* value = common::member(body, key)) return value;
  return common::member(body, alias);
}

bool _body_flag(const Json& body, std::string_view key, bool fallback) {
  // A key sent as null is present, so it reads as false and does not take the fallback: a body
  // with "run_reconcile": null turns reconciling off even though its default is true.
  const Json* value = common::member(body, key);
  return value == nullptr ? fallback : common::is_truthy(*value);
}

std::optional<std::int64_t> _request_int(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const std::uint64_t number = value.get<std::uint64_t>();
      // The JSON parser stores non-negative integers as unsigned, so a plain 5 arrives here. Above
      // 2^63 - 1 the cast could not keep the value, so such a number is refused.
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(number);
    }
    case Json::value_t::number_float: {
      // Truncating first makes the range test apply to the integer part: -2.7 becomes -2. NaN and
      // infinities pass through trunc unchanged and are caught by the finite test, which must
      // precede the cast because converting an out-of-range double is undefined behaviour.
      const double truncated = std::trunc(value.get<double>());
      // 2^63 itself does not fit; every finite double below it in magnitude does.
      if (!std::isfinite(truncated) || truncated >= 9223372036854775808.0 || truncated < -9223372036854775808.0) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(truncated);
    }
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::string:
      return common::parse_int_text(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

std::optional<double> _request_decimal(const Json& value) {
  if (value.is_string()) return common::parse_float_text(value.get_ref<const std::string&>());
  // is_number() is false for a JSON boolean, so booleans need their own test.
  if (value.is_number() || value.is_boolean()) return common::read_number(value);
  return std::nullopt;
}

std::string _request_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return common::text_form(value);
}

sync_service::SyncContext _sync_context(const RequestContext& ctx, db::LedgerConnection* conn) {
  sync_service::SyncContext context;
  // The context only borrows the connection, so the caller must keep it open for as long as the
  // context is used.
  context.conn = conn;
  context.secrets_path = ctx.server().secrets_path;
  context.route = ctx.server().test_route;
  return context;
}

Json _with_ledger(RequestContext& ctx, const std::function<Json(sync_service::SyncContext& sync)>& operation) {
  // Declared before the context that points to it, the connection outlives that context. The
  // operation must not keep the context or its pointer after returning.
  db::LedgerConnection conn = ctx._connect();
  sync_service::SyncContext sync = _sync_context(ctx, &conn);
  return operation(sync);
}

}  // namespace server
