#pragma once
// CsContractClient: the contract platform's HTTPS JSON client.
//
// Every call goes through one guarded request (_request): the exact common headers, the bearer
// token while one is held, a per-request time-out, no redirect ever followed, and on HTTP 401 one
// token refresh and one resend, never more. Login and refresh keep the tokens on the client and
// hand each new pair to the caller's listener at once, for the caller to store. The list fetches
// page through the platform's lists and turn their entries into rows (rows.h).
//
// The client never logs: tokens, login replies and error payloads stay in memory. A client is
// used by one thread at a time and keeps no files, rows or threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger_backend/clients/cs_contract/errors.h"
#include "ledger_backend/clients/cs_contract/readers.h"
#include "ledger_backend/clients/cs_contract/rows.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/config/base_url.h"
#include "ledger_backend/net/request.h"

namespace cs_contract {

inline constexpr std::string_view DEFAULT_BASE_URL = config::CS_CONTRACT_BASE_URL;
inline constexpr double DEFAULT_TIMEOUT = 20.0;  // seconds per exchange
inline constexpr std::int64_t DEFAULT_PAGE_SIZE = 100;
inline constexpr std::string_view USER_AGENT = "quenlo/1.0 (desktop companion)";
// The longest reply body accepted; a longer one fails as a client error.
inline constexpr std::size_t MAX_RESPONSE_BYTES = 32 * 1024 * 1024;

// Sent with every call, in this order.
inline constexpr std::pair<std::string_view, std::string_view> COMMON_HEADERS[] = {
    {"Content-Type", "application/json"},   {"Accept", "application/json"}, {"X-Client-Kind", "desktop"},
    {"X-Client-Timezone", "Asia/Shanghai"}, {"User-Agent", USER_AGENT},
};

// The tokens after a login or refresh, and the whole decoded reply. Holds secrets: never log it.
struct TokenGrant {
  std::string token;
  std::string refresh_token;  // "" when none is held
  common::Json raw;
};

// The result of a page loop: `items` in order of arrival, every decoded page reply in the order
// asked for (the page-0 probe's first when it was made), and their number.
template <typename Item>
struct PagedFetchResult {
  std::vector<Item> items;
  std::vector<common::Json> raw_pages;
  std::int64_t page_count = 0;
};

// Called with the client's token and refresh token each time a login or a refresh has replaced
// them, before the call that asked for them goes on, so the caller can store the pair at once: the
// platform may already have retired the old refresh token. What it throws passes to that call.
using TokenListener = std::function<void(const std::string& token, const std::string& refresh_token)>;

struct CsContractOptions {
  // Every exchange goes through it when given; otherwise a one-shot HTTPS request on the
  // production path. Tests pass a sender routed to a loopback fake.
  std::shared_ptr<net::HttpSender> transport;
  std::string token;
  std::string refresh_token;
  double timeout = DEFAULT_TIMEOUT;
  TokenListener on_tokens;
};

class CsContractClient {
 public:
  // `base_url` must pass config::validate_upstream_base_url with the contract platform's host
  // (null or blank gives DEFAULT_BASE_URL); a refused value throws that check's
  // common::ValueError and no client is made.
  explicit CsContractClient(const common::Json& base_url = nullptr, CsContractOptions options = {});

  const std::string& base_url() const { return base_url_; }
  // The tokens last received (a refresh during any call replaces them); "" when none is held.
  const std::string& token() const { return token_; }
  const std::string& refresh_token() const { return refresh_token_; }
  double timeout() const { return timeout_; }
  // The account object of the last successful account check.
  const std::optional<common::Json>& user_info() const { return user_info_; }

  // POST /api/auth/login without the automatic refresh. Throws CsContractError for an HTTP
  // failure or "登录成功但响应中缺少 token" (tokens unchanged then).
  TokenGrant login(const std::string& username_or_email, const std::string& password);
  // POST /api/auth/refresh-token with the held refresh token. Throws CsContractError
  // "缺少 refresh_token，无法刷新访问令牌" without sending when none is held, an HTTP failure, or
  // "刷新令牌响应中缺少 token".
  TokenGrant refresh_access_token();
  // GET /api/auth/me; keeps its "data" object as user_info. Returns the whole reply.
  common::Json get_me();

  // The three lists, normalized, and the platform session (not paged, returned as it came).
  // Failures of any page end the fetch (CsContractError or the HTTPS client's own error).
  PagedFetchResult<PurchaseOrderRow> fetch_purchase_orders(std::int64_t max_pages = 25);
  PagedFetchResult<SellOrderRow> fetch_sell_orders(std::int64_t max_pages = 25);
  // "/api/contract_record/all"; when that answers 400, 404, 405 or 501, the completed and then
  // the pending list, merged by record id.
  PagedFetchResult<ContractRecordRow> fetch_contract_records(std::int64_t max_pages = 20);
  common::Json fetch_eco_session();

  // --- module-private steps, public for the tests ---

  // `base_url`, one "/", and `path` without its leading "/". An absolute "http://" or "https://"
  // path is refused with CsContractError: the bearer token only ever goes to the pinned origin.
  std::string _url(std::string_view path) const;
  // A fresh copy of COMMON_HEADERS, plus "Authorization: Bearer <token>" last when `authed` and a
  // token is held.
  net::HttpHeaders _build_headers(bool authed = true) const;
  // One exchange through the transport. The sender's own failures pass unchanged.
  net::HttpReply _do_request(std::string_view method, const std::string& url, const common::Json* json_body = nullptr,
                             const net::QueryParams* params = nullptr, bool authed = true);
  static int _status(const net::HttpReply& resp) { return resp.status; }
  // The guarded call: redirect refusal, one refresh and one resend on 401 when `allow_refresh`,
  // the HTTP failure and non-JSON checks. Returns the decoded reply (any JSON value or
  // {"raw_text": ...}).
  common::Json _request(std::string_view method, std::string_view path, const common::Json* json_body = nullptr,
                        const net::QueryParams* params = nullptr, bool allow_refresh = true);
  // One page of a list: the guarded GET of _request, except that a body that is not JSON (or is
  // null or empty) fails like an HTTP error of that page, with a message naming the list's URL
  // and `page`. A list page that cannot be read must end the fetch: read as an empty page it
  // would stop the paging and pass a truncated list off as the whole one.
  common::Json _request_page(std::string_view path, const net::QueryParams& query, std::int64_t page);
  // The page loop over `path` ("page" from 1, "size", then `extra_params`), with the page-0 probe
  // and the four stop rules. `items` are the raw entries (objects) that passed de-duplication.
  PagedFetchResult<common::Json> _paginate(std::string_view path, std::int64_t max_pages = 20,
                                           std::int64_t page_size = DEFAULT_PAGE_SIZE,
                                           const net::QueryParams& extra_params = {});

 private:
  // The exchanges of one guarded call: the URL, the first send, the redirect refusal and, on 401
  // when `allow_refresh`, the refresh and the one resend. Returns the URL and the last reply.
  std::pair<std::string, net::HttpReply> _guarded_exchange(std::string_view method, std::string_view path,
                                                           const common::Json* json_body,
                                                           const net::QueryParams* params, bool allow_refresh);

  // Holds the tokens of a login or refresh reply and returns them; the refresh token is replaced
  // only when the reply has one. A reply without an access token fails with CsContractError
  // (`missing_message`, the call's URL and the reply).
  TokenGrant _take_tokens(common::Json reply, const std::string& url, const std::string& missing_message);

  std::string base_url_;
  std::shared_ptr<net::HttpSender> transport_;
  std::string token_;
  std::string refresh_token_;
  double timeout_;
  TokenListener on_tokens_;
  std::optional<common::Json> user_info_;
};

// The body of a reply: its JSON (nullopt for the JSON value null), else {"raw_text": text} for a
// non-empty text, else nullopt.
std::optional<common::Json> _safe_json(const net::HttpReply& resp);

// (access token, refresh token) found anywhere in `payload` (find_value), each nullopt when
// missing or blank.
std::pair<std::optional<std::string>, std::optional<std::string>> _extract_tokens(const common::Json& payload);

// The de-duplication key of a page entry: "<platform code>|<id>", or "" without an id.
std::string _entry_key(const common::Json& entry);
// The entry's platform text (trimmed, lower-cased) as a platform code: the alias table's code,
// else the text upper-cased; "" when the entry names no platform.
std::string _platform_key(const common::Json& entry);

}  // namespace cs_contract
