/*
 * Checks a configured base URL against an allow-list of hosts and hands back the accepted text.
 * The value is first reduced to stripped text, then scanned for control characters and white
 * space, and split by split_url into scheme, user, host and port. validate_upstream_base_url
 * judges those parts in a fixed order, so the first failing test picks the message. The result is
 * the checked text itself minus trailing slashes, not a URL rebuilt from the parts.
 */
#include "ledger_backend/config/base_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

#include "ledger_backend/common/ascii.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"

namespace config {

namespace {

// Covers three refusals: a control character or white space inside, a scheme other than https, and
// an empty host.
constexpr const char* MSG_SCHEME = "接口地址必须使用 https:// 官方域名";
constexpr const char* MSG_HOST = "接口地址必须是官方域名";
constexpr const char* MSG_EXTRAS = "接口地址不能包含账号、查询串或片段";
constexpr const char* MSG_PORT_INVALID = "接口地址端口无效";
constexpr const char* MSG_PORT_NOT_443 = "接口地址仅允许 HTTPS 默认端口 (443)";
// Thrown only by split_url, so it comes before any verdict on scheme, host, extras or port.
constexpr const char* MSG_MALFORMED = "接口地址格式无效";

struct SplitUrl {
  std::string scheme;  // lower case; empty when the text has none
  bool has_authority = false;
  std::string user;
  std::optional<std::string> password;
  std::string host;  // as written
  std::string port;  // empty: no port
  bool has_query_or_fragment = false;
};

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A text that could smuggle a second host or header into a request, or that a client library would
// silently clean up into something other than what was checked.
bool has_control_or_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = common::next_code_point(text, pos);
    // Works on code points, so the controls 0x80 to 0x9f and non-ASCII spaces are found too,
    // without mistaking UTF-8 continuation bytes for them.
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || common::is_space_code_point(cp)) return true;
  }
  return false;
}

bool is_ipv6_literal(const std::string& host) {
  // inet_pton does not take a zone suffix, so "fe80::1%eth0" is tested as "fe80::1".
  std::string addr = host.substr(0, host.find('%'));
  in6_addr out{};
  return inet_pton(AF_INET6, addr.c_str(), &out) == 1;
}

// Splits without judging the scheme or host; an absent part stays empty for the caller to refuse.
// Only faulty brackets throw here.
SplitUrl split_url(const std::string& text) {
  SplitUrl url;
  std::string_view rest(text);
  std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0])) {
    bool valid = true;
    for (std::size_t i = 1; i < colon; ++i) {
      char c = rest[i];
      if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) valid = false;
    }
    if (valid) {
      url.scheme = common::ascii_lower(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  // Taken before the authority is cut off, so a "?" or "#" anywhere after the scheme counts.
  url.has_query_or_fragment = rest.find_first_of("?#") != std::string_view::npos;
  if (rest.substr(0, 2) != "//") return url;
  rest.remove_prefix(2);
  // The authority ends at the first "/", "?" or "#", so an "@" or ":" in the path is not read as
  // user or port.
  std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  url.has_authority = true;

  bool open = netloc.find('[') != std::string_view::npos;
  bool close = netloc.find(']') != std::string_view::npos;
  if (open != close) throw common::ValueError(MSG_MALFORMED);

  std::string_view hostinfo = netloc;
  // The last "@" separates the user part from the host: "a@b@host" has the user "a@b" and the host
  // "host".
  std::size_t at = netloc.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = netloc.substr(0, at);
    hostinfo = netloc.substr(at + 1);
    std::size_t ucolon = userinfo.find(':');
    url.user = std::string(userinfo.substr(0, ucolon));
    if (ucolon != std::string_view::npos) url.password = std::string(userinfo.substr(ucolon + 1));
  }
  std::size_t bracket = hostinfo.find('[');
  if (bracket != std::string_view::npos) {
    std::string_view inside = hostinfo.substr(bracket + 1);
    std::size_t end = inside.find(']');
    // Both brackets can be present and still be in the wrong order, as in "]x["; the earlier test
    // lets that through.
    if (end == std::string_view::npos) throw common::ValueError(MSG_MALFORMED);
    url.host = std::string(inside.substr(0, end));
    if (!is_ipv6_literal(url.host)) throw common::ValueError(MSG_MALFORMED);
    std::string_view after = inside.substr(end + 1);
    std::size_t pcolon = after.find(':');
    if (pcolon != std::string_view::npos) url.port = std::string(after.substr(pcolon + 1));
  } else {
    // An IPv6 address holds colons itself, so only an unbracketed host is cut at the first one.
    // "host:443:1" leaves the port "443:1", which later fails the digit test.
    std::size_t pcolon = hostinfo.find(':');
    url.host = std::string(hostinfo.substr(0, pcolon));
    if (pcolon != std::string_view::npos) url.port = std::string(hostinfo.substr(pcolon + 1));
  }
  return url;
}

HostSet make_hosts(std::string_view host) { return HostSet{std::string(host)}; }

}  // namespace

const HostSet& CS_CONTRACT_ALLOWED_HOSTS() {
  // Built on the first call and then shared; initialising a function-local static is thread-safe.
  static const HostSet hosts = make_hosts(CS_CONTRACT_HOST);
  return hosts;
}

const HostSet& ECO_OPENAPI_ALLOWED_HOSTS() {
  static const HostSet hosts = make_hosts(ECO_OPENAPI_HOST);
  return hosts;
}

std::string validate_upstream_base_url(const common::Json& value, const HostSet& allowed_hosts,
                                       std::string_view default_url) {
  // A false-like value (false, zero, an empty list...) counts as no URL at all.
  std::string text = common::strip(common::text_if_set(value));
  if (text.empty()) return std::string(default_url);

  if (has_control_or_space(text)) throw common::ValueError(MSG_SCHEME);
  SplitUrl url = split_url(text);
  if (url.scheme != "https" || url.host.empty()) throw common::ValueError(MSG_SCHEME);
  // The stored names are lower case, so the host is lowered before the exact lookup.
  if (allowed_hosts.find(common::to_lower(url.host)) == allowed_hosts.end()) {
    throw common::ValueError(MSG_HOST);
  }
  if (!url.user.empty() || (url.password && !url.password->empty()) || url.has_query_or_fragment) {
    throw common::ValueError(MSG_EXTRAS);
  }
  // A bare "host:" leaves the port empty and counts as having none.
  if (!url.port.empty()) {
    long port = 0;
    for (char c : url.port) {
      if (!is_ascii_digit(c)) throw common::ValueError(MSG_PORT_INVALID);
      // "00443" gives 443. Once the value reaches 65536 it stays there, so a very long digit
      // string cannot overflow and still fails the range test.
      port = std::min(port * 10 + (c - '0'), 65536L);  // capped: leading zeros are allowed
    }
    if (port > 65535) throw common::ValueError(MSG_PORT_INVALID);
    if (port != 443) throw common::ValueError(MSG_PORT_NOT_443);
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace config
