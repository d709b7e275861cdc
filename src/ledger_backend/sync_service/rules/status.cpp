/*
 * Judges an order row by reducing its status values to normalised tokens and looking these up in
 * constant sets. Settlement takes two steps: the status, or else the state code, must give a
 * settled token, and then no status field in the raw JSON may give an unsettled one. Cancellation
 * and currency work differently: they search the status text for markers first and turn to the raw
 * JSON when none is found. Nothing is kept between calls.
 */
#include "ledger_backend/sync_service/rules/status.h"

#include <algorithm>
#include <string_view>

#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/sync_service/rules/platform.h"
#include "ledger_backend/sync_service/rules/raw_json.h"

namespace sync_service {

using common::member_or_null;

namespace {

// The result holds references, not copies, so the row must outlive it; the overloads below use it
// within a single call expression.
OrderStatusFields fields_of(const common::Json& row) {
  return {member_or_null(row, "platform"), member_or_null(row, "status"), member_or_null(row, "state_code"),
          member_or_null(row, "raw_json")};
}

// The code of a stripped "未知状态(N)" label; the prefix test spares the pattern every other token.
std::string unknown_code_of(const std::string& stripped) {
  if (!std::string_view(stripped).starts_with("未知状态")) return "";
  return _UNKNOWN_STATUS_CODE_RE.search(stripped, 1).value_or("");
}

// Such values would still have a text form, and that text would count as an unsettled token, so
// callers drop them before making one.
bool is_container_or_boolean(const common::Json& value) {
  return value.is_object() || value.is_array() || value.is_binary() || value.is_boolean();
}

// The platform's own settled tokens. ECO also counts every state code its response model calls
// completed ("2" among them), so that a completed ECO order is settled here too.
bool platform_token_settled(std::string_view code, std::string_view token) {
  if (code.empty()) return false;
  for (const auto& entry : _SETTLED_STATUS_BY_PLATFORM) {
    if (entry.platform == code && entry.tokens.contains(token)) return true;
  }
  // The table is searched first, so this adds just the codes it lacks: "2" is absent from ECO's
  // tokens but is found here, while "100" has already matched above.
  if (code == "ECO") {
    const auto& completed = _ECO_COMPLETED_STATE_CODES;
    return std::find(completed.begin(), completed.end(), token) != completed.end();
  }
  return false;
}

// Expects a token already normalised by _status_token, since the sets hold lower-case text and are
// compared exactly.
bool token_is_settled(std::string_view code, const std::string& token) {
  if (token.empty()) return false;
  if (_SETTLED_STATUS_COMMON.contains(token)) return true;
  if (platform_token_settled(code, token)) return true;
  const std::string unknown = unknown_code_of(token);
  // For YOUYOU, "未知状态(340)" is in no set, but its code "340" is one of the platform's tokens, so
  // the label counts as settled. With an empty platform code it does not.
  return !unknown.empty() && platform_token_settled(code, unknown);
}

bool number_equals(const common::Json& value, double expected) {
  if (!value.is_number()) return false;
  return value.get<double>() == expected;
}

}  // namespace

// Stripping comes first because the prefix test looks at the very first character.
std::string _unknown_status_code(const common::Json& text) {
  return unknown_code_of(common::strip(common::text_if_set(text)));
}

std::string _status_token(const common::Json& value) {
  if (value.is_null()) return "";
  const std::string text = common::strip(common::text_form(value));
  if (text.empty()) return "";
  // The marker ends in "]": a status without one is spared the pattern.
  if (text.find(']') == std::string::npos) return common::to_lower(text);
  return common::to_lower(common::strip(_CURRENCY_SUFFIX_RE.remove_all(text)));
}

bool _status_token_is_settled(const common::Json& platform, const common::Json& status) {
  return token_is_settled(_canonical_platform(platform), _status_token(status));
}

// A null or blank value has an empty token and so contradicts nothing, although
// _status_token_is_settled also rejects it: the two are not opposites.
bool _status_token_contradicts_settlement(const common::Json& platform, const common::Json& value) {
  if (is_container_or_boolean(value)) return false;
  const std::string token = _status_token(value);
  if (token.empty()) return false;
  return !token_is_settled(_canonical_platform(platform), token);
}

bool _raw_status_contradicts_settlement(const common::Json& platform, const common::Json& raw_json) {
  // Missing, unreadable or empty raw JSON is no contradiction; the row's own status then decides
  // alone.
  if (!common::is_truthy(raw_json)) return false;
  common::Json storage;
  const common::Json* raw = raw_json_object(raw_json, storage);
  if (raw == nullptr || raw->empty()) return false;
  const std::string code = _canonical_platform(platform);
  // Tokens are collected before any is judged, because a placeholder's meaning depends on the
  // other fields, whichever order they come in.
  std::vector<std::string> tokens;
  for (const auto& [key, value] : raw->items()) {
    if (!_RAW_STATUS_KEYS_LOWER.contains(common::to_lower(key))) continue;
    if (is_container_or_boolean(value)) continue;
    std::string token = _status_token(value);
    if (!token.empty()) tokens.push_back(std::move(token));
  }
  const bool unknown_code_settled = std::any_of(tokens.begin(), tokens.end(), [&](const std::string& token) {
    return !unknown_code_of(token).empty() && token_is_settled(code, token);
  });
  // For BUFF, "未知" beside "未知状态(10)" is passed over and the order stays settled; "未知" alone, or
  // beside "未知状态(3)", contradicts settlement.
  for (const auto& token : tokens) {
    if (unknown_code_settled && _UNKNOWN_STATUS_PLACEHOLDERS.contains(token)) continue;
    if (!token_is_settled(code, token)) return true;
  }
  return false;
}

bool _is_settled_order_status(const common::Json& platform, const common::Json& status,
                              const common::Json& raw_json) {
  if (!_status_token_is_settled(platform, status)) return false;
  return !_raw_status_contradicts_settlement(platform, raw_json);
}

bool _order_is_settled(const OrderStatusFields& row) {
  if (_is_settled_order_status(row.platform, row.status, row.raw_json)) return true;
  // The state code can make up for an unsettled status, but not for a contradiction in the raw
  // JSON, which is tested again here.
  return _is_settled_order_status(row.platform, row.state_code, row.raw_json);
}

bool _order_is_settled(const common::Json& row) { return _order_is_settled(fields_of(row)); }

std::string _order_currency(const OrderStatusFields& row) {
  const std::string status = common::to_upper(common::text_if_set(row.status));
  if (status.find("[USD]") != std::string::npos) return "USD";
  if (status.find("[CNY]") != std::string::npos) return "CNY";
  // Declared outside the if so that it outlives the pointer, which may refer to an object parsed
  // into it.
  common::Json storage;
  if (const common::Json* obj = raw_json_object(row.raw_json, storage)) {
    std::string currency;
    // An empty or null "currency" counts as absent, so "Currency" gets its turn.
    if (const auto* value = common::member(*obj, "currency"); value && common::is_truthy(*value)) {
      currency = common::text_form(*value);
    } else if (const auto* upper = common::member(*obj, "Currency"); upper && common::is_truthy(*upper)) {
      currency = common::text_form(*upper);
    }
    currency = common::to_upper(common::strip(currency));
    if (!currency.empty()) return currency;
  }
  if (_canonical_platform(row.platform) == "CSFLOAT") return "USD";
  return "CNY";
}

std::string _order_currency(const common::Json& row) { return _order_currency(fields_of(row)); }

// Markers match anywhere in the text, so "Refunded" is caught by "refund"; lower-casing is needed
// because the markers are lower-case.
bool _order_is_cancelled(const OrderStatusFields& row) {
  const std::string status = common::to_lower(common::text_if_set(row.status));
  for (const auto marker : _CANCEL_MARKERS) {
    if (status.find(marker) != std::string::npos) return true;
  }
  common::Json storage;
  if (const common::Json* obj = raw_json_object(row.raw_json, storage)) {
    const auto* status_code = common::member(*obj, "statusCode");
    // The JSON numbers 11 and 11.0 both match, the text "11" does not.
    if (status_code != nullptr && number_equals(*status_code, 11.0)) return true;
    const auto* state_code = common::member(*obj, "OrderStateCode");
    if (state_code != nullptr && number_equals(*state_code, 3.0)) return true;
  }
  return false;
}

bool _order_is_cancelled(const common::Json& row) { return _order_is_cancelled(fields_of(row)); }

}  // namespace sync_service
