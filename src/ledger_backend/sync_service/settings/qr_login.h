#pragma once
// ECO login by QR code: start a login on a fresh client, then poll it until the platform hands over
// the account's web token pair, which is stored in secrets.json. Both replies are reduced to fixed
// public key lists; tokens and the platform's raw answers never leave the engine. The engine keeps
// no state between the calls: the panel carries qr_code_id and client_id from start to poll.

#include <optional>
#include <string>

#include "ledger_backend/clients/eco_furnace/client.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/sync_service/context.h"
#include <array>
#include <string_view>

namespace sync_service {

// The keys of the public reply to starting a QR login, in reply order.
inline constexpr std::array<std::string_view, 8> QR_START_PUBLIC_FIELDS = {
    "ok", "client_id", "qr_code", "qr_code_id", "qr_text", "qr_content", "qr_image_url", "expires_in"};
// The keys of the public reply to polling a QR login, in reply order; tokens are never among them.
inline constexpr std::array<std::string_view, 5> QR_POLL_PUBLIC_FIELDS = {"success", "state", "expired", "eco_uid",
                                                                        "nickname"};

// Starts a QR login on a client without credentials and returns eco_qr_start_public of the
// ticket. Reads and writes no credentials; calls go out on ctx.route. The client's and the HTTPS
// client's errors propagate.
common::Json eco_qr_start(const SyncContext& ctx);

// The start reply for any value (normally a ticket as an object with client_id, qr_code_id,
// qr_content, qr_image_url and expires_in): exactly the keys of QR_START_PUBLIC_FIELDS, in order;
// ok true, the texts as _scalar_str gives them, qr_code and qr_text being qr_content when it is
// not empty and qr_code_id otherwise, expires_in by _qr_expires_in. Never fails.
common::Json eco_qr_start_public(const common::Json& raw);
// The same reply from a typed ticket: its texts stripped, expires_in kept only above 0.
common::Json eco_qr_start_public(const eco_furnace::EcoQrLoginTicket& ticket);

// A QR lifetime in whole seconds: numbers and numeric texts truncated toward zero; null for
// booleans, null, "", what does not read as a number, non-finite values, values beyond 64 bits,
// and results not above 0.
std::optional<std::int64_t> _qr_expires_in(const common::Json& value);

// Polls the login with a client built from the stored eco token, refresh token and device id.
// When the scan succeeded, stores the new token (also when empty) and the refresh token, uid and
// nickname that are not empty, with updated_at, in secrets.eco and in the file (re-read under the
// credentials lock, updated_at from ctx.now). Returns exactly the keys of QR_POLL_PUBLIC_FIELDS:
// success, state (in the public form qr_public_state describes), expired, and eco_uid and
// nickname as stored after the update, else as the platform gave them. Nothing is stored when the
// poll fails or the scan is not complete.
common::Json eco_qr_poll(const std::string& qr_code_id, common::Json& secrets, const SyncContext& ctx,
                         const std::string& client_id = "");

}  // namespace sync_service
