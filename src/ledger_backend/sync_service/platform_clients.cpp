#include "ledger_backend/sync_service/platform_clients.h"

#include "ledger_backend/config/base_url.h"
#include "ledger_backend/sync_service/store/constants.h"
#include "ledger_backend/sync_service/store/values.h"

namespace sync_service {

using common::Json;

namespace {

std::string field_text(const Json& section, const char* key) {
  auto it = section.find(key);
  return it == section.end() ? std::string() : _value_text(*it);
}

}  // namespace

std::string _validated_cs_base_url(const Json& value) {
  return config::validate_upstream_base_url(value, config::CS_CONTRACT_ALLOWED_HOSTS(), CS_CONTRACT_BASE_URL);
}

std::shared_ptr<net::HttpSender> _https_sender(const net::TestRoute& route) {
  return std::make_shared<net::HttpClient>(route);
}

eco_furnace::EcoFurnaceClient _build_eco_client(const Json& eco_secret, const net::TestRoute& route) {
  const Json& section = eco_secret.is_object() ? eco_secret : Json::object();
  auto url = section.find("openapi_base_url");
  eco_furnace::EcoClientOptions options;
  options.partner_id = field_text(section, "partner_id");
  options.rsa_private_key = field_text(section, "rsa_private_key");
  options.openapi_base_url = config::validate_upstream_base_url(url == section.end() ? Json() : *url,
                                                                config::ECO_OPENAPI_ALLOWED_HOSTS(), OPENAPI_BASE_URL);
  options.token = field_text(section, "token");
  options.refresh_token = field_text(section, "refresh_token");
  options.device_id = field_text(section, "device_id");
  options.session = _https_sender(route);
  return eco_furnace::EcoFurnaceClient(std::move(options));
}

}  // namespace sync_service
