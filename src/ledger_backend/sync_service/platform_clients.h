#pragma once
// Building the platform clients from the stored credentials, each stored base URL pinned again to
// its platform's allow-list before any call leaves the engine (secrets.json can be edited by hand).

#include <memory>

#include "ledger_backend/clients/cs_contract/client.h"
#include "ledger_backend/clients/eco_furnace/client.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/net/https_setup.h"
#include "ledger_backend/net/request.h"

namespace sync_service {

// The contract platform's base URL pinned to config::CS_CONTRACT_ALLOWED_HOSTS: an empty value
// gives CS_CONTRACT_BASE_URL; a refused value throws the check's common::ValueError.
std::string _validated_cs_base_url(const common::Json& value);

// The ECO client of an "eco" credentials section: its partner id, private key, open-platform base
// URL (pinned to config::ECO_OPENAPI_ALLOWED_HOSTS, OPENAPI_BASE_URL when empty), token, refresh
// token and device id, each "" when missing or empty; nothing else is read or checked. A refused
// base URL throws common::ValueError. `route` is for tests (see _https_sender).
eco_furnace::EcoFurnaceClient _build_eco_client(const common::Json& eco_secret, const net::TestRoute& route = {});

// The HTTPS sender every client of one operation shares. `route` sends the calls to a test's
// loopback fake; production passes none, so calls resolve the real hosts and trust the shipped CA
// bundle only.
std::shared_ptr<net::HttpSender> _https_sender(const net::TestRoute& route = {});

}  // namespace sync_service
