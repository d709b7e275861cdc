#pragma once
// Whether a platform order is settled, whether it is cancelled, and in which currency its amounts
// are stated: the one judgement every matcher and order view shares. Settled is fail-closed: an
// order counts only when its status is explicitly settled for its platform and no status or code
// in its raw JSON says otherwise. Pure functions over constant tables; any thread; never fail on
// bad data.

#include <string>

#include "ledger_backend/common/json.h"
#include <array>
#include <string_view>
#include <unordered_set>
#include "ledger_backend/common/unicode_pattern.h"

namespace sync_service {

using TextSet = std::unordered_set<std::string_view>;

// An order is cancelled when its lower-cased status contains one of these.
inline constexpr std::array<std::string_view, 7> _CANCEL_MARKERS = {"取消", "cancel", "失败", "fail",
                                                                    "退款", "refund", "撤回"};

// Status tokens (trimmed, currency marker removed, lower-cased) settled on every platform.
inline const TextSet _SETTLED_STATUS_COMMON = {
    "交易完成", "交易成功", "交易保护", "交易保护中", "已完成",   "已结算",       "购买成功",
    "出售成功", "complete", "completed", "done",       "finished", "settled",      "sold",
    "success",  "tradesuccess", "verified"};

// Further settled tokens of one canonical platform code.
struct PlatformSettledTokens {
  std::string_view platform;
  TextSet tokens;
};
inline const std::array<PlatformSettledTokens, 5> _SETTLED_STATUS_BY_PLATFORM = {{
    {"BUFF", {"10", "success"}},
    {"YOUYOU", {"10", "340", "360"}},
    {"CSFLOAT", {"6", "10", "verified"}},
    {"C5", {"10"}},
    {"ECO", {"6", "10", "30", "100", "交易成功", "交易保护", "已完成", "购买成功", "出售成功"}},
}};

// Field names (lower-cased) under which an order's raw object carries a status text or code.
inline const TextSet _RAW_STATUS_KEYS_LOWER = {
    "status",          "state",       "orderstatus",  "order_status", "orderstate",      "order_state",
    "orderstatecode",  "order_state_code", "orderstatusname", "statecode", "state_code", "statetext",
    "state_text",      "statuscode",  "status_code",  "statustext",   "status_text",     "statusname",
    "statusdesc",      "tradestate",  "trade_state",  "tradestatus",  "trade_status",    "tradestatustext"};

// The white space every pattern below means by \s: the code points a string strip removes
// (U+001C..U+001F included, which ICU's own \s lacks).
inline constexpr std::string_view _SPACE_CLASS =
    "[\\u0009-\\u000D\\u001C-\\u0020\\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000]";

// The currency marker a stored status may end with ("[USD]", "[cny]"), with the white space
// around it. Case-insensitive.
extern const common::UnicodePattern _CURRENCY_SUFFIX_RE;

// A whole "未知状态(N)" label, either width of parentheses, white space allowed around the code
// (any script's decimal digits); group 1 is the code.
extern const common::UnicodePattern _UNKNOWN_STATUS_CODE_RE;

// Status texts that carry no information.
inline const TextSet _UNKNOWN_STATUS_PLACEHOLDERS = {"", "未知状态", "未知", "不明", "unknown"};


// The state codes the ECO response model calls completed; an ECO order with one of them is
// settled too. The rules may not include the client, so the list is written here and held equal
// to eco_furnace::_ECO_COMPLETED_STATE_CODES at compile time (store/raw_tables.cpp).
inline constexpr std::array<std::string_view, 4> _ECO_COMPLETED_STATE_CODES = {"2", "6", "10", "30"};

// The four fields of an order row the rules read, each a value the caller keeps alive. A stored
// row has no state code (null). raw_json is the stored text or an already parsed object; a
// caller that judges many orders parses it once with _raw_json_dict and passes the object.
struct OrderStatusFields {
  const common::Json& platform;
  const common::Json& status;
  const common::Json& state_code;
  const common::Json& raw_json;
};

// The same four fields held by value, for a caller whose row keeps them in other types (a typed
// row, a feed row). A stored row leaves state_code null.
struct OrderStatusValues {
  common::Json platform;
  common::Json status;
  common::Json state_code;
  common::Json raw_json;

  OrderStatusFields fields() const { return {platform, status, state_code, raw_json}; }
};

// The row's status or, failing that, its state code is settled for its platform and nothing in
// its raw JSON contradicts settlement.
bool _order_is_settled(const OrderStatusFields& row);
// The same for a row held as an object (missing keys read as null).
bool _order_is_settled(const common::Json& row);

// The status holds a cancel marker ("取消", "cancel", "失败", "fail", "退款", "refund", "撤回",
// any case), or the raw JSON's top-level statusCode is the number 11 or its OrderStateCode the
// number 3, whatever the status says.
bool _order_is_cancelled(const OrderStatusFields& row);
bool _order_is_cancelled(const common::Json& row);

// "USD" or "CNY" from a marker in the status ("[USD]" first, any case, anywhere), else the raw
// JSON's currency (or Currency) upper-cased whatever code it names, else "USD" on CSFLOAT and
// "CNY" everywhere else.
std::string _order_currency(const OrderStatusFields& row);
std::string _order_currency(const common::Json& row);

// `status` is settled for `platform` by itself and `raw_json` (text, object or null) holds no
// status that contradicts it.
bool _is_settled_order_status(const common::Json& platform, const common::Json& status,
                              const common::Json& raw_json = nullptr);

// Some top-level status or state field of the raw JSON (names from _RAW_STATUS_KEYS_LOWER, any
// case; containers and booleans say nothing) holds a token that is not settled for the platform.
// Placeholders such as "未知" are passed over when another field carries a settled
// "未知状态(N)" code.
bool _raw_status_contradicts_settlement(const common::Json& platform, const common::Json& raw_json);

// Whether one label or code is by itself an explicitly settled status for the platform.
bool _status_token_is_settled(const common::Json& platform, const common::Json& status);

// The per-field test of _raw_status_contradicts_settlement for one value: false for containers,
// booleans and values whose token is empty; else whether the token is not settled.
bool _status_token_contradicts_settlement(const common::Json& platform, const common::Json& value);

// The normal form of one status value: its text stripped, a trailing "[USD]"/"[CNY]" marker
// removed, stripped again, lower-cased. Null gives ""; 0 gives "0"; 10.0 gives "10.0".
std::string _status_token(const common::Json& value);

// The native code inside a whole "未知状态(N)" label, digits as written (either width of
// parentheses); "" for any other text.
std::string _unknown_status_code(const common::Json& text);

}  // namespace sync_service
