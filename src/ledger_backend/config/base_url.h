#pragma once
// The official upstream origins and the check that pins user-supplied base URLs to them.
//
// Every base URL through which the engine sends platform credentials passes
// validate_upstream_base_url first, so that a settings write can never redirect a stored token or
// signing key to another host.

#include <set>
#include <string>
#include <string_view>

#include "ledger_backend/common/json.h"

namespace config {

// An immutable allow-list of lower-case host names; membership is exact (no sub-domains).
using HostSet = std::set<std::string, std::less<>>;

// The contract platform's API host and origin.
inline constexpr std::string_view CS_CONTRACT_HOST = "api.cscontract.com";
inline constexpr std::string_view CS_CONTRACT_BASE_URL = "https://api.cscontract.com";
// The ECO open platform's API host and origin.
inline constexpr std::string_view ECO_OPENAPI_HOST = "openapi.ecofurnace.com";
inline constexpr std::string_view ECO_OPENAPI_BASE_URL = "https://openapi.ecofurnace.com";

// The one-host allow-lists of the two origins above.
const HostSet& CS_CONTRACT_ALLOWED_HOSTS();
const HostSet& ECO_OPENAPI_ALLOWED_HOSTS();

// Returns `value` (its text form, surrounding white space removed) without trailing "/", or
// `default_url` unchanged and unchecked when that text is empty (null, false, zero and the empty
// text count as empty). Throws common::ValueError, the first failing test deciding:
//   - control characters or white space inside, another scheme than https, or no host:
//     "接口地址必须使用 https:// 官方域名";
//   - host (lower-cased) not in `allowed_hosts`: "接口地址必须是官方域名";
//   - a non-empty user name or password, or any "?" or "#" (even with nothing after it):
//     "接口地址不能包含账号、查询串或片段";
//   - a port that is not 0..65535 in ASCII digits: "接口地址端口无效";
//   - a port other than 443: "接口地址仅允许 HTTPS 默认端口 (443)".
// Unpaired square brackets, or a bracketed host that is not an IPv6 address, are refused while
// splitting, before those tests, with "接口地址格式无效". No side effects; any thread.
std::string validate_upstream_base_url(const common::Json& value, const HostSet& allowed_hosts,
                                       std::string_view default_url = "");

}  // namespace config
