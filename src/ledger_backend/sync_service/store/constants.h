#pragma once
// Module-level names of the sync service that the settings page's operations use.

#include <array>
#include <string>
#include <string_view>

#include "ledger_backend/clients/cs_contract/client.h"
#include "ledger_backend/clients/eco_furnace/client.h"

namespace sync_service {

// The contract platform's default API origin, the client's own default.
inline constexpr std::string_view CS_CONTRACT_BASE_URL = cs_contract::DEFAULT_BASE_URL;
// The ECO open platform's default root, the client's own default.
inline constexpr std::string_view OPENAPI_BASE_URL = eco_furnace::OPENAPI_BASE_URL;

// The keys of the public reply to starting a QR login, in reply order.
inline constexpr std::array<std::string_view, 8> QR_START_PUBLIC_FIELDS = {
    "ok", "client_id", "qr_code", "qr_code_id", "qr_text", "qr_content", "qr_image_url", "expires_in"};
// The keys of the public reply to polling a QR login, in reply order; tokens are never among them.
inline constexpr std::array<std::string_view, 5> QR_POLL_PUBLIC_FIELDS = {"success", "state", "expired", "eco_uid",
                                                                        "nickname"};

// The credentials path as the configuration resolved it at start-up; only the default of the
// operations' secrets_path parameters (the server always passes its own path).
const std::string& SECRETS_PATH();

}  // namespace sync_service
