/*
 * Turns the parameters of an open-platform call into one canonical text, signs that text with the
 * user's RSA key and stores the signature in the request body. The request builder adds PartnerId
 * and Timestamp to a copy of the business parameters and only then asks for the signature, whose
 * text leaves out Sign, so the field never covers itself. Signing reads the key, checks its
 * modulus length, renders the text and hands both to OpenSSL. Two further functions judge a result
 * code and word the message of a refused one. Nothing is kept between calls but a constant header
 * list.
 */
#include "ledger_backend/clients/eco_furnace/signing.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "ledger_backend/clients/eco_furnace/errors.h"
#include "ledger_backend/clients/eco_furnace/order_action.h"
#include "ledger_backend/clients/eco_furnace/rsa_keys.h"
#include "ledger_backend/common/crypto.h"
#include "ledger_backend/common/unicode.h"

namespace eco_furnace {

namespace {

// DigestInfo of SHA-256 (19 bytes of header plus the 32-byte digest) and the EMSA-PKCS1-v1_5
// frame 00 01 <at least 8 x FF> 00 around it.
constexpr int DIGEST_INFO_BYTES = 19 + 32;
constexpr int MIN_PADDING_BYTES = 8;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// A value's text in the canonical form; "" for values that are left out.
std::string render_value(const common::Json& value) {
  using T = common::Json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      return {};
    case T::boolean:
      return value.get<bool>() ? "true" : "false";
    // Signed and unsigned integers are read through their own types: a value above 2^63 - 1 is
    // stored unsigned and would come out negative through int64_t.
    case T::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case T::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case T::number_float:
      return common::format_float(value.get<double>());
    case T::string:
      // An empty text comes back empty, which makes the caller drop the pair just as for null; 0
      // and false render as "0" and "false" and stay in.
      return value.get<std::string>();
    case T::object:
    case T::array:
    case T::binary:
      break;
  }
  common::JsonWriteOptions options;
  options.compact = true;
  options.ensure_ascii = false;
  options.non_finite = common::NonFinite::Literal;
  return common::dump_json(value, options);
}

// One pair waiting to be sorted, with both sort keys worked out once instead of in every
// comparison.
struct SignPair {
  std::string lowered;
  std::vector<unsigned char> case_flags;  // 0 for a lowercase character, 1 for any other
  // Points into the key held by the caller's JSON object, so a pair must not outlive that object.
  std::string_view key;
  std::string value;
};

// Gives one flag per code point, not per byte. Digits and symbols count as "not lowercase", so
// "aB1" gives 0, 1, 1.
std::vector<unsigned char> case_flags_of(std::string_view key) {
  std::vector<unsigned char> flags;
  flags.reserve(key.size());
  std::size_t pos = 0;
  while (pos < key.size()) {
    // next_code_point moves pos past the character it read, which is what ends the loop.
    char32_t cp = common::next_code_point(key, pos);
    flags.push_back(u_isULowercase(static_cast<UChar32>(cp)) ? 0 : 1);
  }
  return flags;
}

[[noreturn]] void key_unusable() {
  // OpenSSL queues its errors per thread; entries left here could be taken by later code on this
  // thread for a failure of its own.
  ERR_clear_error();
  throw EcoFurnaceError(std::string(RSA_KEY_FORMAT_MESSAGE));
}

}  // namespace

std::string build_eco_sign_message(const common::Json& params) {
  if (params.is_null()) return {};
  if (!params.is_object()) throw std::invalid_argument("signing parameters must be a JSON object");
  std::vector<SignPair> pairs;
  pairs.reserve(params.size());
  for (auto it = params.begin(); it != params.end(); ++it) {
    const std::string& key = it.key();
    // The match is exact, so a member named "SIGN" is signed like any other.
    if (key == "Sign" || key == "sign") continue;
    std::string value = render_value(it.value());
    if (value.empty()) continue;
    pairs.push_back(SignPair{common::to_lower(key), case_flags_of(key), key, std::move(value)});
  }
  // UTF-8 byte order is code point order, and std::string compares bytes as unsigned.
  std::stable_sort(pairs.begin(), pairs.end(), [](const SignPair& a, const SignPair& b) {
    // ab, aB, Ab and AB all lower to "ab" and tie here; their flags 00, 01, 10 and 11 then decide,
    // compared element by element.
    if (int c = a.lowered.compare(b.lowered); c != 0) return c < 0;
    return a.case_flags < b.case_flags;
  });
  std::string text;
  for (const SignPair& pair : pairs) {
    // Each pair adds at least its "=", so the text is empty only before the first one.
    if (!text.empty()) text += '&';
    text.append(pair.key);
    text += '=';
    text.append(pair.value);
  }
  return text;
}

std::string sign_eco_params(const common::Json& params, std::string_view private_key_str) {
  RsaPrivateNumbers numbers = _read_rsa_private_numbers(private_key_str);
  // The modulus has no leading zero byte, so its byte count is the signature length k.
  const auto k = static_cast<long long>(numbers.key.n.size());
  // The frame takes 3 fixed bytes, at least 8 of padding and 51 of DigestInfo, 62 in all: k = 61
  // leaves 7 for padding and is refused, k = 62 just fits. k is signed so that a very small
  // modulus gives a negative number here instead of wrapping round.
  if (k - 3 - DIGEST_INFO_BYTES < MIN_PADDING_BYTES) {
    throw EcoFurnaceError(std::string(RSA_KEY_TOO_SHORT_MESSAGE));
  }
  const std::string message = build_eco_sign_message(params);

  EvpPkeyPtr pkey = _rsa_private_pkey(numbers);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::runtime_error("OpenSSL: EVP_MD_CTX_new failed");
  // RSA keys sign with PKCS#1 v1.5 padding unless told otherwise.
  if (EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, pkey.get(), nullptr) != 1) {
    key_unusable();
  }
  std::string signature(static_cast<std::size_t>(k), '\0');
  // Goes in as the room in the buffer and comes back as the number of bytes written; any result
  // other than k is treated as an unusable key.
  std::size_t length = signature.size();
  // Keys OpenSSL cannot compute with (an even modulus, one beyond its size limit) fail here.
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != signature.size()) {
    key_unusable();
  }
  return common::base64_encode(signature);
}

const HttpHeaders& openapi_headers() {
  // Built on the first call, once even when threads race for it, and alive until the program ends,
  // so the returned reference stays valid.
  static const HttpHeaders headers = {
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"language", "2"},
      {"User-Agent", std::string(OPENAPI_USER_AGENT)},
  };
  return headers;
}

OpenapiRequest build_openapi_request(std::string_view openapi_base_url, std::string_view path,
                                     const common::Json& business_params, std::string_view partner_id,
                                     std::string_view rsa_private_key, std::int64_t unix_seconds) {
  if (partner_id.empty()) throw EcoFurnaceError(std::string(PARTNER_ID_MISSING_MESSAGE));
  // Stripping serves this test only; the key text is passed on as given.
  if (common::strip(rsa_private_key).empty()) throw EcoFurnaceError(std::string(PRIVATE_KEY_MISSING_MESSAGE));
  if (!business_params.is_null() && !business_params.is_object()) {
    throw std::invalid_argument("business parameters must be a JSON object");
  }

  OpenapiRequest request;
  // "//a/b" becomes "a/b"; a path that is empty or all slashes finds nothing and leaves just the
  // root and "/".
  std::size_t first = path.find_first_not_of('/');
  request.url = std::string(openapi_base_url) + "/" +
                std::string(first == std::string_view::npos ? std::string_view() : path.substr(first));
  request.body = business_params.is_object() ? business_params : common::Json::object();
  request.body["PartnerId"] = std::string(partner_id);
  request.body["Timestamp"] = std::to_string(unix_seconds);
  // Has to come last: a member added or changed after this would not match the signature.
  request.body["Sign"] = sign_eco_params(request.body, rsa_private_key);
  request.headers = openapi_headers();
  return request;
}

OpenapiRequest build_openapi_request(std::string_view openapi_base_url, std::string_view path,
                                     const common::Json& business_params, std::string_view partner_id,
                                     std::string_view rsa_private_key) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return build_openapi_request(openapi_base_url, path, business_params, partner_id, rsa_private_key,
                               static_cast<std::int64_t>(now.time_since_epoch().count()));
}

bool openapi_result_code_ok(std::string_view code) { return code.empty() || code == "0" || code == "200"; }

std::string openapi_result_error_message(std::string_view code, std::string_view result_msg) {
  // An unhinted code X without a message thus names the code twice: "ECO 开放平台返回异常 (X): 错误码 X".
  std::string raw_msg = result_msg.empty() ? "错误码 " + std::string(code) : std::string(result_msg);
  if (std::string_view hint = _openapi_error_hint(code); !hint.empty()) {
    return std::string(hint) + "（" + std::string(code) + ": " + raw_msg + "）";
  }
  return "ECO 开放平台返回异常 (" + std::string(code) + "): " + raw_msg;
}

}  // namespace eco_furnace
