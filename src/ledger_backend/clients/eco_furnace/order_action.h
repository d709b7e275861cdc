#pragma once
// Fail-closed judgement of ECO order actions (send offer, accept offer, resolve pending offers)
// and the order-number lookup behind a trade offer.
//
// A business call can answer with a success code and still report a failed action, and a bare
// "操作成功" proves nothing (a truncated answer looks the same). The ECO client applies, to the
// decoded answer `payload` of every action, in this order:
//   1. explicit_false_result(payload) true: the action failed;
//   2. data = extract_result_data(payload);
//   3. inner_action_error(data) not empty: the action failed with that text as its message;
//   4. neither _action_envelope_affirmative(payload) nor _result_data_has_structured_proof(data):
//      the action is unproven and counts as failed;
//   5. otherwise offer_action_result(data, payload, default_message) is its confirmation.
// The answer that did not decode (the raw_text fallback) carries neither a failure nor a proof,
// so it always ends unproven. All functions are pure, safe on any thread, log nothing and never
// throw on an unexpected kind of value.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_backend/clients/eco_furnace/eco_values.h"
#include "ledger_backend/common/json.h"

namespace eco_furnace {

using common::Json;

inline constexpr std::array<std::string_view, 6> _INNER_ERROR_MESSAGE_KEYS = {"Error", "ErrorMessage", "ErrMsg",
                                                                              "error", "errMsg",       "err_msg"};
inline constexpr std::array<std::string_view, 3> _INNER_ERROR_CODE_KEYS = {"ErrorCode", "errorCode", "errCode"};
inline constexpr std::array<std::string_view, 4> _INNER_FAILURE_FLAG_KEYS = {"IsSuccess", "isSuccess", "Success",
                                                                             "success"};
inline constexpr std::array<std::string_view, 11> _CONFIRMATION_FLAG_KEYS = {
    "NeedsConfirmation",       "needsConfirmation", "NeedConfirm",       "needConfirm",         "IsNeedConfirm",
    "isNeedConfirm",           "NeedMobileConfirm", "needMobileConfirm", "IsNeedMobileConfirm", "MobileConfirm",
    "IsNeedMobileConfirmation"};
inline constexpr std::array<std::string_view, 6> _ACTION_MESSAGE_KEYS = {"Message", "message",   "Msg",
                                                                         "msg",     "ResultMsg", "resultMsg"};
inline constexpr std::array<std::string_view, 5> _ACTION_TRADE_OFFER_KEYS = {"TradeOfferId", "tradeOfferId",
                                                                             "TradeOfferID", "OfferId", "offerId"};
inline constexpr std::array<std::string_view, 6> _ACTION_RESULT_KEYS = {"ResultData", "resultData", "Result",
                                                                        "result",     "Data",       "data"};

// The open platform's result codes with the hint shown to the user. The client's open-platform
// error mapping reads the same table.
struct OpenApiErrorHint {
  std::string_view code;
  std::string_view hint;
};
inline constexpr std::array<OpenApiErrorHint, 10> _OPENAPI_ERROR_HINTS = {{
    {"4004", "当前公网 IP 不在 ECO 开放平台白名单中，请关闭白名单或联系平台添加IP"},
    {"5001", "ECO 开放平台尚未设置 RSA 公钥，请先生成密钥对并复制公钥填入 ECO"},
    {"5002", "请求时间戳参数非法"},
    {"5003", "请求时间戳与服务器相差超过 5 分钟，请检查本机系统时间"},
    {"5004", "ECO 开放平台验签失败：本地私钥与 ECO 上保存的公钥不匹配，或私钥格式有误"},
    {"5005", "ECO 身份ID（PartnerId）无效，请核对是否复制完整"},
    {"5006", "ECO API 调用权限已被封禁"},
    {"5007", "请求时间戳错误"},
    {"6001", "请求过于频繁，请稍后重试"},
    {"6003", "当前账户无权访问该接口，请检查开放能力授权"},
}};

// The hint of an open-platform result code, or the empty view.
std::string_view _openapi_error_hint(std::string_view code);

// The confirmation of an action that passed the calling order; `ok` is always true.
struct EcoActionResult {
  bool ok = true;
  bool needs_confirmation = false;
  std::string message;
  std::string trade_offer_id;
  Json result;

  // {"ok", "needs_confirmation", "message", "trade_offer_id", "result"} in this order.
  Json to_json() const;
};

// A text that, stripped and lower-cased, is "true", "1" or "yes"; a boolean itself; an integer
// other than 0; anything else by truthiness (a non-zero float, a non-empty list or object).
bool _is_true_flag(const Json& value);

// The boolean false; a text that, stripped and lower-cased, is "false" or "0"; the integer 0 when
// `zero_int`. Nothing else (floats, null, true, lists, objects).
bool _is_false_flag(const Json& value, bool zero_int = true);

// The answer is the boolean false, or an object whose ResultData, resultData, Result, result, Data
// or data, at the top level or inside a StatusData object, is the boolean false.
bool explicit_false_result(const Json& payload);

// The first action-level failure inside the unwrapped result, the empty text when none (or when
// `data` is no object). An error message (Error, ErrorMessage, ErrMsg, error, errMsg, err_msg)
// wins over an error code (ErrorCode, errorCode, errCode: anything but "0" and "200"), which wins
// over a false success flag (IsSuccess and isSuccess also take the integer 0 as false). The texts
// are user-facing: the detail itself, "<hint>（ErrorCode=<code>）", "ECO 操作失败（ErrorCode=<code>）",
// "ECO 操作返回失败（<key>=true）" or "ECO 操作返回失败（<key>=false）".
std::string inner_action_error(const Json& data);

// The envelope itself proves success: the answer object or its StatusData object has ResultCode,
// resultCode, Code or code whose stripped text form is "0" or "200", or a true success flag.
bool _action_envelope_affirmative(const Json& payload);

// The unwrapped result proves that the action ran: data (and its direct members under the result
// keys, and the object items of any list met on the way) holds a true success flag, an order
// number, a trade offer id or a true confirmation flag. An order number or trade offer id of 0 or
// "0" proves nothing, nor do bare messages, blanks, booleans in id fields, or nesting beyond
// _ECO_WALK_DEPTH_LIMIT.
bool _result_data_has_structured_proof(const Json& data);

// The confirmation of a proven action: needs_confirmation from the first confirmation flag found
// in `data` (searched like find_value), message from the first truthy message member, else the
// envelope's message, else `default_message`; trade_offer_id the text form of the first trade offer
// id found (empty when none); result `data` itself. Data that is no object is searched as {}.
EcoActionResult offer_action_result(const Json& data, const Json& payload = nullptr,
                                    std::string_view default_message = "");

// The order numbers that a lookup answer names, each once (after stripping), in the order found:
// a text is one; a list is walked item by item; an object contributes what its order-number
// members hold, then its list or object members under the order containers. Numbers are never
// collected. Nesting beyond _ECO_WALK_DEPTH_LIMIT is not walked.
std::vector<std::string> _extract_order_ids(const Json& data);

}  // namespace eco_furnace
