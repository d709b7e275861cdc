/*
 * Accepts a dataset URL when it equals a built-in mirror and otherwise throws with a reason.
 * split_url() breaks the text into scheme, user information, host and port;
 * validate_recipe_meta_url() tests those parts in turn and finally compares the whole trimmed text
 * with the built-in list. The part checks choose the message, while that last comparison decides
 * what gets through. The module's local time text is supplied here too.
 */
#include "ledger_backend/recipe_engine/url_check.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "ledger_backend/common/ascii.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/time_text.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/recipe_engine/mirrors.h"

namespace recipe_engine {

namespace {

struct SplitUrl {
  std::string scheme;  // lower case; empty when the text has no valid scheme
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string host;                  // lower case; empty when there is none
  std::optional<std::string> port;   // the text after the host's ":", when not empty
};

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// The generic URL split (scheme, network location, user information, host, port).
SplitUrl split_url(std::string url) {
  // Tabs and line breaks inside a URL are dropped before splitting, as URL parsers do.
  std::erase_if(url, [](char c) { return c == '\t' || c == '\r' || c == '\n'; });
  SplitUrl parts;
  std::string_view rest = url;
  std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0])) != 0 &&
      std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    parts.scheme = common::ascii_lower(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  if (!rest.starts_with("//")) return parts;
  rest.remove_prefix(2);
  // The network location ends at the first slash, question mark or hash, so an @ in a path or
  // query is not taken for user information.
  std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  const bool has_open = netloc.find('[') != std::string_view::npos;
  const bool has_close = netloc.find(']') != std::string_view::npos;
  if (has_open != has_close) throw common::ValueError("元数据 URL 格式无效");

  std::string_view hostinfo = netloc;
  // The last @ separates the host: u@v@h gives user u@v and host h.
  if (std::size_t at = netloc.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = netloc.substr(0, at);
    hostinfo = netloc.substr(at + 1);
    std::size_t sep = userinfo.find(':');
    parts.username = std::string(userinfo.substr(0, sep));
    if (sep != std::string_view::npos) parts.password = std::string(userinfo.substr(sep + 1));
  }
  std::string_view host;
  std::string_view port;
  // Colons inside brackets belong to the address, so the port is looked for after the closing one:
  // [::1]:443 gives host ::1 and port 443.
  if (std::size_t open = hostinfo.find('['); open != std::string_view::npos) {
    std::string_view bracketed = hostinfo.substr(open + 1);
    std::size_t close = bracketed.find(']');
    host = bracketed.substr(0, close);
    if (close != std::string_view::npos) {
      std::string_view after = bracketed.substr(close + 1);
      if (std::size_t c = after.find(':'); c != std::string_view::npos) port = after.substr(c + 1);
    }
  } else {
    std::size_t c = hostinfo.find(':');
    host = hostinfo.substr(0, c);
    if (c != std::string_view::npos) port = hostinfo.substr(c + 1);
  }
  parts.host = common::to_lower(host);
  if (!port.empty()) parts.port = std::string(port);
  return parts;
}

bool valid_port(std::string_view port, long& number) {
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Leading zeros go before the length test, so 000443 reads as 443 and a text of zeros as 0. At
  // most five digits then reach stol, which cannot overflow; 70000 passes the length test and
  // fails the range check.
  port.remove_prefix(std::min(port.find_first_not_of('0'), port.size()));
  if (port.size() > 5) return false;
  number = port.empty() ? 0 : std::stol(std::string(port));
  return number <= 65535;
}

}  // namespace

std::string validate_recipe_meta_url(std::string_view url) {
  std::string trimmed = common::strip(url);
  if (trimmed.empty()) throw common::ValueError("元数据 URL 不能为空");
  SplitUrl parts = split_url(trimmed);
  if (parts.scheme != "https" || parts.host.empty()) throw common::ValueError("元数据接口必须使用 https://");
  if (std::find(ALLOWED_RECIPE_META_HOSTS.begin(), ALLOWED_RECIPE_META_HOSTS.end(), parts.host) ==
      ALLOWED_RECIPE_META_HOSTS.end()) {
    throw common::ValueError("不允许的元数据域名：" + parts.host);
  }
  if ((parts.username && !parts.username->empty()) || (parts.password && !parts.password->empty())) {
    throw common::ValueError("元数据 URL 不能包含账号或密码");
  }
  if (parts.port) {
    long number = 0;
    if (!valid_port(*parts.port, number)) throw common::ValueError("元数据 URL 端口无效");
    if (number != 443) throw common::ValueError("元数据接口仅允许 HTTPS 默认端口 (443)");
  }
  // Compares the caller's trimmed text, not the split parts, so a spelling that split_url()
  // normalised to an allowed host still has to match an entry exactly.
  if (std::find(DEFAULT_PRICE_URLS.begin(), DEFAULT_PRICE_URLS.end(), trimmed) == DEFAULT_PRICE_URLS.end()) {
    throw common::ValueError("仅允许使用内置官方镜像数据源");
  }
  return trimmed;
}

std::string _now() { return common::now_local_text(); }

}  // namespace recipe_engine
