#pragma once
// One user account of the contract platform, served on a FakePlatform: login with username and
// password, the token pair the platform currently accepts, the refresh call that rotates it, and
// the account check (/api/auth/me). Wrong credentials and refused tokens answer HTTP 401.
//
// Thread-safe: the platform answers on its own threads.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ledger_backend/common/json.h"
#include "support/fake_platform.h"

namespace test_support {

class FakeCsAccount {
 public:
  // Registers login, refresh and account check on `platform`, which must outlive this object.
  // `user` is the account object the check answers under "data".
  FakeCsAccount(FakePlatform& platform, std::string username, std::string password, common::Json user);

  // The pair the platform accepts from now on.
  void set_tokens(const std::string& token, const std::string& refresh_token);
  // The current access token is refused from now on; the refresh token still works.
  void expire_token();
  std::string token() const;
  std::string refresh_token() const;
  int logins() const;
  int refreshes() const;
  // Runs on the platform's thread before a successful login is answered (a test may block it).
  void before_login_answer(std::function<void()> hook);

 private:
  struct State {
    std::mutex mu;
    std::string username;
    std::string password;
    common::Json user;
    std::string token;
    std::string refresh_token;
    bool expired = false;
    int issued = 0;
    int logins = 0;
    int refreshes = 0;
    std::function<void()> hook;

    // A fresh pair ("cs-access-<n>-…", "cs-refresh-<n>-…"), now the accepted one.
    void issue();
  };
  std::shared_ptr<State> state_;
};

}  // namespace test_support
