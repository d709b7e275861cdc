#pragma once
// A stand-in for the ECO platform's three HTTPS roots (open platform, web API, web site), served
// over real TLS on loopback under the official host names.
//
// The open platform checks each call as the real one does, in this order: IP allow-list (4004),
// rate limit (6001), partner id (5005), registered public key (5001), timestamp (5002, 5003) and
// the SHA256withRSA signature over its own canonical text of the body (5004, OpenSSL verify). The
// web API accepts only the current login token and answers an expired one with HTTP 401 or result
// code 4001; the refresh call rotates the token pair. The web site runs QR logins. Furnace and
// order histories are paged from the rows a test adds. Answers come in the flat envelope
// (ResultCode, ResultMsg, ResultData) or inside StatusData.
//
// Built on the shared FakePlatform: calls are its PlatformRequest, answers its PlatformAnswer, and
// every call is in its request log. A test scripts anything else with an override, consulted
// after the open platform's checks. Thread-safe: the server answers on its own threads.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/net/request.h"
#include "support/fake_platform.h"

namespace test_support {

inline constexpr std::string_view FAKE_ECO_OPENAPI_HOST = "openapi.ecofurnace.com";
inline constexpr std::string_view FAKE_ECO_API_HOST = "api.ecofurnace.com";
inline constexpr std::string_view FAKE_ECO_WWW_HOST = "www.ecofurnace.com";

enum class EcoEnvelope { Flat, StatusData };
enum class EcoExpiredSignal { Http401, Code4001 };

class FakeEcoPlatform {
 public:
  FakeEcoPlatform();
  ~FakeEcoPlatform();
  FakeEcoPlatform(const FakeEcoPlatform&) = delete;
  FakeEcoPlatform& operator=(const FakeEcoPlatform&) = delete;

  // The route to this fake (connect-to for the three hosts, the test CA) and a sender over it,
  // to be handed to the client under test.
  net::TestRoute route() const { return platform_.route(); }
  std::shared_ptr<net::HttpSender> sender() const { return platform_.sender(); }

  // Serves one more path (GET and POST, any host) for calls that only an override answers.
  void serve_path(const std::string& path);

  // ---- open platform
  // Registers a partner with its public key (base64 SubjectPublicKeyInfo); an empty key means the
  // partner has not set one yet (5001).
  void register_partner(const std::string& partner_id, const std::string& public_key);
  void set_ip_blocked(bool blocked);         // every call answers 4004
  void set_rate_limited(bool limited);       // every call answers 6001
  void set_clock_offset(std::int64_t secs);  // the platform's clock runs this far ahead
  void set_envelope(EcoEnvelope envelope);
  // Whether list pages report TotalRecord (default true).
  void set_report_totals(bool report);

  // Result data of one open-platform path, computed from the call's body and wrapped in a success
  // envelope.
  void on_openapi(const std::string& path, std::function<common::Json(const common::Json& body)> result);

  // Furnace entries by state code ("100", "200", "300", "400", ...), each list newest first.
  // MyFurnaceList pages one state (or all, without HL_FurnaceState); MyHLList pages all states;
  // FurnaceDetail finds an entry by its ID.
  void add_furnace(const std::string& state, common::Json entry);
  // Seller and buyer order rows; a row is listed in the windows that hold its CreateTime.
  void add_seller_order(common::Json row);
  void add_buyer_order(common::Json row);

  // ---- web API
  // The current valid login token pair.
  void set_web_tokens(const std::string& token, const std::string& refresh_token);
  // The current token stops being accepted; the refresh token still works.
  void expire_token();
  void set_expired_signal(EcoExpiredSignal signal);
  // Whether a refresh hands out a new refresh token too (default true).
  void set_rotate_refresh_token(bool rotate);
  // Whether a refreshed token is accepted (default true); false models a platform that keeps
  // refusing the login after a refresh.
  void set_accept_refreshed_token(bool accept);
  std::string current_token() const;
  std::string current_refresh_token() const;

  // ---- web site (QR login)
  // The next scan poll of `qr_code_id` reports a completed login with this result data.
  void complete_qr_scan(const std::string& qr_code_id, common::Json result_data);

  // ---- scripting and inspection
  // Consulted first for every call (after the open platform's checks passed); an answer given
  // here is sent as it is.
  using Override = std::function<std::optional<PlatformAnswer>(const PlatformRequest&)>;
  void set_override(Override override_fn);

  // Every call, and the calls of one path (any method), in order.
  std::vector<PlatformRequest> calls() const { return platform_.requests(); }
  std::vector<PlatformRequest> calls(std::string_view path) const;

 private:
  PlatformAnswer handle(const PlatformRequest& call);
  PlatformAnswer handle_openapi(const PlatformRequest& call, const common::Json& body);
  PlatformAnswer handle_web_api(const PlatformRequest& call, const common::Json& body);
  PlatformAnswer handle_www(const PlatformRequest& call);
  PlatformAnswer envelope_reply(std::string_view code, std::string_view message, common::Json data) const;
  common::Json page_of(const std::vector<common::Json>& rows, const common::Json& paging) const;

  mutable std::mutex mu_;
  std::map<std::string, std::string> partners_;
  bool ip_blocked_ = false;
  bool rate_limited_ = false;
  std::int64_t clock_offset_ = 0;
  EcoEnvelope envelope_ = EcoEnvelope::Flat;
  bool report_totals_ = true;
  std::map<std::string, std::function<common::Json(const common::Json&)>> openapi_results_;
  std::vector<std::pair<std::string, common::Json>> furnaces_;
  std::vector<common::Json> seller_orders_;
  std::vector<common::Json> buyer_orders_;
  std::string token_;
  std::string refresh_token_;
  bool token_expired_ = false;
  EcoExpiredSignal expired_signal_ = EcoExpiredSignal::Http401;
  bool rotate_refresh_token_ = true;
  bool accept_refreshed_token_ = true;
  int refresh_count_ = 0;
  int qr_count_ = 0;
  std::map<std::string, std::string> qr_clients_;  // QR code id -> client id
  std::map<std::string, common::Json> qr_results_;
  Override override_;

  FakePlatform platform_;
};

// The host a call was addressed to: its Host header, lower-case, without a port.
std::string request_host(const PlatformRequest& call);

// The canonical text the platform signs over, computed independently of the client: members
// other than Sign/sign, null and empty values left out, values raw (objects and lists as compact
// JSON), sorted by lower-cased key, then lowercase before uppercase at the first case difference.
// Keys are expected in ASCII.
std::string fake_eco_sign_text(const common::Json& body);

}  // namespace test_support
