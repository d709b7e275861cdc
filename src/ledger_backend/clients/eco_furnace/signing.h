#pragma once
// Signing of ECO open-platform calls: the canonical text of a request's parameters, its
// SHA256withRSA (PKCS#1 v1.5) signature, and the signed request (URL, body, headers) that the
// client posts. The platform recomputes the canonical text from the JSON body it receives and
// checks the signature with the public key the user registered, so the text must match its
// rules to the byte.
//
// Everything here is a pure function of its arguments (the clock aside): no state, no lock, no
// logging; any thread. No message quotes a key, a token or a parameter value.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger_backend/common/json.h"

namespace eco_furnace {

// Request headers in sending order.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view OPENAPI_USER_AGENT = "quenlo/1.0";

inline constexpr std::string_view PARTNER_ID_MISSING_MESSAGE = "尚未填写 ECO 开放平台身份ID（PartnerId）";
// A call without a private key would go out with an empty signature, which the platform can only
// refuse; it is stopped here instead.
inline constexpr std::string_view PRIVATE_KEY_MISSING_MESSAGE =
    "尚未填写 ECO 开放平台 RSA 私钥，请先生成密钥对并将公钥填入 ECO 开放平台";
inline constexpr std::string_view RSA_KEY_TOO_SHORT_MESSAGE = "RSA 私钥长度不足";

// The canonical text of `params` (a JSON object; null counts as an empty one): "key=value" pairs
// joined by "&", raw, without escaping. Members named exactly "Sign" or "sign", null values and
// values that render empty are left out. Values render as: booleans true/false; objects and lists
// as compact JSON with non-ASCII written as itself; texts unchanged; integers in full; floats in
// the shortest round-trip form (1.0, 0.1, 1e+16, 1e-05). Pairs are sorted by the Unicode
// lower-cased key (code point order), then, among keys equal once lower-cased, by the per-character
// flags "lowercase or not" of the key as given (ab, aB, Ab, AB). Throws std::invalid_argument when
// `params` is neither an object nor null.
std::string build_eco_sign_message(const common::Json& params);

// The SHA256withRSA (PKCS#1 v1.5) signature of the canonical text of `params`, as one line of
// standard base64 (344 characters for a 2048-bit key). The key text is read anew on every call,
// in any form parse_rsa_private_key accepts. Throws EcoFurnaceError: the key-format message of
// parse_rsa_private_key, or RSA_KEY_TOO_SHORT_MESSAGE for a modulus of 488 bits or fewer.
std::string sign_eco_params(const common::Json& params, std::string_view private_key_str);

// The four headers of every open-platform call, in this order: Content-Type, Accept, language,
// User-Agent. None of the web-call headers (device id, token, cookie) is among them.
const HttpHeaders& openapi_headers();

// One open-platform request, ready for the client's single HTTP exchange (POST, body as JSON).
struct OpenapiRequest {
  std::string url;      // the root, "/", then the path without its leading "/" characters
  common::Json body;    // the business parameters in their order, then PartnerId, Timestamp, Sign
  HttpHeaders headers;  // openapi_headers()
};

// Builds the signed request of one open-platform call. `business_params` is an object or null and
// is copied, never changed; a business parameter named PartnerId, Timestamp or Sign keeps its place
// and takes the new value. Timestamp is `unix_seconds` in decimal; Sign covers the business
// parameters, PartnerId and Timestamp. Throws EcoFurnaceError, before anything could be sent:
// PARTNER_ID_MISSING_MESSAGE for an empty partner id, PRIVATE_KEY_MISSING_MESSAGE for an empty
// or blank private key, and the errors of sign_eco_params.
OpenapiRequest build_openapi_request(std::string_view openapi_base_url, std::string_view path,
                                     const common::Json& business_params, std::string_view partner_id,
                                     std::string_view rsa_private_key, std::int64_t unix_seconds);

// The same with the current wall-clock time in whole seconds (fraction cut off).
OpenapiRequest build_openapi_request(std::string_view openapi_base_url, std::string_view path,
                                     const common::Json& business_params, std::string_view partner_id,
                                     std::string_view rsa_private_key);

// True for the result codes of a successful call: the empty text, "0" and "200", compared exactly.
bool openapi_result_code_ok(std::string_view code);

// The message of a refused result code. `result_msg` is the answer's trimmed result message; when
// empty it becomes "错误码 {code}". A code with a hint gives "{hint}（{code}: {msg}）", any other
// "ECO 开放平台返回异常 ({code}): {msg}". The hints are the table _OPENAPI_ERROR_HINTS of
// order_action.h, keyed by the code's exact text.
std::string openapi_result_error_message(std::string_view code, std::string_view result_msg);

}  // namespace eco_furnace
