#pragma once
// The client of the ECO trading platform and the results of its calls.
//
// Three HTTPS roots, each pinned to its one official host when the client is built: the open
// platform (signed JSON calls, partner id and the user's RSA key), the web API (login token and
// refresh token) and the web site (QR login). Every exchange goes through _do_request, which
// hands it to an injected transport, else to an injected session, else to a fresh default
// session; no redirect is followed, nothing is retried, and the one repeated request is the
// resend after a token refresh.
//
// Failures the platform reports, and answers the client refuses, are eco_furnace::EcoFurnaceError
// (message in Chinese, HTTP status when known, the URL without its query, the decoded answer);
// failures of the connection itself (refused, time-out, TLS) are the transport's own errors.
// Argument checks before anything is sent are common::ValueError. No message quotes a token or
// a key, and nothing here writes a log line.
//
// Threads: a client has no lock and its token fields change during calls, so one client serves
// one thread at a time. Build a fresh client per operation.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger_backend/clients/eco_furnace/errors.h"
#include "ledger_backend/clients/eco_furnace/furnace_rows.h"
#include "ledger_backend/clients/eco_furnace/order_action.h"
#include "ledger_backend/clients/eco_furnace/order_rows.h"
#include "ledger_backend/clients/eco_furnace/signing.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/config/base_url.h"
#include "ledger_backend/net/request.h"

namespace eco_furnace {

using common::Json;

inline constexpr std::string_view WWW_BASE_URL = "https://www.ecofurnace.com";
inline constexpr std::string_view API_BASE_URL = "https://api.ecofurnace.com";
inline constexpr std::string_view OPENAPI_BASE_URL = config::ECO_OPENAPI_BASE_URL;

// One-host allow-lists of the web-site and web-API roots (the open platform's is
// config::ECO_OPENAPI_ALLOWED_HOSTS).
const config::HostSet& ECO_WWW_ALLOWED_HOSTS();
const config::HostSet& ECO_API_ALLOWED_HOSTS();

inline constexpr std::int64_t DEFAULT_GAME_ID = 730;
inline constexpr double DEFAULT_TIMEOUT = 20.0;  // seconds
inline constexpr std::int64_t DEFAULT_PAGE_SIZE = 20;
inline constexpr std::int64_t _ECO_ORDER_WINDOW_DAYS = 30;

inline constexpr std::string_view BROWSER_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
    "Safari/537.36";

// Accept, Accept-Language, Referer (the default web-site root and "/"), User-Agent: the base of
// every web header set.
const HttpHeaders& _COMMON_HEADERS();

// Query parameters in sending order, values as text.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// One exchange as the client hands it to a transport.
struct EcoHttpRequest {
  std::string method;             // "GET" or "POST"
  std::string url;                // full URL without the query
  HttpHeaders headers;            // sent as given; an empty list adds none of the client's own
  std::optional<Json> json_body;  // sent as JSON, with Content-Type application/json unless set
  QueryParams params;             // appended as the URL's query, percent-encoded
  double timeout = DEFAULT_TIMEOUT;
};

// What the client reads of an answer: its status (0 when unknown) and its body text.
struct EcoHttpResponse {
  int status_code = 0;
  std::string text;
};

// The injection point of all traffic: the client calls request once per exchange and judges the
// status itself, so a transport must not follow redirects. Errors of the connection propagate.
class EcoTransport {
 public:
  virtual ~EcoTransport() = default;
  virtual EcoHttpResponse request(const EcoHttpRequest& request) = 0;
};

// The keyword arguments of EcoFurnaceClient. Empty texts take the defaults stated.
struct EcoClientOptions {
  std::string partner_id;        // stripped; empty: the web path is used
  std::string rsa_private_key;   // stripped; never leaves the client except as signatures
  std::string openapi_base_url;  // empty: OPENAPI_BASE_URL
  std::string token;             // kept as given
  std::string refresh_token;     // kept as given
  std::string device_id;         // kept as given; empty: a fresh 32-digit UUID4
  // An HTTPS sender (a net::HttpClient keeps its connections; tests give one a net::TestRoute to
  // the loopback fake); used when no transport is given. Without either, each exchange goes
  // through a fresh client of the net module (net::send_request).
  std::shared_ptr<net::HttpSender> session;
  std::shared_ptr<EcoTransport> transport;  // wins over session
  double timeout = DEFAULT_TIMEOUT;         // seconds, per exchange
  std::string www_base_url;                 // empty: WWW_BASE_URL
  std::string api_base_url;                 // empty: API_BASE_URL
};

// Result of a token refresh. It carries tokens: never log or return it to the panel.
struct EcoTokenRefreshResult {
  std::string token;          // the client's token after the refresh
  std::string refresh_token;  // the new refresh token, or the previous one when none came
  Json raw;                   // the decoded answer
};

// One page of furnaces.
struct EcoFurnacePage {
  std::vector<EcoFurnaceRow> items;
  std::optional<std::int64_t> total_record;
  std::int64_t page = 1;
  std::int64_t page_size = DEFAULT_PAGE_SIZE;  // as asked for, not as sent
  Json raw;
};

// The furnace history of one walk.
struct EcoFurnaceHistory {
  std::vector<EcoFurnaceRow> items;
  // Open platform: the last total of a completed-state page, else the number of items (always
  // set). Web API: the last total any page reported, or none.
  std::optional<std::int64_t> total_record;
  std::int64_t page_count = 0;
  std::vector<Json> raw_pages;
  bool full_history = false;
};

// One date range of the order lists: ("YYYY-MM-DD 00:00:00", "YYYY-MM-DD 23:59:59").
using OrderWindow = std::pair<std::string, std::string>;

struct EcoSellerOrderFeed {
  std::vector<SellOrderRow> items;
  std::vector<EcoMaterialRow> materials;
  std::int64_t total_record = 0;
  std::int64_t page_count = 0;
};

struct EcoBuyerOrderFeed {
  std::vector<EcoBuyerOrderRow> items;
  std::int64_t total_record = 0;
  std::int64_t page_count = 0;
};

// What a QR login start gives the caller.
struct EcoQrLoginTicket {
  std::string client_id;  // 36-character UUID4; pass it to every poll of this login
  std::string qr_code_id;
  std::string qr_content;
  std::string qr_image_url;
  std::optional<std::int64_t> expires_in;
  Json raw;
};

// One scan-state poll. It carries tokens when success is true: never log it or hand it on whole.
struct EcoQrScanResult {
  Json state = "";  // integer or text; "" when absent or unusable
  std::string token;
  std::string refresh_token;
  std::string eco_uid;
  std::string nickname;
  bool success = false;  // token non-empty
  Json raw;
};

class EcoFurnaceClient {
 public:
  // Pins the three roots (open platform first, then web site, then web API) and fails with the
  // configuration's common::ValueError when one is refused. Nothing is sent.
  explicit EcoFurnaceClient(EcoClientOptions options = {});

  // True exactly when a partner id is configured; the private key is not consulted.
  bool use_openapi() const { return !partner_id_.empty(); }

  const std::string& partner_id() const { return partner_id_; }
  bool has_private_key() const { return !rsa_private_key_.empty(); }
  const std::string& openapi_base_url() const { return openapi_base_url_; }
  const std::string& www_base_url() const { return www_base_url_; }
  const std::string& api_base_url() const { return api_base_url_; }
  const std::string& device_id() const { return device_id_; }
  double timeout() const { return timeout_; }
  // Written by a token refresh and a completed QR login; the caller reads them back afterwards.
  const std::string& token() const { return token_; }
  const std::string& refresh_token() const { return refresh_token_; }
  const std::string& eco_uid() const { return eco_uid_; }
  const std::string& nickname() const { return nickname_; }

  // The web header set: _COMMON_HEADERS, deviceid, token (when set), Cookie with loginToken and
  // refreshToken parts (when either is set).
  HttpHeaders _headers() const;

  // One exchange, unjudged. `headers` absent means _headers(); an empty list is sent as it is.
  EcoHttpResponse _do_request(std::string_view method, const std::string& url,
                              const std::optional<Json>& json_body = std::nullopt,
                              const std::optional<QueryParams>& params = std::nullopt,
                              const std::optional<HttpHeaders>& headers = std::nullopt);

  // The status of an answer, 0 when unknown or unusable.
  static int _status(const EcoHttpResponse& response);

  // One signed open-platform call: the answer when its result code is empty, "0" or "200".
  // Throws EcoFurnaceError: missing partner id or private key, unreadable key (before sending),
  // redirect, HTTP error, an answer that is not JSON or is null, a refused result code.
  Json _openapi_post(std::string_view path, const Json& business_params = nullptr);

  // One web call with the web header set. When the login has expired (HTTP 401 or result code
  // "4001") and `allow_refresh`, refreshes the token once and resends once. Without
  // `allow_refresh` an expired login is not refreshed and a refused result code is returned to
  // the caller. Throws EcoFurnaceError as listed in the messages of web_calls.cpp.
  Json _request(std::string_view method, const std::string& url, const std::optional<Json>& json_body = std::nullopt,
                const std::optional<QueryParams>& params = std::nullopt, bool allow_refresh = true);

  // The money overview of the merchant (the result data as an object, {} when it is none).
  Json fetch_merchant_money();
  // The platform's USD/CNY rate rounded to 4 decimals when strictly between 1 and 20, else none;
  // none without a call when no partner id is configured.
  std::optional<double> fetch_exchange_rate_openapi();

  // Starts a QR login on the web site; writes nothing on the client.
  EcoQrLoginTicket qr_start();
  // Polls a QR login; when a token arrives it is stored on the client with the refresh token, uid
  // and nickname that came with it (each only when non-empty).
  EcoQrScanResult qr_poll(const std::string& qr_code_id, const std::string& client_id = "");

  // Exchanges the refresh token for a new token. Throws EcoFurnaceError without a refresh token,
  // when the answer fails the request routine, or when it holds no token (fields unchanged).
  EcoTokenRefreshResult refresh_access_token();

  // Called with the client's token and refresh token each time a refresh has replaced them, before
  // the call that asked for the refresh goes on, so the caller can store the pair at once: the
  // platform may already have retired the old refresh token. What it throws passes to that call.
  using TokenListener = std::function<void(const std::string& token, const std::string& refresh_token)>;
  void set_token_listener(TokenListener listener) { token_listener_ = std::move(listener); }

  // One page of the account's furnaces, of one state when `hl_state` holds a state code.
  EcoFurnacePage fetch_my_furnace_list(std::int64_t page = 1, std::int64_t page_size = DEFAULT_PAGE_SIZE,
                                       std::string_view hl_state = "");
  // The furnace history. Open platform: the states 100, 200, 300 and 400, each paged up to the
  // same page budget (3 pages, or `max_pages` with fallback 100 for a full history), furnace ids
  // once (first met wins), year-less completion times dated. Web API: all states at once, up to
  // `max_pages` pages, no de-duplication. A failing page fails the whole walk.
  EcoFurnaceHistory fetch_all_my_furnaces(std::int64_t max_pages = 20, std::int64_t page_size = DEFAULT_PAGE_SIZE,
                                          bool full_history = false);
  // One furnace by id, over the web API (also when a partner id is configured).
  EcoFurnaceRow fetch_furnace_detail(std::string_view furnace_id);

  // Consecutive windows of at most 30 days covering `days` days (0: 30; below 1: 1) back from
  // now, newest first; neighbouring windows share one date.
  static std::vector<OrderWindow> _order_windows(std::int64_t days);
  static std::vector<OrderWindow> _order_windows(std::int64_t days, std::time_t now);

  // The seller order list of the last `days` days: sales and furnace material transfers, each
  // key once. Without a partner id: an empty feed and no request.
  EcoSellerOrderFeed fetch_seller_orders_openapi(std::int64_t days = 30, std::int64_t max_pages = 15,
                                                 std::int64_t page_size = 100);
  // The buyer order list of the last `days` days, each order id once. Needs a partner id.
  EcoBuyerOrderFeed fetch_buyer_orders_openapi(std::int64_t days = 30, std::int64_t max_pages = 10,
                                               std::int64_t page_size = 100);

  // The fail-closed check of an order action's answer: its result data, or EcoFurnaceError
  // (explicit false, an action-level error, or no proof that the action ran).
  Json _action_result_data(const Json& payload, std::string_view path) const;

  // Order actions. The argument (text or number) is checked before anything is sent: empty
  // fails with common::ValueError ("order_num 不能为空", "order_id 不能为空").
  EcoActionResult seller_send_offer_openapi(const Json& order_num);
  EcoActionResult user_accept_offer_openapi(const Json& order_id);
  EcoActionResult one_click_resolve_offer_openapi();
  // The seller order numbers behind a Steam trade offer (not fail-closed: possibly empty).
  std::vector<std::string> seller_get_order_by_offer_openapi(const Json& trade_offer_id);

 private:
  std::string _openapi_url(std::string_view path) const;

  std::string partner_id_;
  std::string rsa_private_key_;
  std::string openapi_base_url_;
  std::string token_;
  std::string refresh_token_;
  std::string device_id_;
  std::shared_ptr<net::HttpSender> session_;
  std::shared_ptr<EcoTransport> transport_;
  double timeout_ = DEFAULT_TIMEOUT;
  std::string www_base_url_;
  std::string api_base_url_;
  std::string eco_uid_;
  std::string nickname_;
  TokenListener token_listener_;
};

// A new random UUID4: 32 lowercase hex digits, or the 36-character hyphenated form.
std::string _new_uuid4(bool hyphenated);

// The error every refused answer is raised with; a status of 0, an empty URL and a null payload
// count as unknown.
EcoFurnaceError _eco_error(const std::string& message, int status_code = 0, const std::string& url = {},
                           const Json& payload = nullptr);

// A finite number truncated toward zero, clamped to the 64-bit range (0 for NaN).
std::int64_t _truncate_to_int(double value);
// A reported total as a whole number: truncated toward zero, 0 when it is no finite number.
std::int64_t _total_as_int(const Json* value);

// The body decoded as JSON, a leading byte-order mark passed over as _safe_json does; nullopt when
// it is not JSON (empty and blank bodies included).
std::optional<Json> _decode_answer(std::string_view body);

}  // namespace eco_furnace
