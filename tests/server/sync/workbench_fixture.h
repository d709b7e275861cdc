#pragma once
// The engine's server with both fake platforms behind it, as the platform workbench's tests need
// it: the ECO open platform set up with a generated key, and rows seeded straight into the ledger.

#include <gtest/gtest.h>

#include <string>

#include "server/settings/settings_fixture.h"

namespace workbench_test {

using common::Json;
using records_test::Response;

inline constexpr const char* ECO_PARTNER = "P-7731";

class WorkbenchTest : public settings_test::SettingsServerTest {
 protected:
  // A key pair generated through the settings page, registered with the fake platform for
  // ECO_PARTNER, and the partner id stored: the open platform accepts the engine's signed calls.
  void connect_eco_openapi() {
    Response generated = post("/api/settings/eco-rsa-generate");
    ASSERT_EQ(generated.status, 200) << generated.body;
    eco.register_partner(ECO_PARTNER, generated.json()["public_key"].get<std::string>());
    ASSERT_EQ(put_settings({{"eco", {{"partner_id", ECO_PARTNER}}}}).status, 200);
  }

  void sql(const std::string& statement) const {
    db::LedgerConnection conn = server.connect();
    conn.execute(statement);
    conn.commit();
  }
  std::int64_t count(const std::string& table) const {
    db::LedgerConnection conn = server.connect();
    return conn.query_one("SELECT COUNT(*) AS c FROM " + table).value()["c"].get<std::int64_t>();
  }
};

}  // namespace workbench_test
