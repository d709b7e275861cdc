/*
 * Builds the client from its options, carries its HTTP exchanges and makes the signed
 * open-platform calls. _openapi_post has the request signed, hands it to _do_request, and then
 * judges status, body and result code in that order, so an answer reaches the caller only after
 * passing all three. Web calls instead take their headers from _headers, which reads the token
 * fields afresh on each call and so picks up refreshed tokens. Refused answers become errors
 * through _eco_error, with whatever status, URL and payload are known.
 */
#include "ledger_backend/clients/eco_furnace/client.h"

#include <utility>

#include "ledger_backend/clients/eco_furnace/envelope.h"
#include "ledger_backend/clients/eco_furnace/net_transport.h"
#include "ledger_backend/common/crypto.h"
#include "ledger_backend/common/json_find.h"
#include "ledger_backend/common/unicode.h"

namespace eco_furnace {

namespace {

// Takes what lies between "://" and the next slash; without a slash, find gives npos and substr
// keeps the whole rest. The root must contain "://", because npos + 3 would wrap round to 2 and
// cut at the wrong place. A port would stay in the result.
std::string host_of(std::string_view root) {
  std::string_view rest = root.substr(root.find("://") + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

}  // namespace

const config::HostSet& ECO_WWW_ALLOWED_HOSTS() {
  // Built on the first call and shared afterwards; the language makes this initialisation
  // thread-safe.
  static const config::HostSet hosts = {host_of(WWW_BASE_URL)};
  return hosts;
}

const config::HostSet& ECO_API_ALLOWED_HOSTS() {
  static const config::HostSet hosts = {host_of(API_BASE_URL)};
  return hosts;
}

const HttpHeaders& _COMMON_HEADERS() {
  static const HttpHeaders headers = {
      {"Accept", "application/json, text/plain, */*"},
      {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
      // Always the official site: the referer does not follow a configured root.
      {"Referer", std::string(WWW_BASE_URL) + "/"},
      {"User-Agent", std::string(BROWSER_USER_AGENT)},
  };
  return headers;
}

std::string _new_uuid4(bool hyphenated) {
  std::string bytes = common::secure_random_bytes(16);
  // Sets the version and variant bits and leaves the other 122 bits random. Byte 6 keeps its low
  // half under a 4 (0xFF becomes 0x4F), and byte 8 keeps its low six bits under binary 10 (0xFF
  // becomes 0xBF). The casts to unsigned char keep a signed char from being sign-extended.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  std::string hex = common::to_hex(bytes);
  if (!hyphenated) return hex;
  // Groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4 hyphens make 36 characters.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

EcoFurnaceError _eco_error(const std::string& message, int status_code, const std::string& url, const Json& payload) {
  return EcoFurnaceError(message, status_code > 0 ? std::optional<int>(status_code) : std::nullopt,
                         url.empty() ? std::nullopt : std::optional<std::string>(url),
                         payload.is_null() ? std::nullopt : std::optional<Json>(payload));
}

// Members are initialised in their declaration order in the class, not in the order written here,
// so moving a field there can change which bad root is reported first. A refused root throws and
// no client comes into being. The options are taken by value, which lets the texts and pointers be
// moved out.
EcoFurnaceClient::EcoFurnaceClient(EcoClientOptions options)
    : partner_id_(common::strip(options.partner_id)),
      rsa_private_key_(common::strip(options.rsa_private_key)),
      openapi_base_url_(config::validate_upstream_base_url(Json(options.openapi_base_url),
                                                           config::ECO_OPENAPI_ALLOWED_HOSTS(), OPENAPI_BASE_URL)),
      token_(std::move(options.token)),
      refresh_token_(std::move(options.refresh_token)),
      device_id_(options.device_id.empty() ? _new_uuid4(false) : std::move(options.device_id)),
      session_(std::move(options.session)),
      transport_(std::move(options.transport)),
      timeout_(options.timeout),
      www_base_url_(
          config::validate_upstream_base_url(Json(options.www_base_url), ECO_WWW_ALLOWED_HOSTS(), WWW_BASE_URL)),
      api_base_url_(
          config::validate_upstream_base_url(Json(options.api_base_url), ECO_API_ALLOWED_HOSTS(), API_BASE_URL)) {}

HttpHeaders EcoFurnaceClient::_headers() const {
  // A copy, so the additions below do not reach the shared common list.
  HttpHeaders headers = _COMMON_HEADERS();
  headers.emplace_back("deviceid", device_id_);
  if (!token_.empty()) headers.emplace_back("token", token_);
  std::string cookie;
  if (!token_.empty()) cookie = "loginToken=" + token_;
  // With token "a" and refresh token "b" the cookie is "loginToken=a; refreshToken=b"; with the
  // refresh token alone it has no leading separator.
  if (!refresh_token_.empty()) cookie += (cookie.empty() ? "" : "; ") + std::string("refreshToken=") + refresh_token_;
  if (!cookie.empty()) headers.emplace_back("Cookie", std::move(cookie));
  return headers;
}

EcoHttpResponse EcoFurnaceClient::_do_request(std::string_view method, const std::string& url,
                                              const std::optional<Json>& json_body,
                                              const std::optional<QueryParams>& params,
                                              const std::optional<HttpHeaders>& headers) {
  EcoHttpRequest request;
  request.method = std::string(method);
  request.url = url;
  // Open-platform calls pass their own signed headers, so the login token, cookie and device id
  // from _headers are not sent with them.
  request.headers = headers ? *headers : _headers();
  request.json_body = json_body;
  if (params) request.params = *params;
  request.timeout = timeout_;
  if (transport_) return transport_->request(request);
  return NetTransport(session_).request(request);
}

int EcoFurnaceClient::_status(const EcoHttpResponse& response) {
  return response.status_code > 0 ? response.status_code : 0;
}

std::string EcoFurnaceClient::_openapi_url(std::string_view path) const {
  // Drops all leading slashes so that one separates root and path: "Api/x" and "//Api/x" give the
  // same URL. An empty or all-slash path gives the root and "/".
  std::size_t first = path.find_first_not_of('/');
  return openapi_base_url_ + "/" +
         std::string(first == std::string_view::npos ? std::string_view() : path.substr(first));
}

Json EcoFurnaceClient::_openapi_post(std::string_view path, const Json& business_params) {
  // Partner id, key and signature are settled before anything is sent.
  OpenapiRequest signed_request =
      build_openapi_request(openapi_base_url_, path, business_params, partner_id_, rsa_private_key_);
  const std::string where = "ECO 开放平台接口 " + std::string(path);

  EcoHttpResponse response =
      _do_request("POST", signed_request.url, signed_request.body, std::nullopt, signed_request.headers);
  // An unknown status (0) passes both range checks below, so such an answer is judged by its body
  // alone.
  const int status = _status(response);
  const std::string& url = signed_request.url;
  if (status >= 300 && status <= 399) {
    throw _eco_error(where + " 拒绝重定向响应 (HTTP " + std::to_string(status) + ")", status, url);
  }
  if (status >= 400) {
    // The body is decoded for the error, since a failed call may still explain itself there.
    throw _eco_error(where + " 失败：HTTP " + std::to_string(status), status, url, _safe_json(response.text));
  }
  std::optional<Json> payload = _decode_answer(response.text);
  // The text "null" is valid JSON and decodes to a null value, so it needs its own test beside the
  // failed decode.
  if (!payload || payload->is_null()) throw _eco_error(where + " 返回了非 JSON 响应", status, url);

  std::string code = _result_code(*payload);
  if (!openapi_result_code_ok(code)) {
    throw _eco_error(openapi_result_error_message(code, _result_msg(*payload)), status, url, *payload);
  }
  // Moved out last, because the error above still needs the payload.
  return std::move(*payload);
}

std::optional<Json> _decode_answer(std::string_view body) {
  try {
    // Only a parse error becomes nullopt; other exceptions pass through to the caller.
    return common::parse_json(common::without_byte_order_mark(body));
  } catch (const common::JsonParseError&) {
    return std::nullopt;
  }
}

}  // namespace eco_furnace
