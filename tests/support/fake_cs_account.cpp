/*
 * Serves one account over three routes, with the handlers and the test's accessors sharing one
 * mutex-guarded state. A login with the right credentials, or a refresh with the current refresh
 * token, issues a new pair, and the account check then accepts only that pair's access token. Each
 * issue replaces both tokens, so the previous pair stops working at once.
 */
#include "support/fake_cs_account.h"

#include <utility>

namespace test_support {

using common::Json;

namespace {

PlatformAnswer refused(const std::string& message) { return PlatformAnswer::json(401, Json{{"message", message}}); }

// A body that is not an object, a missing key and a non-string value all read as empty text, so a
// malformed request is compared like a wrong credential instead of throwing.
std::string body_text(const Json& body, const char* key) {
  auto it = body.is_object() ? body.find(key) : body.end();
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The caller holds mu. Logins and refreshes share the counter, so a login followed by a refresh
// gives pair 1, then pair 2.
void FakeCsAccount::State::issue() {
  ++issued;
  token = "cs-access-" + std::to_string(issued) + "-9f3c2a7d51e0";
  refresh_token = "cs-refresh-" + std::to_string(issued) + "-4b8e06d2c7a1";
  expired = false;
}

FakeCsAccount::FakeCsAccount(FakePlatform& platform, std::string username, std::string password, Json user)
    : state_(std::make_shared<State>()) {
  state_->username = std::move(username);
  state_->password = std::move(password);
  state_->user = std::move(user);
  // The handlers capture this copy of the pointer instead of the account object, which keeps the
  // state alive for as long as a handler exists.
  std::shared_ptr<State> state = state_;

  platform.on("POST", "/api/auth/login", [state](const PlatformRequest& request) {
    Json body = request.json();
    std::function<void()> hook;
    Json data;
    {
      std::lock_guard lock(state->mu);
      if (body_text(body, "usernameOrEmail") != state->username || body_text(body, "password") != state->password) {
        return refused("用户名或密码错误");
      }
      ++state->logins;
      state->issue();
      data = Json{{"accessToken", state->token}, {"refreshToken", state->refresh_token}};
      // Copied here and run after the lock is released, because a hook that blocks or calls
      // token() under mu would deadlock.
      hook = state->hook;
    }
    if (hook) hook();
    return PlatformAnswer::json(200, Json{{"code", 0}, {"data", data}});
  });

  platform.on("POST", "/api/auth/refresh-token", [state](const PlatformRequest& request) {
    Json body = request.json();
    std::lock_guard lock(state->mu);
    // Before any pair exists the stored token is empty, and so is the text of a missing field;
    // without the first test the two would match. Expiry is not checked here, so a refresh still
    // works after expire_token().
    if (state->refresh_token.empty() || body_text(body, "refreshToken") != state->refresh_token) {
      return refused("refresh token 无效");
    }
    ++state->refreshes;
    state->issue();
    return PlatformAnswer::json(
        200, Json{{"code", 0}, {"data", {{"accessToken", state->token}, {"refreshToken", state->refresh_token}}}});
  });

  platform.on("GET", "/api/auth/me", [state](const PlatformRequest& request) {
    std::lock_guard lock(state->mu);
    const std::string bearer = request.header("Authorization").value_or("");
    if (state->token.empty() || state->expired || bearer != "Bearer " + state->token) return refused("未登录");
    return PlatformAnswer::json(200, Json{{"code", 0}, {"data", state->user}});
  });
}

// The issue counter is left alone, so the next login or refresh goes on with its own numbering.
void FakeCsAccount::set_tokens(const std::string& token, const std::string& refresh_token) {
  std::lock_guard lock(state_->mu);
  state_->token = token;
  state_->refresh_token = refresh_token;
  state_->expired = false;
}

void FakeCsAccount::expire_token() {
  std::lock_guard lock(state_->mu);
  state_->expired = true;
}

std::string FakeCsAccount::token() const {
  std::lock_guard lock(state_->mu);
  return state_->token;
}

std::string FakeCsAccount::refresh_token() const {
  std::lock_guard lock(state_->mu);
  return state_->refresh_token;
}

int FakeCsAccount::logins() const {
  std::lock_guard lock(state_->mu);
  return state_->logins;
}

int FakeCsAccount::refreshes() const {
  std::lock_guard lock(state_->mu);
  return state_->refreshes;
}

void FakeCsAccount::before_login_answer(std::function<void()> hook) {
  std::lock_guard lock(state_->mu);
  state_->hook = std::move(hook);
}

}  // namespace test_support
