// QR-code login on the ECO web site: start a login, then poll its scan state until the platform
// hands over the token pair.

#include <array>
#include <cmath>

#include "ledger_backend/clients/eco_furnace/client.h"
#include "ledger_backend/clients/eco_furnace/eco_values.h"
#include "ledger_backend/clients/eco_furnace/envelope.h"

namespace eco_furnace {

namespace {

// As with the order rows, each list holds alternative spellings of one field in order of
// preference.
constexpr std::array<std::string_view, 5> QR_CODE_ID_KEYS = {"QRCodeId", "qrCodeId", "QrCodeId", "qr_code_id",
                                                             "QrcodeId"};
constexpr std::array<std::string_view, 5> QR_CONTENT_KEYS = {"QRContent", "qrContent", "QrContent", "qr_content",
                                                             "Content"};
constexpr std::array<std::string_view, 2> QR_ACTION_KEYS = {"Action", "action"};
constexpr std::array<std::string_view, 7> QR_IMAGE_KEYS = {"QRImageUrl", "qrImageUrl",  "QrImageUrl", "ImageUrl",
                                                           "imageUrl",   "QRCodeImage", "QrCodeImage"};
constexpr std::array<std::string_view, 5> QR_LIFETIME_KEYS = {"ExpiresIn", "expiresIn", "ExpireSeconds",
                                                              "expireSeconds", "ExpireTime"};
constexpr std::array<std::string_view, 4> SCAN_STATE_KEYS = {"State", "state", "ScanState", "scanState"};
constexpr std::array<std::string_view, 4> TOKEN_KEYS = {"Token", "token", "AccessToken", "accessToken"};
constexpr std::array<std::string_view, 3> REFRESH_TOKEN_KEYS = {"RefreshToken", "refreshToken", "Refresh_Token"};
// Inside the token object UserId is preferred; in the lists for the surrounding data EcoUid comes
// first. Merging the lists would change which id wins when both are present.
constexpr std::array<std::string_view, 6> UID_IN_TOKEN_KEYS = {"UserId", "userId", "EcoUid", "ecoUid", "UID", "uid"};
constexpr std::array<std::string_view, 6> UID_BESIDE_TOKEN_KEYS = {"EcoUid", "ecoUid", "UserId",
                                                                   "userId", "UID",    "uid"};
constexpr std::array<std::string_view, 7> UID_KEYS = {"EcoUid", "ecoUid", "UserId", "userId", "UID", "uid", "UserID"};
// UserName leads here but comes last in NICKNAME_KEYS, so beside the token a real nickname field
// is preferred to it.
constexpr std::array<std::string_view, 5> NICKNAME_IN_TOKEN_KEYS = {"UserName", "userName", "NickName", "nickName",
                                                                    "Nickname"};
constexpr std::array<std::string_view, 5> NICKNAME_KEYS = {"NickName", "nickName", "Nickname", "nickname", "UserName"};

// A picked identity as text; structures, flags and null give nothing, so a nested object can
// never become a token, uid or nickname.
std::string scalar_at(const Json& node, KeyList keys) {
  const Json* value = _pick(node, keys);
  return value == nullptr ? std::string() : _to_scalar_str(*value);
}

}  // namespace

// Begins a login without touching the client's stored tokens. The ticket carries the two ids that
// qr_poll takes as its arguments.
EcoQrLoginTicket EcoFurnaceClient::qr_start() {
  EcoQrLoginTicket ticket;
  // A fresh id for each login. It is sent with the request and kept in the ticket so that the
  // caller can poll with the same one.
  ticket.client_id = _new_uuid4(true);
  Json answer = _request("GET", www_base_url_ + "/Api/Login/GetLoginQrCodeInfo", std::nullopt,
                         QueryParams{{"ClientId", ticket.client_id}}, false);
  const Json& data = _as_dict(extract_result_data(answer));
  ticket.qr_code_id = _to_str(_pick(data, QR_CODE_ID_KEYS));
  const Json* content = _pick(data, QR_CONTENT_KEYS);
  // An empty content counts as missing, so the action value is used in its place.
  if (content == nullptr || !common::is_truthy(*content)) content = _pick(data, QR_ACTION_KEYS);
  ticket.qr_content = _to_str(content);
  ticket.qr_image_url = _to_str(_pick(data, QR_IMAGE_KEYS));
  // When no lifetime can be read, expires_in keeps the ticket's default instead of being
  // overwritten.
  if (std::optional<double> lifetime = _to_float(_pick(data, QR_LIFETIME_KEYS))) {
    ticket.expires_in = _truncate_to_int(*lifetime);
  }
  // Moved last, since `data` and the pointers picked from it may refer into `answer`.
  ticket.raw = std::move(answer);
  return ticket;
}

// Performs one poll and does not wait or repeat; the caller does the looping. The client's session
// changes only when the answer yields a token.
EcoQrScanResult EcoFurnaceClient::qr_poll(const std::string& qr_code_id, const std::string& client_id) {
  QueryParams params = {{"QRCodeId", qr_code_id}};
  // Without a client id the parameter is left out altogether rather than sent empty.
  if (!client_id.empty()) params.emplace_back("ClientId", client_id);
  Json answer = _request("GET", www_base_url_ + "/Api/Login/QueryScanState", std::nullopt, params, false);
  const Json& data = _as_dict(extract_result_data(answer));

  EcoQrScanResult result;
  const Json* state = _pick(data, SCAN_STATE_KEYS);
  // A missing state is reported as the empty text, so result.state is set in either case.
  result.state = state == nullptr ? Json("") : _to_qr_state(*state);

  const Json* token_object = common::member(data, "Token");
  // "Token" may be an object holding the pair or the plain token text. An object is read here;
  // anything else goes to the branch below, where TOKEN_KEYS includes the same name.
  if (token_object != nullptr && token_object->is_object()) {
    result.token = scalar_at(*token_object, TOKEN_KEYS);
    result.refresh_token = scalar_at(*token_object, REFRESH_TOKEN_KEYS);
    result.eco_uid = scalar_at(*token_object, UID_IN_TOKEN_KEYS);
    // Uid and nickname fall back to the fields beside the token object. The token and refresh
    // token have no such fallback and are read from the object alone.
    if (result.eco_uid.empty()) result.eco_uid = scalar_at(data, UID_BESIDE_TOKEN_KEYS);
    result.nickname = scalar_at(*token_object, NICKNAME_IN_TOKEN_KEYS);
    if (result.nickname.empty()) result.nickname = scalar_at(data, NICKNAME_KEYS);
  } else {
    result.token = scalar_at(data, TOKEN_KEYS);
    result.refresh_token = scalar_at(data, REFRESH_TOKEN_KEYS);
    result.eco_uid = scalar_at(data, UID_KEYS);
    result.nickname = scalar_at(data, NICKNAME_KEYS);
  }
  // An object written out as text is no token.
  if (result.token.starts_with('{')) result.token.clear();

  // Tested after the clearing above, so text that was rejected as a token cannot reach the
  // session. Without a token the result may still report a uid or nickname, but the client does
  // not adopt them.
  if (!result.token.empty()) {
    token_ = result.token;
    // An empty field leaves the stored value in place, so an answer that brings just a new token
    // does not erase the refresh token, uid or nickname.
    if (!result.refresh_token.empty()) refresh_token_ = result.refresh_token;
    if (!result.eco_uid.empty()) eco_uid_ = result.eco_uid;
    if (!result.nickname.empty()) nickname_ = result.nickname;
  }
  // Success means that a token was obtained; the scan state has no part in it, so a scanned but
  // unconfirmed code without a token is not a success.
  result.success = !result.token.empty();
  result.raw = std::move(answer);
  return result;
}

}  // namespace eco_furnace
