#pragma once
// The settings page's account checks and the ECO key generation.
//
// Each operation works on the credentials document its request loaded (`secrets`, changed in
// place) and writes what it learned back to ctx.secrets_path through _write_back: the file is read
// again under the credentials lock and only the fields the operation owns are set, so a settings
// save or another operation that finished meanwhile keeps its fields. Platform calls go out on
// ctx.route, time stamps come from ctx.now; no database (ctx.conn is not used), no sync lock.
// Failures are not caught: the clients' errors, the HTTPS client's own errors, value errors and
// the credential store's errors reach the caller. No result holds a token, a password or a
// private key.

#include "ledger_backend/common/json.h"
#include "ledger_backend/sync_service/context.h"

namespace sync_service {

// Proves the contract-platform account: logs in when no access token is stored (value error
// "请先在设置页填写 Orvane 账号与密码" without username or password), reads /api/auth/me, and on a
// 401 there logs in once more and asks again when both username and password are stored. Keeps
// token, refresh_token, user_info and updated_at in secrets.cs_contract; saves them only when the
// token pair changed. Returns {ok: true, user, token_refreshed, message}.
common::Json test_cs_contract(common::Json& secrets, const SyncContext& ctx);

// Proves the ECO access. With a partner id: the merchant balance and the first page of 20
// furnaces on the signed open platform; a new account name is saved as eco.nickname. Without one
// and without a token: value error "请先填写 ECO 开放平台身份ID 与私钥，或扫码登录". With a token:
// the first page of 20 furnaces on the web API; a token pair refreshed on the way is saved.
// Returns the "openapi" or the "token" form of the result.
common::Json test_eco_furnace(common::Json& secrets, const SyncContext& ctx);

// Makes a new 2048-bit RSA key pair, saves it as eco.rsa_private_key and eco.rsa_public_key with
// eco.updated_at, and returns {ok: true, public_key, has_rsa_private_key: true}.
common::Json generate_eco_rsa_keys(common::Json& secrets, const SyncContext& ctx);

}  // namespace sync_service
