#pragma once
// Whether a platform order is settled, whether it is cancelled, and in which currency its amounts
// are stated: the one judgement every matcher and order view shares. Settled is fail-closed: an
// order counts only when its status is explicitly settled for its platform and no status or code
// in its raw JSON says otherwise. Pure functions over constant tables; any thread; never fail on
// bad data.

#include <string>

#include "ledger_backend/common/json.h"

namespace sync_service {

// The four fields of an order row the rules read, each a value the caller keeps alive. A stored
// row has no state code (null). raw_json is the stored text or an already parsed object; a
// caller that judges many orders parses it once with _raw_json_dict and passes the object.
struct OrderStatusFields {
  const common::Json& platform;
  const common::Json& status;
  const common::Json& state_code;
  const common::Json& raw_json;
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
