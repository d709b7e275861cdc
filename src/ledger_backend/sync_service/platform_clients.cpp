/*
 * Turns stored credentials into client settings: both platforms' base URLs pass through one shared
 * check, each with its own host list and default, and the ECO options also receive a sender.
 */
#include "ledger_backend/sync_service/platform_clients.h"

#include "ledger_backend/common/values.h"
#include "ledger_backend/config/base_url.h"

namespace sync_service {

using common::Json;
using common::member_text;

std::string _validated_cs_base_url(const Json& value) {
  return config::validate_upstream_base_url(value, config::CS_CONTRACT_ALLOWED_HOSTS(), cs_contract::DEFAULT_BASE_URL);
}

// Each call makes a new sender, so clients share one only when handed the same pointer.
std::shared_ptr<net::HttpSender> _https_sender(const SyncContext& ctx) {
  return std::make_shared<net::HttpClient>(ctx.route);
}

eco_furnace::EcoFurnaceClient _build_eco_client(const Json& section, const SyncContext& ctx) {
  eco_furnace::EcoClientOptions options;
  options.partner_id = member_text(section, "partner_id");
  options.rsa_private_key = member_text(section, "rsa_private_key");
  // Handed over as raw JSON, not through member_text, so the check itself judges a missing value;
  // if it throws, no sender has been made yet.
  options.openapi_base_url = config::validate_upstream_base_url(
      common::member_or_null(section, "openapi_base_url"), config::ECO_OPENAPI_ALLOWED_HOSTS(), eco_furnace::OPENAPI_BASE_URL);
  options.token = member_text(section, "token");
  options.refresh_token = member_text(section, "refresh_token");
  options.device_id = member_text(section, "device_id");
  options.session = _https_sender(ctx);
  return eco_furnace::EcoFurnaceClient(std::move(options));
}

}  // namespace sync_service
