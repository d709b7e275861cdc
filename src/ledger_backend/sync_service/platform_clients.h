#pragma once
// Building the platform clients from the stored credentials, each stored base URL pinned again to
// its platform's allow-list before any call leaves the engine (secrets.json can be edited by hand).

#include <memory>

#include "ledger_backend/clients/cs_contract/client.h"
#include "ledger_backend/clients/eco_furnace/client.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/net/request.h"
#include "ledger_backend/sync_service/context.h"

namespace sync_service {

// The contract platform's base URL pinned to config::CS_CONTRACT_ALLOWED_HOSTS: an empty value
// gives cs_contract::DEFAULT_BASE_URL; a refused value throws the check's common::ValueError.
std::string _validated_cs_base_url(const common::Json& value);

// The ECO client of an "eco" credentials section: its partner id, private key, open-platform base
// URL (pinned to config::ECO_OPENAPI_ALLOWED_HOSTS, eco_furnace::OPENAPI_BASE_URL when empty), token, refresh
// token and device id, each "" when missing or empty; nothing else is read or checked. A refused
// base URL throws common::ValueError. Its calls go out through _https_sender(ctx).
eco_furnace::EcoFurnaceClient _build_eco_client(const common::Json& section, const SyncContext& ctx);

// The HTTPS sender every client of one operation shares, on ctx.route: a test's loopback fake, or
// in production (empty route) the real hosts with the shipped CA bundle as the only trust.
std::shared_ptr<net::HttpSender> _https_sender(const SyncContext& ctx);

}  // namespace sync_service
