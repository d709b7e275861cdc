/*
 * Checks a request's headers and refuses it by throwing ApiError: 403 for a foreign Host or
 * Origin, 400 or 415 for a body's length or type, 401 for a wrong token. The boundary guard and
 * the token guard are separate handler methods, each reading the headers and the server's port or
 * token afresh and storing nothing. Header text arrives as ISO-8859-1 bytes, so trimming works
 * bytewise, while integer parsing converts to UTF-8 first.
 */
#include "ledger_backend/server/guards.h"

#include <algorithm>
#include <limits>

#include "ledger_backend/common/ascii.h"
#include "ledger_backend/common/crypto.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/server/http_server.h"
#include "ledger_backend/server/request_handler.h"
#include "ledger_backend/server/url_text.h"

namespace server {
namespace {

// Takes unsigned char because 0x85 and 0xa0 would be negative in a signed char and never match.
bool is_latin1_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xa0;
}

}  // namespace

// The result points into the caller's text, which must outlive it.
std::string_view strip_header_text(std::string_view raw) {
  while (!raw.empty() && is_latin1_space(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  while (!raw.empty() && is_latin1_space(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
  return raw;
}

std::optional<std::int64_t> parse_header_integer(std::string_view raw) {
  std::string text = common::strip(latin1_to_utf8(raw));
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  bool saturated = false;
  bool last_was_digit = false;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    if (rest[pos] == '_') {
      // An underscore must follow a digit and cannot end the text: "1_000" reads as 1000, while
      // "_1", "1__0" and "1_" are refused.
      if (!last_was_digit || pos + 1 >= rest.size()) return std::nullopt;
      last_was_digit = false;
      ++pos;
      continue;
    }
    char32_t cp = common::next_code_point(rest, pos);
    int digit = common::decimal_digit_value(cp);
    if (digit < 0) return std::nullopt;
    last_was_digit = true;
    // Once saturated, the loop still checks the remaining characters, so a huge number followed by
    // a letter is nullopt, not a limit.
    if (!saturated) {
      // Tests before multiplying, so the sum cannot pass the limit: after 922337203685477580 a 7
      // still fits, an 8 saturates.
      if (magnitude > (limit - static_cast<std::uint64_t>(digit)) / 10) {
        saturated = true;
      } else {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(digit);
      }
    }
  }
  if (!last_was_digit) return std::nullopt;
  if (saturated) {
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  auto value = static_cast<std::int64_t>(magnitude);
  return negative ? -value : value;
}

std::string LedgerRequestHandler::_request_hostname(const std::optional<std::string>& value) {
  std::string host = common::ascii_lower(strip_header_text(value.value_or("")));
  if (host.empty()) return host;
  // A bracketed IPv6 address holds colons itself, so it is cut at the bracket: "[::1]:8080" gives
  // "[::1]".
  if (host.front() == '[') {
    std::size_t close = host.find(']');
    return close == std::string::npos ? host : host.substr(0, close + 1);
  }
  if (std::size_t colon = host.rfind(':'); colon != std::string::npos) return host.substr(0, colon);
  return host;
}

void LedgerRequestHandler::_guard_request_boundary(const std::string& method) {
  if (std::optional<std::string> host = header("Host")) {
    std::string name = _request_hostname(host);
    // A Host that is present but blank gives an empty name, which is not in the list and gets 403.
    if (std::find(ALLOWED_REQUEST_HOSTS.begin(), ALLOWED_REQUEST_HOSTS.end(), name) ==
        ALLOWED_REQUEST_HOSTS.end()) {
      throw ApiError(403, "非法 Host");
    }
  }
  if (std::optional<std::string> origin = header("Origin")) {
    std::string_view value = strip_header_text(*origin);
    while (!value.empty() && value.back() == '/') value.remove_suffix(1);
    const std::string port = std::to_string(server_.server_port);
    if (value != "http://127.0.0.1:" + port && value != "http://localhost:" + port) {
      throw ApiError(403, "非法 Origin");
    }
  }
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    std::int64_t declared = 0;
    std::optional<std::string> length = header("Content-Length");
    if (length && !length->empty()) {
      std::optional<std::int64_t> parsed = parse_header_integer(*length);
      if (!parsed) throw ApiError(400, "Content-Length 无效");
      declared = *parsed;
    }
    // A saturated length is still positive, so an oversized body has its type checked as well.
    if (declared > 0) {
      std::string media = header("Content-Type").value_or("");
      // Parameters are cut off before the comparison: "Text/Plain; charset=utf-8" becomes
      // "text/plain".
      media = common::ascii_lower(strip_header_text(std::string_view(media).substr(0, media.find(';'))));
      for (std::string_view unsafe : UNSAFE_BODY_CONTENT_TYPES) {
        if (media.starts_with(unsafe)) throw ApiError(415, "不支持的请求内容类型");
      }
    }
  }
}

void LedgerRequestHandler::_require_capability_token() {
  const std::string& expected = server_.auth_token;
  // An empty configured token turns this check off.
  if (expected.empty()) return;
  std::string provided = header("X-Veska-Token").value_or("");
  // Constant-time comparison keeps the response time from revealing how much of a guessed token
  // matches.
  if (provided.empty() || !common::constant_time_equals(provided, expected)) {
    throw ApiError(401, "未授权的本地账本请求");
  }
}

}  // namespace server
