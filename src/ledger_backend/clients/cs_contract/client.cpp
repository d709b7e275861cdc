/*
 * Sends JSON calls to the platform and turns the replies into JSON values or CsContractError.
 * _request has _guarded_exchange build the URL, send through _do_request and deal with redirects
 * and 401, then judges status and body itself; _request_page does the same for list pages with a
 * stricter body test. Login and refresh also run through _request, with refreshing off, and end in
 * _take_tokens, which replaces the held tokens. _build_headers reads token_ on each send, so a
 * resend picks up a token replaced in between.
 */
#include "ledger_backend/clients/cs_contract/client.h"

#include "ledger_backend/common/json_find.h"
#include "ledger_backend/common/unicode.h"

namespace cs_contract {
namespace {

using common::Json;

constexpr std::string_view LOGIN_PATH = "/api/auth/login";
constexpr std::string_view REFRESH_PATH = "/api/auth/refresh-token";
constexpr std::string_view ME_PATH = "/api/auth/me";

constexpr std::string_view ACCESS_TOKEN_KEYS[] = {"accessToken", "access_token", "token", "Token"};
constexpr std::string_view REFRESH_TOKEN_KEYS[] = {"refreshToken", "refresh_token", "RefreshToken"};

std::string call_text(std::string_view method, const std::string& url) {
  return "Orvane接口 " + std::string(method) + " " + url;
}

void refuse_redirect(std::string_view method, const std::string& url, int status) {
  // The whole 3xx range is refused, 304 included, and the error carries no decoded body.
  if (status >= 300 && status <= 399) {
    throw CsContractError(call_text(method, url) + " 拒绝重定向响应 (HTTP " + std::to_string(status) + ")", status,
                          url);
  }
}

CsContractError failed_status(std::string_view method, const std::string& url, int status, std::optional<Json> body) {
  return CsContractError(call_text(method, url) + " 失败：HTTP " + std::to_string(status), status, url,
                         std::move(body));
}

// The body as JSON; nullopt when it is not JSON or is the JSON value null.
std::optional<Json> strict_json(const net::HttpReply& resp) {
  try {
    Json value = common::parse_json(common::without_byte_order_mark(resp.body));
    if (value.is_null()) return std::nullopt;
    return value;
  } catch (const common::JsonParseError&) {
    return std::nullopt;
  }
}

}  // namespace

CsContractClient::CsContractClient(const Json& base_url, CsContractOptions options)
    : base_url_(config::validate_upstream_base_url(base_url, config::CS_CONTRACT_ALLOWED_HOSTS(), DEFAULT_BASE_URL)),
      transport_(std::move(options.transport)),
      token_(std::move(options.token)),
      refresh_token_(std::move(options.refresh_token)),
      timeout_(options.timeout),
      on_tokens_(std::move(options.on_tokens)) {}

std::string CsContractClient::_url(std::string_view path) const {
  if (path.starts_with("http://") || path.starts_with("https://")) {
    throw CsContractError("Orvane接口只接受相对路径，已拒绝绝对地址");
  }
  while (path.starts_with('/')) path.remove_prefix(1);
  // All leading slashes are gone by now, so "//a/b" becomes the base URL plus "/a/b" and its first
  // segment cannot be read as a host.
  return base_url_ + "/" + std::string(path);
}

net::HttpHeaders CsContractClient::_build_headers(bool authed) const {
  net::HttpHeaders headers;
  for (const auto& [name, value] : COMMON_HEADERS) headers.add(std::string(name), std::string(value));
  // With no token held the header is left out rather than sent with an empty bearer value, as on a
  // first login.
  if (authed && !token_.empty()) headers.add("Authorization", "Bearer " + token_);
  return headers;
}

net::HttpReply CsContractClient::_do_request(std::string_view method, const std::string& url, const Json* json_body,
                                             const net::QueryParams* params, bool authed) {
  net::HttpRequest request;
  request.method = std::string(method);
  // The query is added only to the request; callers keep the bare `url`, so the error texts built
  // from it do not show the parameters.
  request.url = params != nullptr ? net::append_query(url, *params) : url;
  request.headers = _build_headers(authed);
  if (json_body != nullptr) {
    common::JsonWriteOptions options;
    options.ensure_ascii = true;
    // JSON has no form for NaN or infinity, so such a number must fail here instead of reaching
    // the platform.
    options.non_finite = common::NonFinite::Error;
    request.body = common::dump_json(*json_body, options);
  }
  request.timeout = timeout_;
  request.max_response_bytes = MAX_RESPONSE_BYTES;
  return transport_ ? transport_->send(request) : net::send_request(request);
}

std::pair<std::string, net::HttpReply> CsContractClient::_guarded_exchange(std::string_view method,
                                                                           std::string_view path,
                                                                           const Json* json_body,
                                                                           const net::QueryParams* params,
                                                                           bool allow_refresh) {
  std::string url = _url(path);
  net::HttpReply resp = _do_request(method, url, json_body, params);
  int status = _status(resp);
  refuse_redirect(method, url, status);

  // With `allow_refresh` off, a 401 falls through to the caller, whose check for 400 and above
  // reports it as an ordinary HTTP failure.
  if (status == 401 && allow_refresh) {
    if (refresh_token_.empty()) {
      throw CsContractError("HTTP 401 未授权，且本地没有 refresh_token，无法自动刷新访问令牌", 401, url,
                            _safe_json(resp));
    }
    // This sends through _request with refreshing off, so a 401 on the refresh itself throws
    // instead of starting another refresh. Any failure here leaves the call without a resend.
    refresh_access_token();
    // One resend with the new bearer token; its status is not tested for 401 again.
    resp = _do_request(method, url, json_body, params);
    refuse_redirect(method, url, _status(resp));
  }
  return {std::move(url), std::move(resp)};
}

Json CsContractClient::_request(std::string_view method, std::string_view path, const Json* json_body,
                                const net::QueryParams* params, bool allow_refresh) {
  auto [url, resp] = _guarded_exchange(method, path, json_body, params, allow_refresh);
  const int status = _status(resp);
  std::optional<Json> body = _safe_json(resp);
  if (status >= 400) throw failed_status(method, url, status, std::move(body));
  // Only JSON null or an empty body gets here. Other text that is not JSON has become a
  // {"raw_text": ...} object and is returned as a normal reply.
  if (!body) throw CsContractError(call_text(method, url) + " 返回了非 JSON 响应", status, url);
  return std::move(*body);
}

Json CsContractClient::_request_page(std::string_view path, const net::QueryParams& query, std::int64_t page) {
  auto [url, resp] = _guarded_exchange("GET", path, nullptr, &query, true);
  const int status = _status(resp);
  if (status >= 400) throw failed_status("GET", url, status, _safe_json(resp));
  std::optional<Json> body = _safe_json(resp);
  // A page read as absent (the JSON value null, or no text at all) fails as any call does; only a
  // page with text that is not JSON names its page, where an empty page would hide the rest.
  if (!body) throw CsContractError(call_text("GET", url) + " 返回了非 JSON 响应", status, url);
  // `body` cannot show whether the page was JSON, since _safe_json wraps plain text in an object
  // that looks like a decoded reply. Parsing again without that fallback tells the two apart.
  std::optional<Json> decoded = strict_json(resp);
  if (!decoded) {
    throw CsContractError(call_text("GET", url) + " 第 " + std::to_string(page) + " 页返回了非 JSON 响应 (HTTP " +
                              std::to_string(status) + ")",
                          status, url, std::move(body));
  }
  return std::move(*decoded);
}

TokenGrant CsContractClient::login(const std::string& username_or_email, const std::string& password) {
  const std::string url = _url(LOGIN_PATH);
  Json body = Json::object();
  body["usernameOrEmail"] = username_or_email;
  body["password"] = password;
  // Refreshing is off because a 401 here concerns the credentials just sent, which a new access
  // token would not change.
  return _take_tokens(_request("POST", LOGIN_PATH, &body, nullptr, false), url, "登录成功但响应中缺少 token");
}

TokenGrant CsContractClient::refresh_access_token() {
  if (refresh_token_.empty()) throw CsContractError("缺少 refresh_token，无法刷新访问令牌");
  const std::string url = _url(REFRESH_PATH);
  Json body = Json::object();
  body["refreshToken"] = refresh_token_;
  return _take_tokens(_request("POST", REFRESH_PATH, &body, nullptr, false), url, "刷新令牌响应中缺少 token");
}

TokenGrant CsContractClient::_take_tokens(Json reply, const std::string& url, const std::string& missing_message) {
  auto [access, refresh] = _extract_tokens(reply);
  // Checked before either member is assigned, so a reply without an access token leaves the held
  // pair as it was. The reply moves into the error for the caller to inspect.
  if (!access) throw CsContractError(missing_message, std::nullopt, url, std::move(reply));
  token_ = std::move(*access);
  if (refresh) refresh_token_ = std::move(*refresh);
  // Runs after both members are set, so the listener gets the pair now in force, including an
  // older refresh token when the reply brought none. If it throws, the client still holds the new
  // tokens.
  if (on_tokens_) on_tokens_(token_, refresh_token_);
  return {token_, refresh_token_, std::move(reply)};
}

Json CsContractClient::get_me() {
  Json reply = _request("GET", ME_PATH);
  if (reply.is_object()) {
    auto data = reply.find("data");
    // A reply without a "data" object leaves the earlier account object in place.
    if (data != reply.end() && data->is_object()) user_info_ = *data;
  }
  return reply;
}

Json CsContractClient::fetch_eco_session() { return _request("GET", "/api/eco-session"); }

std::optional<Json> _safe_json(const net::HttpReply& resp) {
  std::string_view body = resp.body;
  try {
    Json value = common::parse_json(common::without_byte_order_mark(body));
    if (value.is_null()) return std::nullopt;
    return value;
  } catch (const common::JsonParseError&) {
  }
  // Reached only when parsing failed. Invalid bytes are replaced because the text is about to
  // become a JSON string, which must be valid UTF-8 to be written out.
  std::string text = common::to_valid_utf8(body, common::Utf8Replacement::EachByte);
  if (text.empty()) return std::nullopt;
  Json mapping = Json::object();
  mapping["raw_text"] = std::move(text);
  return mapping;
}

std::pair<std::optional<std::string>, std::optional<std::string>> _extract_tokens(const Json& payload) {
  auto text_of = [&](Keys keys) -> std::optional<std::string> {
    std::string text = _to_str(find_value(payload, keys));
    // Empty text counts as missing: _take_tokens then fails for an access token, but keeps the
    // held refresh token instead of overwriting it with "".
    if (text.empty()) return std::nullopt;
    return text;
  };
  return {text_of(ACCESS_TOKEN_KEYS), text_of(REFRESH_TOKEN_KEYS)};
}

}  // namespace cs_contract
