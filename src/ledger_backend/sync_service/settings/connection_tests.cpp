/*
 * Checks stored platform accounts by making real calls with them, and creates the key pair for the
 * ECO open platform. Both checks build a client from one section of the credentials document and
 * note the token pair beforehand, because a client can end up with a different pair than it was
 * given. Where tokens are in use, the pair is compared after the calls and a changed one goes
 * through _write_back. Results are built last, so a failed call or save reaches the caller instead
 * of an "ok" reply.
 */
#include "ledger_backend/sync_service/settings/connection_tests.h"

#include <utility>

#include "ledger_backend/clients/cs_contract/client.h"
#include "ledger_backend/clients/eco_furnace/client.h"
#include "ledger_backend/clients/eco_furnace/rsa_keys.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/config/secrets.h"
#include "ledger_backend/sync_service/platform_clients.h"
#include "ledger_backend/sync_service/store/values.h"

namespace sync_service {

using common::Json;
using common::member_or_null;
using common::member_text;

Json test_cs_contract(Json& secrets, const SyncContext& ctx) {
  Json& cs = config::secret_section(secrets, "cs_contract");
  // Copies of the stored pair, taken before the client exists; token_refreshed is later decided
  // against them.
  const std::pair<std::string, std::string> before{member_text(cs, "token"), member_text(cs, "refresh_token")};

  const std::string stored_url = member_text(cs, "base_url");
  cs_contract::CsContractOptions options;
  options.transport = _https_sender(ctx);
  options.token = before.first;
  options.refresh_token = before.second;
  // The stored address and the default for an empty one both pass through the same validation.
  cs_contract::CsContractClient client(
      _validated_cs_base_url(stored_url.empty() ? std::string(cs_contract::DEFAULT_BASE_URL) : stored_url), options);

  // The username is stripped, so one made of blanks counts as missing. The password is used
  // exactly as stored, since blanks may belong to it.
  const std::string username = common::strip(member_text(cs, "username"));
  const std::string password = member_text(cs, "password");
  const bool can_login = !username.empty() && !password.empty();
  if (client.token().empty()) {
    if (!can_login) throw common::ValueError("请先在设置页填写 Orvane 账号与密码");
    client.login(username, password);
  }

  Json payload;
  try {
    payload = client.get_me();
  } catch (const cs_contract::CsContractError& e) {
    // Only a 401 with a usable login is retried. The second get_me runs inside this handler, so
    // its failure, even another 401, goes to the caller and cannot start a loop.
    if (e.status() != 401 || !can_login) throw;
    client.login(username, password);
    payload = client.get_me();
  }

  // Prefers the "data" object, then the whole payload, and wraps anything else so that user is an
  // object in each case: {"data": {"id": 7}} gives {"id": 7}, while a bare text "x" gives {"raw":
  // "x"}.
  Json user = member_or_null(payload, "data");
  if (!user.is_object()) user = payload.is_object() ? payload : Json{{"raw", payload}};

  // A change in either half of the pair counts. A login that returns the same two tokens leaves
  // this false.
  const bool token_refreshed = std::make_pair(client.token(), client.refresh_token()) != before;
  const config::SecretFields changes = {{"token", client.token()},
                                        {"refresh_token", client.refresh_token()},
                                        {"user_info", user},
                                        {"updated_at", ctx.now()}};
  if (token_refreshed) {
    _write_back(secrets, "cs_contract", changes, ctx);
  } else {
    // A reused token changes nothing worth a write; the request's copy still carries the news.
    config::set_secret_fields(secrets, "cs_contract", changes);
  }

  Json result = Json::object();
  result["ok"] = true;
  // The move must stay below the building of changes, which needs user intact for user_info.
  result["user"] = std::move(user);
  result["token_refreshed"] = token_refreshed;
  result["message"] = "Orvane 登录与 /api/auth/me 校验成功";
  return result;
}

Json test_eco_furnace(Json& secrets, const SyncContext& ctx) {
  Json& eco = config::secret_section(secrets, "eco");
  const std::pair<std::string, std::string> before{member_text(eco, "token"), member_text(eco, "refresh_token")};
  eco_furnace::EcoFurnaceClient client = _build_eco_client(eco, ctx);

  if (client.use_openapi()) {
    // Both calls have to succeed before the nickname is saved, so a failed check leaves the stored
    // name alone.
    Json wallet = client.fetch_merchant_money();
    eco_furnace::EcoFurnacePage listing = client.fetch_my_furnace_list(1, 20);
    const std::string user_name = common::strip(member_text(wallet, "UserName"));
    // A missing or non-text nickname counts as different. With "A" stored, a platform name of " A
    // " is stripped first and causes no write. The iterator is used only before _write_back, which
    // changes the section.
    auto stored_nickname = eco.find("nickname");
    const bool new_name = !user_name.empty() && (stored_nickname == eco.end() || !stored_nickname->is_string() ||
                                                 stored_nickname->get_ref<const std::string&>() != user_name);
    if (new_name) _write_back(secrets, "eco", {{"nickname", user_name}, {"updated_at", ctx.now()}}, ctx);

    // Looked up again after the possible write, so the message below reads the section as it now
    // stands.
    const Json& section = config::secret_section(secrets, "eco");
    Json result = Json::object();
    result["ok"] = true;
    result["mode"] = "openapi";
    result["user_name"] = user_name;
    result["money"] = member_or_null(wallet, "Money");
    // Null means the platform gave no total, which is different from 0. The total covers the whole
    // list and "returned" only this page: 57 furnaces can show as 57 and 20.
    result["total_record"] = listing.total_record ? Json(*listing.total_record) : Json();
    result["returned"] = listing.items.size();
    result["token_refreshed"] = false;
    result["message"] =
        "ECO 开放平台连接成功（" + (user_name.empty() ? member_text(section, "partner_id") : user_name) + "）";
    return result;
  }

  // Reached only when the client does not use the open platform; it stops before a call that would
  // have no credentials.
  if (client.token().empty()) throw common::ValueError("请先填写 ECO 开放平台身份ID 与私钥，或扫码登录");
  eco_furnace::EcoFurnacePage listing = client.fetch_my_furnace_list(1, 20);
  // Compared after the list call, because the client may have renewed its pair during it.
  const bool token_refreshed = std::make_pair(client.token(), client.refresh_token()) != before;
  if (token_refreshed) {
    _write_back(secrets, "eco",
                {{"token", client.token()}, {"refresh_token", client.refresh_token()}, {"updated_at", ctx.now()}},
                ctx);
  }
  Json result = Json::object();
  result["ok"] = true;
  result["mode"] = "token";
  result["total_record"] = listing.total_record ? Json(*listing.total_record) : Json();
  result["returned"] = listing.items.size();
  result["token_refreshed"] = token_refreshed;
  result["message"] = "EcoSteam MyHLList 连通性校验成功";
  return result;
}

Json generate_eco_rsa_keys(Json& secrets, const SyncContext& ctx) {
  eco_furnace::EcoKeyPair pair = eco_furnace::generate_rsa_keypair(2048);
  // Saved before the reply is built: if the write fails, the caller gets the error and no public
  // key whose private half was not stored. The new pair replaces the stored one, so a public key
  // registered earlier no longer matches.
  _write_back(secrets, "eco",
              {{"rsa_private_key", pair.private_key}, {"rsa_public_key", pair.public_key}, {"updated_at", ctx.now()}},
              ctx);
  Json result = Json::object();
  result["ok"] = true;
  result["public_key"] = pair.public_key;
  result["has_rsa_private_key"] = true;
  return result;
}

}  // namespace sync_service
