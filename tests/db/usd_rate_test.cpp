// The two readers of the stored USD/CNY rate: as shown, and as a price conversion uses it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/settings.h"

namespace {

TEST(UsdCnyRate, StoredAndConversionReadings) {
  struct Row {
    const char* stored;  // nullptr: no row
    const char* as_stored;
    const char* for_conversion;
  };
  const Row rows[] = {
      {nullptr, "6.7097", "6.7097"},     {"7.1234", "7.1234", "7.1234"}, {" 7 ", "7.0", "7.0"},
      {"abc", "6.7097", "6.7097"},       {"", "6.7097", "6.7097"},       {"0", "0.0", "6.7097"},
      {"0.0000", "0.0", "6.7097"},       {"-0.0", "-0.0", "6.7097"},     {"-2", "-2.0", "-2.0"},
      {"nan", "nan", "nan"},             {"inf", "inf", "inf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stored ? row.stored : "<none>");
    auto conn = db::get_connection(":memory:");
    conn.execute("CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    if (row.stored) conn.execute("INSERT INTO app_settings(key, value) VALUES('usd_cny_rate', ?)", {std::string(row.stored)});
    EXPECT_EQ(common::format_float(db::stored_usd_cny_rate(conn)), row.as_stored);
    EXPECT_EQ(common::format_float(db::conversion_usd_cny_rate(conn)), row.for_conversion);
    // The stored reading is what the settings show.
    EXPECT_EQ(common::format_float(db::get_settings(conn)["usd_cny_rate"].get<double>()), row.as_stored);
  }
  EXPECT_EQ(db::USD_CNY_FALLBACK_RATE, 6.7097);
}

}  // namespace
