#pragma once
// Helpers shared by the database tests: seed fixtures and whole-database snapshots.

#include <gtest/gtest.h>
#include <zlib.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/gzip.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/seed.h"
#include "support/temp_dir.h"

namespace db_test {

using test_support::gzip;

// A fresh ledger file path and an empty seed directory (no seed files to merge).
class LedgerFileTest : public ::testing::Test {
 protected:
  void SetUp() override { db::_set_seed_data_dir_for_testing(seeds_.path()); }
  void TearDown() override { db::_set_seed_data_dir_for_testing({}); }
  test_support::TempDir dir_;
  test_support::TempDir seeds_;
  std::string path_ = dir_.file("ledger.db");
};

inline std::vector<std::string> column_names(db::LedgerConnection& conn, const std::string& table) {
  std::vector<std::string> names;
  for (const auto& row : conn.execute("PRAGMA table_info(" + table + ")")) {
    names.push_back(row["name"].get<std::string>());
  }
  return names;
}

// Every schema object and every row of every table, as text.
inline std::string snapshot(db::LedgerConnection& conn) {
  std::string out;
  std::vector<std::string> tables;
  for (const auto& row : conn.execute(
           "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name")) {
    out += common::dump_json(row.to_object()) + "\n";
    if (row["type"] == "table") tables.push_back(row["name"].get<std::string>());
  }
  for (const auto& table : tables) {
    for (const auto& row : conn.execute("SELECT * FROM " + table + " ORDER BY rowid")) {
      out += table + ": " + common::dump_json(row.to_object()) + "\n";
    }
  }
  return out;
}

inline std::string setting(db::LedgerConnection& conn, const std::string& key) {
  auto row = conn.query_one("SELECT value FROM app_settings WHERE key = ?", {key});
  return row ? (*row)[0].get<std::string>() : std::string("<absent>");
}

// The number of rows of `table`.
inline std::int64_t count(db::LedgerConnection& conn, const std::string& table) {
  return (*conn.query_one("SELECT COUNT(*) FROM " + table))[0].get<std::int64_t>();
}

}  // namespace db_test
