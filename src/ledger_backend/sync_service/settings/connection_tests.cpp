#include "ledger_backend/sync_service/settings/connection_tests.h"

#include <utility>
#include <vector>

#include "ledger_backend/clients/cs_contract/client.h"
#include "ledger_backend/clients/eco_furnace/client.h"
#include "ledger_backend/clients/eco_furnace/rsa_keys.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/config/secrets.h"
#include "ledger_backend/sync_service/platform_clients.h"
#include "ledger_backend/sync_service/store/values.h"

namespace sync_service {

using common::Json;

namespace {

const Json& member_or_null(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::string field_text(const Json& section, const char* key) { return _value_text(member_or_null(section, key)); }

// Fields one operation sets in one credentials section, in order.
using FieldChanges = std::vector<std::pair<std::string, Json>>;

// Sets `changes` in `section` of the caller's document and in the file, read afresh under the
// credentials lock, leaving every other field of the file as the last writer left it.
void write_back(Json& secrets, const std::string& section, const FieldChanges& changes, const std::string& path) {
  auto apply = [&](Json& doc) {
    Json& target = _section(doc, section);
    for (const auto& [key, value] : changes) target[key] = value;
  };
  apply(secrets);
  config::update_secrets(path, apply);
}

}  // namespace

Json test_cs_contract(Json& secrets, const std::string& secrets_path, const net::TestRoute& route) {
  Json& cs = _section(secrets, "cs_contract");
  const std::pair<std::string, std::string> before{field_text(cs, "token"), field_text(cs, "refresh_token")};

  const std::string stored_url = field_text(cs, "base_url");
  cs_contract::CsContractOptions options;
  options.transport = _https_sender(route);
  options.token = before.first;
  options.refresh_token = before.second;
  cs_contract::CsContractClient client(
      _validated_cs_base_url(stored_url.empty() ? std::string(CS_CONTRACT_BASE_URL) : stored_url), options);

  const std::string username = common::strip(field_text(cs, "username"));
  const std::string password = field_text(cs, "password");
  const bool can_login = !username.empty() && !password.empty();
  if (client.token().empty()) {
    if (!can_login) throw common::ValueError("请先在设置页填写 Orvane 账号与密码");
    client.login(username, password);
  }

  Json payload;
  try {
    payload = client.get_me();
  } catch (const cs_contract::CsContractError& e) {
    if (e.status() != 401 || !can_login) throw;
    client.login(username, password);
    payload = client.get_me();
  }

  Json user = member_or_null(payload, "data");
  if (!user.is_object()) user = payload.is_object() ? payload : Json{{"raw", payload}};

  const bool token_refreshed = std::make_pair(client.token(), client.refresh_token()) != before;
  FieldChanges changes = {{"token", client.token()},
                          {"refresh_token", client.refresh_token()},
                          {"user_info", user},
                          {"updated_at", _now()}};
  if (token_refreshed) {
    write_back(secrets, "cs_contract", changes, secrets_path);
  } else {
    // A reused token changes nothing worth a write; the request's copy still carries the news.
    for (const auto& [key, value] : changes) cs[key] = value;
  }

  Json result = Json::object();
  result["ok"] = true;
  result["user"] = std::move(user);
  result["token_refreshed"] = token_refreshed;
  result["message"] = "Orvane 登录与 /api/auth/me 校验成功";
  return result;
}

Json test_eco_furnace(Json& secrets, const std::string& secrets_path, const net::TestRoute& route) {
  Json& eco = _section(secrets, "eco");
  const std::pair<std::string, std::string> before{field_text(eco, "token"), field_text(eco, "refresh_token")};
  eco_furnace::EcoFurnaceClient client = _build_eco_client(eco, route);

  if (client.use_openapi()) {
    Json wallet = client.fetch_merchant_money();
    eco_furnace::EcoFurnacePage listing = client.fetch_my_furnace_list(1, 20);
    const std::string user_name = common::strip(field_text(wallet, "UserName"));
    auto stored_nickname = eco.find("nickname");
    const bool new_name = !user_name.empty() && (stored_nickname == eco.end() || !stored_nickname->is_string() ||
                                                 stored_nickname->get_ref<const std::string&>() != user_name);
    if (new_name) write_back(secrets, "eco", {{"nickname", user_name}, {"updated_at", _now()}}, secrets_path);

    Json& section = _section(secrets, "eco");
    Json result = Json::object();
    result["ok"] = true;
    result["mode"] = "openapi";
    result["user_name"] = user_name;
    result["money"] = member_or_null(wallet, "Money");
    result["total_record"] = listing.total_record ? Json(*listing.total_record) : Json();
    result["returned"] = listing.items.size();
    result["token_refreshed"] = false;
    result["message"] =
        "ECO 开放平台连接成功（" + (user_name.empty() ? field_text(section, "partner_id") : user_name) + "）";
    return result;
  }

  if (client.token().empty()) throw common::ValueError("请先填写 ECO 开放平台身份ID 与私钥，或扫码登录");
  eco_furnace::EcoFurnacePage listing = client.fetch_my_furnace_list(1, 20);
  const bool token_refreshed = std::make_pair(client.token(), client.refresh_token()) != before;
  if (token_refreshed) {
    write_back(secrets, "eco",
               {{"token", client.token()}, {"refresh_token", client.refresh_token()}, {"updated_at", _now()}},
               secrets_path);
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

Json generate_eco_rsa_keys(Json& secrets, const std::string& secrets_path) {
  eco_furnace::EcoKeyPair pair = eco_furnace::generate_rsa_keypair(2048);
  write_back(secrets, "eco",
             {{"rsa_private_key", pair.private_key}, {"rsa_public_key", pair.public_key}, {"updated_at", _now()}},
             secrets_path);
  Json result = Json::object();
  result["ok"] = true;
  result["public_key"] = pair.public_key;
  result["has_rsa_private_key"] = true;
  return result;
}

}  // namespace sync_service
