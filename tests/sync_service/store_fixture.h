#pragma once
// A fresh ledger file made by db::init_db for the sync store's tests, with a fixed clock.

#include <gtest/gtest.h>

#include <string>

#include "ledger_backend/db/db.h"
#include "fixed_clock.h"
#include "support/temp_dir.h"

namespace sync_store_test {

using sync_test::NOW;

class Ledger : public ::testing::Test {
 protected:
  Ledger() : conn(db::init_db(dir.file("ledger.db"))) {}

  // The whole of one column of one table, ordered by rowid, as JSON text.
  std::string dump(const std::string& table) {
    std::string out;
    for (const auto& row : conn.execute("SELECT * FROM " + table + " ORDER BY rowid")) {
      out += common::dump_json(row.to_object()) + "\n";
    }
    return out;
  }
  std::int64_t count(const std::string& sql, const db::Params& params = {}) {
    return conn.query_one(sql, params).value()[0].get<std::int64_t>();
  }

  test_support::TempDir dir;
  db::LedgerConnection conn;
};

}  // namespace sync_store_test
