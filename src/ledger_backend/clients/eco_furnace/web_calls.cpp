// Web-API and web-site calls: the one request routine with its single token refresh.

#include <array>

#include "ledger_backend/clients/eco_furnace/client.h"
#include "ledger_backend/clients/eco_furnace/envelope.h"

namespace eco_furnace {

namespace {

constexpr std::array<std::string_view, 4> TOKEN_KEYS = {"Token", "token", "AccessToken", "accessToken"};
constexpr std::array<std::string_view, 3> REFRESH_TOKEN_KEYS = {"RefreshToken", "refreshToken", "Refresh_Token"};

constexpr std::string_view NO_REFRESH_TOKEN_MESSAGE =
    "EcoSteam 登录态失效（401/4001）且没有 refresh_token，请重新登录或改用开放平台";
constexpr std::string_view STILL_EXPIRED_MESSAGE = "EcoSteam 刷新 token 后仍然返回 401/4001，请重新登录";
constexpr std::string_view REFRESH_WITHOUT_TOKEN_MESSAGE = "缺少 refresh_token，无法刷新 EcoSteam 登录态";
constexpr std::string_view REFRESH_ANSWER_WITHOUT_TOKEN_MESSAGE = "EcoSteam 刷新令牌响应中缺少 Token";

// One answer as the routine judges it.
struct WebAnswer {
  int status = 0;
  std::optional<Json> decoded;  // nullopt: the body is not JSON
  Json payload;                 // the decoded body, or the raw_text object, or null

  // Either sign is enough, so an answer with HTTP 200 and code 4001 in its body also counts as
  // expired.
  bool login_expired() const { return status == 401 || _result_code(payload) == "4001"; }
};

}  // namespace

// Sends the request and, when the login has expired, refreshes the token and sends it once more.
// With allow_refresh false it neither refreshes nor judges the result code; refresh_access_token
// depends on that, since it calls back into this method and would otherwise recurse.
Json EcoFurnaceClient::_request(std::string_view method, const std::string& url, const std::optional<Json>& json_body,
                                const std::optional<QueryParams>& params, bool allow_refresh) {
  const std::string call = "EcoSteam 接口 " + std::string(method) + " " + url;
  // Each exchange builds its headers anew, so a resend carries the refreshed token.
  auto exchange = [&] {
    EcoHttpResponse response = _do_request(method, url, json_body, params);
    WebAnswer answer;
    answer.status = _status(response);
    // Checked inside the exchange, so the resend is covered as well.
    if (answer.status >= 300 && answer.status < 400) {
      throw _eco_error(call + " 拒绝重定向响应 (HTTP " + std::to_string(answer.status) + ")", answer.status, url);
    }
    answer.decoded = _decode_answer(response.text);
    // Text that is not JSON still gets a payload for error reports, while decoded stays empty to
    // record that it was no real answer.
    answer.payload = answer.decoded ? *answer.decoded : _safe_json(response.text);
    return answer;
  };

  WebAnswer answer = exchange();
  if (answer.login_expired() && allow_refresh) {
    // refresh_access_token makes this check too, but its error would lack the status, URL and
    // payload of the refused call.
    if (refresh_token_.empty()) {
      throw _eco_error(std::string(NO_REFRESH_TOKEN_MESSAGE), answer.status, url, answer.payload);
    }
    // Throws when the refresh fails, so the resend below happens only with a new token in place.
    refresh_access_token();
    answer = exchange();
    if (answer.login_expired()) {
      throw _eco_error(std::string(STILL_EXPIRED_MESSAGE), answer.status, url, answer.payload);
    }
  }
  // Comes before the JSON check so that an HTML error page with status 500 is reported as HTTP
  // 500, not as a non-JSON answer.
  if (answer.status >= 400) {
    throw _eco_error(call + " 失败：HTTP " + std::to_string(answer.status), answer.status, url, answer.payload);
  }
  if (!answer.decoded || answer.decoded->is_null()) {
    throw _eco_error(call + " 返回了非 JSON 响应", answer.status, url);
  }
  std::string code = _result_code(answer.payload);
  if (allow_refresh && !openapi_result_code_ok(code)) {
    std::string msg = _result_msg(answer.payload);
    if (msg.empty()) msg = "业务错误码 " + code;
    throw _eco_error("EcoSteam 接口返回异常 (" + code + "): " + msg, answer.status, url, answer.payload);
  }
  // The payload is a member of a local, which a plain return would copy.
  return std::move(answer.payload);
}

EcoTokenRefreshResult EcoFurnaceClient::refresh_access_token() {
  if (refresh_token_.empty()) throw _eco_error(std::string(REFRESH_WITHOUT_TOKEN_MESSAGE));
  const std::string url = api_base_url_ + "/Api/Login/RefreshToken";
  Json body = Json::object();
  // The token is sent under both spellings.
  body["refreshToken"] = refresh_token_;
  body["RefreshToken"] = refresh_token_;
  Json payload = _request("POST", url, body, std::nullopt, false);

  std::string token = _to_str(find_value(payload, TOKEN_KEYS));
  std::string new_refresh_token = _to_str(find_value(payload, REFRESH_TOKEN_KEYS));
  // Thrown before either member is assigned, so a failed refresh leaves the old pair untouched.
  if (token.empty()) throw _eco_error(std::string(REFRESH_ANSWER_WITHOUT_TOKEN_MESSAGE), 0, url, payload);
  token_ = std::move(token);
  // An answer without a new refresh token keeps the present one for the next refresh.
  if (!new_refresh_token.empty()) refresh_token_ = std::move(new_refresh_token);
  // Called once both members are set, so the listener receives the pair now in force.
  if (token_listener_) token_listener_(token_, refresh_token_);
  return EcoTokenRefreshResult{token_, refresh_token_, std::move(payload)};
}

}  // namespace eco_furnace
