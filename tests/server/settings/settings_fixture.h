#pragma once
// The engine's server on a loopback port with the two fake platforms behind it: the contract
// platform (one account) and the ECO platform, both reached over real TLS under their official
// host names through the server's test route.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/config/base_url.h"
#include "server/records/test_server.h"
#include "support/fake_cs_account.h"
#include "support/fake_eco_platform.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "support/test_account.h"

namespace settings_test {

using common::Json;
using records_test::Response;

using test_support::CS_PASSWORD;
using test_support::CS_USER;
using test_support::slurp;

// One route to several fakes: every connect-to entry, and their CAs joined into one bundle
// written at `ca_path`.
inline net::TestRoute joined_route(const std::vector<net::TestRoute>& routes, const std::string& ca_path) {
  net::TestRoute joined;
  std::ofstream bundle(ca_path, std::ios::binary);
  for (const net::TestRoute& route : routes) {
    joined.connect_to.insert(joined.connect_to.end(), route.connect_to.begin(), route.connect_to.end());
    bundle << slurp(route.ca_bundle) << "\n";
  }
  joined.ca_bundle = ca_path;
  return joined;
}

class SettingsServerTest : public ::testing::Test {
 protected:
  SettingsServerTest()
      : cs_account(cs_platform, CS_USER, CS_PASSWORD, Json{{"id", 4021}, {"username", CS_USER}}),
        server(joined_route({cs_platform.route(), eco.route()}, dir.file("fakes-ca.pem"))) {}

  // The credentials file as stored (plain: no protection mode in the tests' environment), or
  // null when there is none.
  Json stored() const {
    std::string text = slurp(server.secrets_path());
    return text.empty() ? Json() : common::parse_json(text);
  }
  std::string stored_text() const { return slurp(server.secrets_path()); }

  Response put_settings(const Json& body) const { return server.put("/api/settings", body.dump()); }
  Response post(const std::string& target, const std::string& body = "") const {
    return body.empty() ? server.request("POST", target) : server.post(target, body);
  }

  test_support::TempDir dir;
  test_support::FakePlatform cs_platform{{std::string(config::CS_CONTRACT_HOST)}};
  test_support::FakeEcoPlatform eco;
  test_support::FakeCsAccount cs_account;
  records_test::TestServer server;
};

}  // namespace settings_test
