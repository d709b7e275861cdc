/*
 * Runs the ECO login by QR code in two separate requests. The start request turns the client's
 * ticket into a public reply, and both forms of eco_qr_start_public end in start_reply, which
 * fixes the keys and their order. The poll request builds a new client from the stored credentials
 * and asks for the scan result. A successful scan is first merged into the eco section and saved;
 * the account shown in the reply is then read back from that section.
 */
#include "ledger_backend/sync_service/settings/qr_login.h"

#include <cmath>
#include <utility>

#include "ledger_backend/clients/eco_furnace/client.h"
#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/config/secrets.h"
#include "ledger_backend/sync_service/platform_clients.h"
#include "ledger_backend/sync_service/store/values.h"

namespace sync_service {

using common::Json;
using common::member_or_null;

namespace {

// A lifetime counts only when at least one whole second remains.
std::optional<std::int64_t> positive_seconds(std::optional<std::int64_t> whole) {
  return whole && *whole > 0 ? whole : std::nullopt;
}

// The public reply from texts already in their public form (stripped) and the lifetime after
// positive_seconds; qr_code and qr_text fall back to the code id without a content.
Json start_reply(std::string client_id, std::string qr_code_id, std::string qr_content, std::string qr_image_url,
                 std::optional<std::int64_t> expires_in) {
  // Copied before qr_code_id and qr_content are moved into the reply further down; taking it later
  // would read moved-from texts.
  const std::string qr_text = qr_content.empty() ? qr_code_id : qr_content;
  Json reply = Json::object();
  reply["ok"] = true;
  reply["client_id"] = std::move(client_id);
  reply["qr_code"] = qr_text;
  reply["qr_code_id"] = std::move(qr_code_id);
  reply["qr_text"] = qr_text;
  reply["qr_content"] = std::move(qr_content);
  reply["qr_image_url"] = std::move(qr_image_url);
  reply["expires_in"] = expires_in ? Json(*expires_in) : Json();
  return reply;
}

}  // namespace

// Integers go straight to 64 bits, since a detour through double would lose digits above 2^53.
// Floats and texts share the path below the switch: "120.9" becomes 120, while 0.5 is cut to 0 and
// so gives null.
std::optional<std::int64_t> _qr_expires_in(const Json& value) {
  std::optional<double> number;
  switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return positive_seconds(common::json_int64(value));
    case Json::value_t::number_float: number = value.get<double>(); break;
    case Json::value_t::string: number = common::parse_float_text(value.get_ref<const std::string&>()); break;
    default: return std::nullopt;
  }
  // NaN and the infinities have no whole-number value, so they must leave before the truncation.
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return positive_seconds(common::truncate_to_int64(*number));
}

Json eco_qr_start_public(const Json& raw) {
  // Anything but an object is treated as an empty one, so the reply still has all its keys. The
  // conditional yields a temporary, which the const reference keeps alive until the function
  // returns.
  const Json& node = raw.is_object() ? raw : Json::object();
  return start_reply(_scalar_str(member_or_null(node, "client_id")), _scalar_str(member_or_null(node, "qr_code_id")),
                     _scalar_str(member_or_null(node, "qr_content")),
                     _scalar_str(member_or_null(node, "qr_image_url")),
                     _qr_expires_in(member_or_null(node, "expires_in")));
}

Json eco_qr_start_public(const eco_furnace::EcoQrLoginTicket& ticket) {
  // A text's public form is the text stripped, as _scalar_str gives it for a string.
  return start_reply(common::strip(ticket.client_id), common::strip(ticket.qr_code_id),
                     common::strip(ticket.qr_content), common::strip(ticket.qr_image_url),
                     positive_seconds(ticket.expires_in));
}

Json eco_qr_start(const SyncContext& ctx) {
  eco_furnace::EcoClientOptions options;
  options.session = _https_sender(ctx);
  eco_furnace::EcoFurnaceClient client(std::move(options));
  return eco_qr_start_public(client.qr_start());
}

Json eco_qr_poll(const std::string& qr_code_id, Json& secrets, const SyncContext& ctx, const std::string& client_id) {
  // Used only to fill the options; after the possible write below the section is looked up again.
  const Json& eco = config::secret_section(secrets, "eco");
  eco_furnace::EcoClientOptions options;
  options.token = common::member_text(eco, "token");
  options.refresh_token = common::member_text(eco, "refresh_token");
  options.device_id = common::member_text(eco, "device_id");
  options.session = _https_sender(ctx);
  eco_furnace::EcoFurnaceClient client(std::move(options));
  eco_furnace::EcoQrScanResult result = client.qr_poll(qr_code_id, client_id);

  if (result.success) {
    // Optional fields are added only when the scan supplied them, so an answer with a token but no
    // nickname does not blank out the stored nickname.
    config::SecretFields changes = {{"token", result.token}};
    if (!result.refresh_token.empty()) changes.emplace_back("refresh_token", result.refresh_token);
    if (!result.eco_uid.empty()) changes.emplace_back("eco_uid", result.eco_uid);
    if (!result.nickname.empty()) changes.emplace_back("nickname", result.nickname);
    changes.emplace_back("updated_at", ctx.now());
    _write_back(secrets, "eco", changes, ctx);
  }

  // After an incomplete scan nothing was written, so this is the section as the request loaded it.
  // The reply can then name the account stored earlier while success is false.
  const Json& section = config::secret_section(secrets, "eco");
  std::string eco_uid = _scalar_str(member_or_null(section, "eco_uid"));
  // The scan's own value matters when the section has none, for example when an answer without
  // success already names the account.
  if (eco_uid.empty()) eco_uid = result.eco_uid;
  std::string nickname = _scalar_str(member_or_null(section, "nickname"));
  if (nickname.empty()) nickname = result.nickname;

  // Built key by key instead of copying the scan result, which also holds the tokens.
  Json reply = Json::object();
  reply["success"] = result.success;
  // The client's scan result holds the state in its public form already.
  reply["state"] = result.state;
  // The platform's scan answer carries no expiry flag of its own: an expired code shows in state.
  reply["expired"] = false;
  reply["eco_uid"] = eco_uid;
  reply["nickname"] = nickname;
  return reply;
}

}  // namespace sync_service
