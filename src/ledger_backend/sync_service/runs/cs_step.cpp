// The contract-platform step of a sync run.
#include <memory>

#include "ledger_backend/clients/cs_contract/client.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/config/secrets.h"
#include "ledger_backend/sync_service/platform_clients.h"
#include "ledger_backend/sync_service/runs/run_parts.h"
#include "ledger_backend/sync_service/store/store.h"

namespace sync_service {

using common::Json;

namespace {

struct ContractLists {
  cs_contract::PagedFetchResult<cs_contract::PurchaseOrderRow> purchase;
  cs_contract::PagedFetchResult<cs_contract::SellOrderRow> sell;
  cs_contract::PagedFetchResult<cs_contract::ContractRecordRow> contracts;
};

// Fetches one list after another; an exception from any of them discards those already fetched, so
// a retry starts again from the first.
ContractLists fetch_lists(cs_contract::CsContractClient& client) {
  ContractLists lists;
  lists.purchase = client.fetch_purchase_orders();
  lists.sell = client.fetch_sell_orders();
  lists.contracts = client.fetch_contract_records();
  return lists;
}

// An absent key reads as "", which lets callers test for emptiness alone.
std::string section_text(const Json& section, const char* key) {
  const Json* value = common::member(section, key);
  return value ? common::text_if_set(*value) : std::string();
}

}  // namespace

// Runs login, fetch, store and log in that order. Standard exceptions inside the try block become
// a result with status "error" instead of reaching the caller. `tokens` may be null, in which case
// new tokens are not saved while the step runs.
PlatformStepOutcome _sync_cs_contract(SyncContext& ctx, Json& secrets, TokenKeeper* tokens) {
  const std::string started = ctx.now();
  Json& cs = config::secret_section(secrets, "cs_contract");
  PlatformStepOutcome outcome;
  // Taken before the client exists, as the client can replace its tokens; the comparison at the
  // end needs the pair it started with.
  const TokenPair started_with = _token_pair(cs);

  // A reference into outcome, so later edits reach the returned value. The zeros set here remain
  // when the step fails before its counts are known.
  Json& result = outcome.result = Json::object();
  result["status"] = "ok";
  result["fetched"] = 0;
  result["upserted"] = 0;
  result["message"] = "OK";
  result["purchase_orders"] = 0;
  result["sell_orders"] = 0;
  result["contract_records"] = 0;

  // Lives outside the try block so that its tokens can still be read after a failure; it stays
  // null when building it throws.
  std::unique_ptr<cs_contract::CsContractClient> client;
  try {
    const std::string stored_url = section_text(cs, "base_url");
    cs_contract::CsContractOptions options;
    options.transport = _https_sender(ctx);
    options.token = started_with.token;
    options.refresh_token = started_with.refresh_token;
    if (tokens != nullptr) {
      // Saves a new pair as soon as the client reports it, without waiting for the fetches to
      // finish. The callback holds ctx by reference and the bare tokens pointer, so both must
      // outlive the client.
      options.on_tokens = [&ctx, tokens](const std::string& token, const std::string& refresh_token) {
        tokens->save_now({token, refresh_token}, ctx.now());
      };
    }
    client = std::make_unique<cs_contract::CsContractClient>(
        _validated_cs_base_url(stored_url.empty() ? std::string(cs_contract::DEFAULT_BASE_URL) : stored_url), options);

    const std::string username = common::strip(section_text(cs, "username"));
    const std::string password = section_text(cs, "password");
    // The username is stripped first, so one made of blanks rules out login; the password is taken
    // as stored.
    const bool can_login = !username.empty() && !password.empty();
    if (client->token().empty()) {
      if (!can_login) throw cs_contract::CsContractError("Orvane未配置访问 token，也没有可用的账号密码，无法同步");
      client->login(username, password);
    }

    ContractLists lists;
    try {
      lists = fetch_lists(*client);
    } catch (const cs_contract::CsContractError& error) {
      // Only a 401 with credentials at hand leads to a new login, and only once: a second 401
      // comes from inside this handler and goes to the outer catch, as does a failed login.
      if (error.status() != 401 || !can_login) throw;
      client->login(username, password);
      lists = fetch_lists(*client);
    }

    // Every list arrived before the first write, so a failed fetch leaves nothing half-stored.
    const std::string now = ctx.now();
    const std::int64_t purchases = _upsert_purchase_orders(ctx.db(), lists.purchase.items, now);
    const std::int64_t sells = _upsert_sell_orders(ctx.db(), lists.sell.items, now);
    const std::int64_t contracts = _upsert_contract_records(ctx.db(), lists.contracts.items, now);
    // The three upserts are committed together, so an exception in the last also undoes the first
    // two.
    ctx.db().commit();

    // Counts the rows received, while "upserted" adds up what the store functions return, so the
    // two can differ.
    result["fetched"] = lists.purchase.items.size() + lists.sell.items.size() + lists.contracts.items.size();
    result["upserted"] = purchases + sells + contracts;
    result["purchase_orders"] = purchases;
    result["sell_orders"] = sells;
    result["contract_records"] = contracts;
    result["message"] = "买单 " + std::to_string(purchases) + " 条，卖单 " + std::to_string(sells) + " 条，合同记录 " +
                        std::to_string(contracts) + " 条";
  } catch (const std::exception& error) {
    ctx.db().rollback();
    result["status"] = "error";
    result["message"] = error.what();
  }

  // Runs after failures too: a login may have brought new tokens before a later fetch or write
  // failed, and the rollback does not touch those held by the client.
  if (client && _keep_client_pair(cs, started_with, {client->token(), client->refresh_token()}, ctx.now())) {
    outcome.tokens_changed = true;
  }
  _log_step(ctx, "cs_contract", started, result);
  return outcome;
}

}  // namespace sync_service
