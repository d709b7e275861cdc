#pragma once
// The ECO client under test wired to the fake ECO platform over real TLS: the client's session is
// a net::HttpClient whose test route maps the three official hosts to the loopback fake.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ledger_backend/clients/eco_furnace/client.h"
#include "ledger_backend/clients/eco_furnace/rsa_keys.h"
#include "support/fake_eco_platform.h"
#include "support/json_literal.h"

namespace eco_test {

using common::Json;
using test_support::J;

// The open API's exchange-rate call, which several client calls make first.
inline constexpr const char* RATE_PATH = "/Api/Other/GetTradeExchangeRateConfig";

inline const eco_furnace::EcoKeyPair& test_key_pair() {
  static const eco_furnace::EcoKeyPair pair = eco_furnace::generate_rsa_keypair(2048);
  return pair;
}

// A second pair, registered nowhere: signatures made with it fail the platform's check.
inline const eco_furnace::EcoKeyPair& other_key_pair() {
  static const eco_furnace::EcoKeyPair pair = eco_furnace::generate_rsa_keypair(2048);
  return pair;
}

inline constexpr const char* PARTNER = "partner-7731";

// The EcoFurnaceError a call raises (0, "" and null for an unknown status, URL and payload), or
// a failure when it raises none.
struct CaughtEcoError {
  std::string message;
  int status_code = -1;
  std::string url;
  Json payload;
};

inline CaughtEcoError eco_error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const eco_furnace::EcoFurnaceError& error) {
    return {error.what(), error.status().value_or(0), error.request_url().value_or(""),
            error.payload_json().value_or(Json())};
  }
  ADD_FAILURE() << "no EcoFurnaceError";
  return {};
}

class EcoClientTest : public ::testing::Test {
 protected:
  test_support::FakeEcoPlatform fake;

  // Options routed to the fake; nothing else set.
  eco_furnace::EcoClientOptions routed() const {
    eco_furnace::EcoClientOptions options;
    options.session = fake.sender();
    options.timeout = 10.0;
    return options;
  }

  // A client of a partner whose public key the platform holds.
  eco_furnace::EcoFurnaceClient openapi_client() {
    fake.register_partner(PARTNER, test_key_pair().public_key);
    eco_furnace::EcoClientOptions options = routed();
    options.partner_id = PARTNER;
    options.rsa_private_key = test_key_pair().private_key;
    return eco_furnace::EcoFurnaceClient(options);
  }

  // A web client logged in with the token pair the platform currently accepts.
  eco_furnace::EcoFurnaceClient web_client(const std::string& token = "tok-1", const std::string& refresh = "ref-1") {
    fake.set_web_tokens(token, refresh);
    eco_furnace::EcoClientOptions options = routed();
    options.token = token;
    options.refresh_token = refresh;
    return eco_furnace::EcoFurnaceClient(options);
  }

  // Scripts one answer for every call of `path` (after the platform's own checks).
  void answer(const std::string& path, test_support::PlatformAnswer reply) {
    fake.serve_path(path);
    fake.set_override(
        [path, reply](const test_support::PlatformRequest& call) -> std::optional<test_support::PlatformAnswer> {
          if (call.path == path) return reply;
          return std::nullopt;
        });
  }
  void answer_json(const std::string& path, const std::string& body, int status = 200) {
    answer(path, test_support::PlatformAnswer::json_text(status, body));
  }
};

}  // namespace eco_test
