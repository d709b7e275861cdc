// Account queries and the order actions of the open platform. The actions move real trades, so
// their answers are accepted only with proof that the action ran.

#include <array>

#include "ledger_backend/clients/eco_furnace/client.h"
#include "ledger_backend/clients/eco_furnace/envelope.h"
#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"

namespace eco_furnace {

namespace {

// Spellings under which the rate is looked up in the result data.
constexpr std::array<std::string_view, 4> RATE_KEYS = {"ExchangeRate", "exchangeRate", "Rate", "rate"};

constexpr std::string_view SEND_OFFER_PATH = "/Api/open/order/SellerSendOffer";
constexpr std::string_view ACCEPT_OFFER_PATH = "/Api/open/order/UserAcceptOffer";
constexpr std::string_view RESOLVE_OFFERS_PATH = "/Api/open/order/OneClickResolveOffer";
constexpr std::string_view ORDERS_BY_OFFER_PATH = "/Api/open/order/SellerGetOrderByTradeOfferId";

// The argument of an action as sent: its text, stripped; empty fails before anything is sent.
std::string required_argument(const Json& value, std::string_view empty_message) {
  // Strips before the empty test, so a blank text is refused like an empty one. The result is text
  // even for a number: 123 is sent as "123".
  std::string text = common::strip(_to_str(value));
  if (text.empty()) throw common::ValueError(std::string(empty_message));
  return text;
}

}  // namespace

Json EcoFurnaceClient::fetch_merchant_money() {
  // Leaves business_params at its null default, whereas the other calls here without arguments
  // pass an empty object.
  Json answer = _openapi_post("/Api/Merchant/GetTotalMoney");
  return _as_dict(extract_result_data(answer));
}

std::optional<double> EcoFurnaceClient::fetch_exchange_rate_openapi() {
  if (!use_openapi()) return std::nullopt;
  Json answer = _openapi_post("/Api/Other/GetTradeExchangeRateConfig", Json::object());
  std::optional<double> rate = _to_float(_pick(_as_dict(extract_result_data(answer)), RATE_KEYS));
  // The negated form also refuses NaN, for which both comparisons are false. The bounds themselves
  // are refused too, and the test runs on the unrounded rate.
  if (!rate || !(*rate > 1.0 && *rate < 20.0)) return std::nullopt;
  return common::round_to(*rate, 4);
}

Json EcoFurnaceClient::_action_result_data(const Json& payload, std::string_view path) const {
  const std::string url = _openapi_url(path);
  // The result code was already accepted by _openapi_post, so an answer can carry a good code and
  // still say false here. Status 0 marks the HTTP status as unknown in these errors.
  if (explicit_false_result(payload)) {
    std::string detail = _result_msg(payload);
    throw _eco_error(
        detail.empty() ? "ECO 操作返回失败（ResultData=false）" : "ECO 操作返回失败（ResultData=false）：" + detail, 0,
        url, payload);
  }
  const Json& data = extract_result_data(payload);
  if (std::string inner = inner_action_error(data); !inner.empty()) throw _eco_error(inner, 0, url, payload);
  // Either proof is enough: an affirmative envelope or structured result data. An answer with
  // neither is refused although no error was reported, since silence does not show that the trade
  // ran.
  if (!_action_envelope_affirmative(payload) && !_result_data_has_structured_proof(data)) {
    throw _eco_error("ECO 接口未明确返回成功结果", 0, url, payload);
  }
  return data;
}

EcoActionResult EcoFurnaceClient::seller_send_offer_openapi(const Json& order_num) {
  Json params = Json::object();
  params["OrderNum"] = required_argument(order_num, "order_num 不能为空");
  Json answer = _openapi_post(SEND_OFFER_PATH, params);
  // The check is an argument of offer_action_result, so a refused answer throws before any result
  // is built. The path is passed again for the URL in that error.
  return offer_action_result(_action_result_data(answer, SEND_OFFER_PATH), answer, "报价已发送");
}

EcoActionResult EcoFurnaceClient::user_accept_offer_openapi(const Json& order_id) {
  Json params = Json::object();
  params["OrderId"] = required_argument(order_id, "order_id 不能为空");
  Json answer = _openapi_post(ACCEPT_OFFER_PATH, params);
  return offer_action_result(_action_result_data(answer, ACCEPT_OFFER_PATH), answer, "报价已接受");
}

EcoActionResult EcoFurnaceClient::one_click_resolve_offer_openapi() {
  Json answer = _openapi_post(RESOLVE_OFFERS_PATH, Json::object());
  return offer_action_result(_action_result_data(answer, RESOLVE_OFFERS_PATH), answer, "一键处理已完成");
}

std::vector<std::string> EcoFurnaceClient::seller_get_order_by_offer_openapi(const Json& trade_offer_id) {
  Json params = Json::object();
  params["TradeOfferId"] = required_argument(trade_offer_id, "trade_offer_id 不能为空");
  Json answer = _openapi_post(ORDERS_BY_OFFER_PATH, params);
  // Skips _action_result_data because this is a lookup and moves no trade. Redirects, HTTP errors
  // and refused result codes still throw from _openapi_post.
  return _extract_order_ids(extract_result_data(answer));
}

}  // namespace eco_furnace
