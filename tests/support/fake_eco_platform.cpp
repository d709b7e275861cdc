/*
 * Answers calls to three host names from one set of scripted state, all guarded by mu_. Each
 * served path leads to the same entry point, which parses the body and picks the open platform,
 * the web API or the web site by the Host header. Each of these copies the test's override under
 * the lock, runs it unlocked, and falls back to the built-in answers when it gives none. The open
 * platform does so only after its checks on partner, timestamp and signature have passed. Most
 * built-in answers go through one envelope builder, and lists through one pager.
 */
#include "support/fake_eco_platform.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "ledger_backend/common/crypto.h"

namespace test_support {

using common::Json;

namespace {

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Null becomes empty text, which makes the signing text leave the member out. Strings stay raw,
// without quotes, while objects and arrays become compact JSON.
std::string render(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return {};
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return common::format_float(value.get<double>());
    case Json::value_t::string:
      return value.get<std::string>();
    default: {
      common::JsonWriteOptions options;
      options.compact = true;
      return common::dump_json(value, options);
    }
  }
}

// The key is base64 over a DER SubjectPublicKeyInfo. Text that does not decode and a key that does
// not parse give false, just like a signature that does not match, so the caller answers them all
// alike.
bool verify_signature(const std::string& public_key_b64, const std::string& text, const std::string& sign_b64) {
  std::string der;
  std::string signature;
  if (!common::base64_decode(public_key_b64, der) || !common::base64_decode(sign_b64, signature)) return false;
  // d2i_PUBKEY advances the pointer it is given, hence a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// A string counts only if strtoll consumes it whole: "20" gives 20, while "20x", an empty string
// or a float gives the fallback.
std::int64_t int_of(const Json& value, std::int64_t fallback) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (!text.empty() && end != nullptr && *end == '\0') return v;
  }
  return fallback;
}

// Numbers are accepted as well as strings, so a partner id or timestamp sent as 7 or "7" reads the
// same. Null, booleans and containers read as empty.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return render(value);
  return {};
}

// The first key present decides, even if its value reads as empty; later spellings are then not
// tried.
std::string entry_id(const Json& entry) {
  for (const char* key : {"ID", "Id", "id", "FurnaceID", "FurnaceId", "furnaceId"}) {
    if (entry.contains(key)) return text_of(entry[key]);
  }
  return {};
}

}  // namespace

// For example, {"b": 2, "A": "x", "c": null, "Sign": "s"} gives "A=x&b=2": the null renders empty
// and is dropped, Sign is skipped, and "a" sorts before "b".
std::string fake_eco_sign_text(const Json& body) {
  struct Pair {
    std::string key;
    std::string value;
  };
  std::vector<Pair> pairs;
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (it.key() == "Sign" || it.key() == "sign") continue;
    std::string value = render(it.value());
    if (!value.empty()) pairs.push_back({it.key(), std::move(value)});
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    std::string la = lower_ascii(a.key);
    std::string lb = lower_ascii(b.key);
    if (la != lb) return la < lb;
    // Keys that are equal in lower case have equal length, so indexing b.key is in range. "ab" and
    // "Ab" differ at position 0, where the lowercase letter wins, so "ab" comes first. Digits and
    // punctuation count as uppercase on both sides and decide nothing.
    for (std::size_t i = 0; i < a.key.size(); ++i) {
      bool upper_a = !std::islower(static_cast<unsigned char>(a.key[i]));
      bool upper_b = !std::islower(static_cast<unsigned char>(b.key[i]));
      if (upper_a != upper_b) return !upper_a;
    }
    return false;
  });
  std::string text;
  for (const Pair& pair : pairs) text += (text.empty() ? "" : "&") + pair.key + "=" + pair.value;
  return text;
}

// Without a colon, find gives npos and substr keeps the whole header. A missing header gives an
// empty host, which matches none of the three.
std::string request_host(const PlatformRequest& call) {
  std::string host = call.header("Host").value_or("");
  return lower_ascii(host.substr(0, host.find(':')));
}

FakeEcoPlatform::FakeEcoPlatform()
    : platform_({std::string(FAKE_ECO_OPENAPI_HOST), std::string(FAKE_ECO_API_HOST), std::string(FAKE_ECO_WWW_HOST)}) {
  for (const char* path :
       {"/Api/Furnace/MyFurnaceList", "/Api/open/order/SellerOrderList", "/Api/open/order/BuyerOrderList",
        "/Api/Merchant/GetTotalMoney", "/Api/Other/GetTradeExchangeRateConfig", "/Api/open/order/SellerSendOffer",
        "/Api/open/order/UserAcceptOffer", "/Api/open/order/OneClickResolveOffer",
        "/Api/open/order/SellerGetOrderByTradeOfferId", "/Api/Furnace/MyHLList", "/Api/Furnace/FurnaceDetail",
        "/Api/Login/RefreshToken", "/Api/Login/GetLoginQrCodeInfo", "/Api/Login/QueryScanState"}) {
    serve_path(path);
  }
}

FakeEcoPlatform::~FakeEcoPlatform() = default;

// The path is registered without regard to host or method, so a handler that cares about the
// method checks it itself. The handler captures this object; platform_ is the last member declared
// and therefore destroyed before the mutex and maps that the handler uses.
void FakeEcoPlatform::serve_path(const std::string& path) {
  for (const char* method : {"GET", "POST"}) {
    platform_.on(method, path, [this](const PlatformRequest& call) { return handle(call); });
  }
}

void FakeEcoPlatform::register_partner(const std::string& partner_id, const std::string& public_key) {
  std::lock_guard lock(mu_);
  partners_[partner_id] = public_key;
}
void FakeEcoPlatform::set_ip_blocked(bool blocked) {
  std::lock_guard lock(mu_);
  ip_blocked_ = blocked;
}
void FakeEcoPlatform::set_rate_limited(bool limited) {
  std::lock_guard lock(mu_);
  rate_limited_ = limited;
}
void FakeEcoPlatform::set_clock_offset(std::int64_t secs) {
  std::lock_guard lock(mu_);
  clock_offset_ = secs;
}
void FakeEcoPlatform::set_envelope(EcoEnvelope envelope) {
  std::lock_guard lock(mu_);
  envelope_ = envelope;
}
void FakeEcoPlatform::set_report_totals(bool report) {
  std::lock_guard lock(mu_);
  report_totals_ = report;
}
void FakeEcoPlatform::on_openapi(const std::string& path, std::function<Json(const Json&)> result) {
  std::lock_guard lock(mu_);
  openapi_results_[path] = std::move(result);
}
void FakeEcoPlatform::add_furnace(const std::string& state, Json entry) {
  std::lock_guard lock(mu_);
  furnaces_.emplace_back(state, std::move(entry));
}
void FakeEcoPlatform::add_seller_order(Json row) {
  std::lock_guard lock(mu_);
  seller_orders_.push_back(std::move(row));
}
void FakeEcoPlatform::add_buyer_order(Json row) {
  std::lock_guard lock(mu_);
  buyer_orders_.push_back(std::move(row));
}
void FakeEcoPlatform::set_web_tokens(const std::string& token, const std::string& refresh_token) {
  std::lock_guard lock(mu_);
  token_ = token;
  refresh_token_ = refresh_token;
  token_expired_ = false;
}
void FakeEcoPlatform::expire_token() {
  std::lock_guard lock(mu_);
  token_expired_ = true;
}
void FakeEcoPlatform::set_expired_signal(EcoExpiredSignal signal) {
  std::lock_guard lock(mu_);
  expired_signal_ = signal;
}
void FakeEcoPlatform::set_rotate_refresh_token(bool rotate) {
  std::lock_guard lock(mu_);
  rotate_refresh_token_ = rotate;
}
void FakeEcoPlatform::set_accept_refreshed_token(bool accept) {
  std::lock_guard lock(mu_);
  accept_refreshed_token_ = accept;
}
std::string FakeEcoPlatform::current_token() const {
  std::lock_guard lock(mu_);
  return token_;
}
std::string FakeEcoPlatform::current_refresh_token() const {
  std::lock_guard lock(mu_);
  return refresh_token_;
}
// The result is kept under the id whether or not that code has been issued, but a poll reports it
// only once the code exists.
void FakeEcoPlatform::complete_qr_scan(const std::string& qr_code_id, Json result_data) {
  std::lock_guard lock(mu_);
  qr_results_[qr_code_id] = std::move(result_data);
}
void FakeEcoPlatform::set_override(Override override_fn) {
  std::lock_guard lock(mu_);
  override_ = std::move(override_fn);
}

std::vector<PlatformRequest> FakeEcoPlatform::calls(std::string_view path) const {
  std::vector<PlatformRequest> out;
  for (PlatformRequest& call : platform_.requests()) {
    if (call.path == path) out.push_back(std::move(call));
  }
  return out;
}

PlatformAnswer FakeEcoPlatform::handle(const PlatformRequest& call) {
  Json body;
  try {
    body = common::parse_json(call.body);
  } catch (const common::JsonParseError&) {
    // A body that does not parse is passed on as null rather than refused here, since many web
    // calls carry their input in the query. The open platform answers it with 5005.
    body = nullptr;
  }
  const std::string host = request_host(call);
  if (host == FAKE_ECO_OPENAPI_HOST) return handle_openapi(call, body);
  if (host == FAKE_ECO_API_HOST) return handle_web_api(call, body);
  if (host == FAKE_ECO_WWW_HOST) return handle_www(call);
  return PlatformAnswer::json(421, Json{{"message", "unknown host"}});
}

// The caller holds mu_, because envelope_ is read here. The code is text inside StatusData and a
// number in the flat form: "4004" becomes 4004. The HTTP status is 200 even for a refusal, so a
// client has to read the result code.
PlatformAnswer FakeEcoPlatform::envelope_reply(std::string_view code, std::string_view message, Json data) const {
  Json body = Json::object();
  if (envelope_ == EcoEnvelope::StatusData) {
    Json status = Json::object();
    status["ResultCode"] = std::string(code);
    status["ResultMsg"] = std::string(message);
    status["ResultData"] = std::move(data);
    body["StatusData"] = std::move(status);
  } else {
    body["ResultCode"] = std::atoi(std::string(code).c_str());
    body["ResultMsg"] = std::string(message);
    body["ResultData"] = std::move(data);
  }
  return PlatformAnswer::json(200, body);
}

// The caller holds mu_, and paging must be an object. Pages count from 1: with 45 rows, PageIndex
// 3 and PageSize 20 give rows 40 to 44, and page 4 is an empty array. Values below 1 are raised to
// 1, and unreadable ones become page 1 or size 20.
Json FakeEcoPlatform::page_of(const std::vector<Json>& rows, const Json& paging) const {
  const std::int64_t index = std::max<std::int64_t>(1, int_of(paging.value("PageIndex", Json(1)), 1));
  const std::int64_t size = std::max<std::int64_t>(1, int_of(paging.value("PageSize", Json(20)), 20));
  Json page = Json::array();
  for (std::int64_t i = (index - 1) * size; i < index * size && i < static_cast<std::int64_t>(rows.size()); ++i) {
    page.push_back(rows[static_cast<std::size_t>(i)]);
  }
  Json data = Json::object();
  data["PageResult"] = std::move(page);
  if (report_totals_) data["TotalRecord"] = rows.size();
  return data;
}

PlatformAnswer FakeEcoPlatform::handle_openapi(const PlatformRequest& call, const Json& body) {
  Override override_fn;
  std::function<Json(const Json&)> result_fn;
  {
    // The lock covers the checks and the copying of the callbacks, and ends before either callback
    // runs, so these may call the setters without deadlocking on mu_.
    std::lock_guard lock(mu_);
    if (call.method != "POST") return PlatformAnswer::json(405, Json{{"message", "method not allowed"}});
    if (ip_blocked_) return envelope_reply("4004", "IP 不在白名单中", nullptr);
    if (rate_limited_) return envelope_reply("6001", "请求频繁", nullptr);
    // This has to come before the lookups below, as value() throws on anything but an object.
    if (!body.is_object()) return envelope_reply("5005", "参数错误", nullptr);
    auto partner = partners_.find(text_of(body.value("PartnerId", Json())));
    if (partner == partners_.end()) return envelope_reply("5005", "PartnerId 无效", nullptr);
    if (partner->second.empty()) return envelope_reply("5001", "未设置公钥", nullptr);
    std::string timestamp = text_of(body.value("Timestamp", Json()));
    // Eighteen digits always fit a 64-bit integer, so the stoll below cannot overflow. The digit
    // test also refuses a minus sign.
    if (timestamp.empty() || timestamp.size() > 18 || !std::all_of(timestamp.begin(), timestamp.end(), ::isdigit)) {
      return envelope_reply("5002", "时间戳非法", nullptr);
    }
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        clock_offset_;
    // A difference of exactly 300 seconds passes in either direction, and 301 is refused. With a
    // clock offset of 400, a caller whose clock is right gets 5003.
    if (std::llabs(now - std::stoll(timestamp)) > 300) return envelope_reply("5003", "时间戳过期", nullptr);
    if (!verify_signature(partner->second, fake_eco_sign_text(body), text_of(body.value("Sign", Json())))) {
      return envelope_reply("5004", "验签失败", nullptr);
    }
    override_fn = override_;
    if (auto it = openapi_results_.find(call.path); it != openapi_results_.end()) result_fn = it->second;
  }
  // The override comes before a result set for the path; when it returns nullopt, the call goes on
  // to that result and then to the built-in lists.
  if (override_fn) {
    if (std::optional<PlatformAnswer> reply = override_fn(call)) return *reply;
  }
  if (result_fn) {
    Json data = result_fn(body);
    // The result function has run unlocked; the lock is taken again only because the envelope
    // setting is read.
    std::lock_guard lock(mu_);
    return envelope_reply("0", "成功", std::move(data));
  }

  std::lock_guard lock(mu_);
  if (call.path == "/Api/Furnace/MyFurnaceList") {
    // The const operator[] needs an existing key, hence the contains test. An empty state lists
    // the furnaces of all states.
    std::string state = body.contains("HL_FurnaceState") ? text_of(body["HL_FurnaceState"]) : "";
    std::vector<Json> rows;
    for (const auto& [row_state, entry] : furnaces_) {
      if (state.empty() || row_state == state) rows.push_back(entry);
    }
    return envelope_reply("0", "成功", page_of(rows, body));
  }
  if (call.path == "/Api/open/order/SellerOrderList" || call.path == "/Api/open/order/BuyerOrderList") {
    const std::string start = text_of(body.value("StartTime", Json()));
    const std::string end = text_of(body.value("EndTime", Json()));
    std::vector<Json> rows;
    for (const Json& row : call.path == "/Api/open/order/SellerOrderList" ? seller_orders_ : buyer_orders_) {
      std::string created = text_of(row.value("CreateTime", Json()));
      // Both ends are inclusive and compared as text, which follows time order only if the rows
      // and the window use the same fixed-width format. A missing StartTime leaves the start open,
      // but a missing EndTime is empty text and shuts out every row that has a CreateTime.
      if (created >= start && created <= end) rows.push_back(row);
    }
    return envelope_reply("0", "成功", page_of(rows, body));
  }
  return PlatformAnswer::json(404, Json{{"message", "no route"}});
}

// The override runs before the token check here, so it also sees calls with a missing or expired
// token, and refresh calls.
PlatformAnswer FakeEcoPlatform::handle_web_api(const PlatformRequest& call, const Json& body) {
  Override override_fn;
  {
    std::lock_guard lock(mu_);
    override_fn = override_;
  }
  if (override_fn) {
    if (std::optional<PlatformAnswer> reply = override_fn(call)) return *reply;
  }

  std::lock_guard lock(mu_);
  // Handled before the token check, so that a client whose access token has expired can still
  // renew it.
  if (call.path == "/Api/Login/RefreshToken") {
    if (call.method != "POST") return PlatformAnswer::json(405, Json{{"message", "method not allowed"}});
    std::string given = body.is_object() ? text_of(body.value("refreshToken", Json())) : "";
    // The stored token is empty until a test sets one, so an empty token is refused before the
    // comparison could match it.
    if (given.empty() || given != refresh_token_) {
      return PlatformAnswer::json(401, Json{{"ResultCode", 401}, {"ResultMsg", "refresh token 无效"}});
    }
    ++refresh_count_;
    token_ = "tok-refreshed-" + std::to_string(refresh_count_);
    // When refreshed tokens are not to be accepted, the new one is handed out already expired, and
    // the next call with it gets the expiry signal again.
    token_expired_ = !accept_refreshed_token_;
    Json data = Json::object();
    data["Token"] = token_;
    // Without rotation the old refresh token stays valid and the answer has no RefreshToken
    // member.
    if (rotate_refresh_token_) {
      refresh_token_ = "ref-refreshed-" + std::to_string(refresh_count_);
      data["RefreshToken"] = refresh_token_;
    }
    return envelope_reply("0", "成功", std::move(data));
  }

  std::optional<std::string> token = call.header("token");
  // An absent token header is an empty optional, which is unequal to any string and so is refused
  // like a wrong token. Until a test sets a token, every call is refused.
  if (token_.empty() || token_expired_ || token != token_) {
    if (expired_signal_ == EcoExpiredSignal::Http401) {
      return PlatformAnswer::json(401, Json{{"ResultCode", 401}, {"ResultMsg", "未登录"}});
    }
    return envelope_reply("4001", "登录已过期", nullptr);
  }
  if (call.path == "/Api/Furnace/MyHLList") {
    std::string state = call.param("HL_FurnaceState").value_or("");
    std::vector<Json> rows;
    for (const auto& [row_state, entry] : furnaces_) {
      if (state.empty() || row_state == state) rows.push_back(entry);
    }
    // Query values are text, so they are put into an object of the shape page_of expects, which
    // parses "2" as 2.
    Json paging = Json::object();
    paging["PageIndex"] = call.param("PageIndex").value_or("1");
    paging["PageSize"] = call.param("PageSize").value_or("20");
    return envelope_reply("0", "成功", page_of(rows, paging));
  }
  if (call.path == "/Api/Furnace/FurnaceDetail") {
    std::string id = call.param("FurnaceID").value_or("");
    for (const auto& [row_state, entry] : furnaces_) {
      // An entry without a usable id reads as empty, so the empty check keeps a call without
      // FurnaceID from matching it. The first matching entry wins, whatever its state.
      if (!id.empty() && entry_id(entry) == id) return envelope_reply("0", "成功", entry);
    }
    return envelope_reply("1001", "炉子不存在", nullptr);
  }
  return PlatformAnswer::json(404, Json{{"message", "no route"}});
}

PlatformAnswer FakeEcoPlatform::handle_www(const PlatformRequest& call) {
  Override override_fn;
  {
    std::lock_guard lock(mu_);
    override_fn = override_;
  }
  if (override_fn) {
    if (std::optional<PlatformAnswer> reply = override_fn(call)) return *reply;
  }

  std::lock_guard lock(mu_);
  if (call.path == "/Api/Login/GetLoginQrCodeInfo") {
    std::string client_id = call.param("ClientId").value_or("");
    if (client_id.empty()) return envelope_reply("1002", "缺少 ClientId", nullptr);
    std::string id = "qr-" + std::to_string(++qr_count_);
    // Remembers which client asked for the code, so that a later poll can be checked against it.
    // Ids run "qr-1", "qr-2" and so on, which lets a test know them beforehand.
    qr_clients_[id] = client_id;
    Json data = Json::object();
    data["QRCodeId"] = id;
    data["QRContent"] = "https://" + std::string(FAKE_ECO_WWW_HOST) + "/qrlogin?code=" + id;
    data["ExpiresIn"] = 120;
    return envelope_reply("0", "成功", std::move(data));
  }
  if (call.path == "/Api/Login/QueryScanState") {
    std::string id = call.param("QRCodeId").value_or("");
    auto client = qr_clients_.find(id);
    if (client == qr_clients_.end()) return envelope_reply("1003", "二维码不存在", Json{{"State", -1}});
    std::optional<std::string> client_id = call.param("ClientId");
    // Only a ClientId that is sent and differs is refused; a poll without one is answered.
    if (client_id && *client_id != client->second) {
      return envelope_reply("1004", "ClientId 不匹配", Json{{"State", -1}});
    }
    // The result is not removed, so repeated polls of a completed code get the same answer. Until
    // there is one, the poll succeeds with State 0.
    if (auto result = qr_results_.find(id); result != qr_results_.end()) {
      return envelope_reply("0", "成功", result->second);
    }
    return envelope_reply("0", "等待扫码", Json{{"State", 0}});
  }
  return PlatformAnswer::json(404, Json{{"message", "no route"}});
}

}  // namespace test_support
