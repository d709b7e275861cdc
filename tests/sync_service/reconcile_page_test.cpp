// The reconcile page as written text, and the sync run's count of its entries, on ledgers that
// reach every part of the page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ledger_backend/common/json.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "reconcile_page_ledgers.h"

namespace {

using common::Json;
using reconcile_page_test::reference_ledgers;

std::string recorded_path(std::string name) {
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return std::string(LEDGER_SOURCE_DIR) + "/tests/sync_service/data/reconcile_page/" + name + ".json";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ReconcileCount, EqualsThePagesTwoListSizes) {
  for (auto& [name, ledger] : reference_ledgers()) {
    const Json page = sync_service::get_reconcile_candidates(ledger->conn());
    const sync_service::ReconcileCandidateCount count = sync_service::count_reconcile_candidates(ledger->conn());
    EXPECT_EQ(count.pending_sell, static_cast<std::int64_t>(page["pending_sell"].size())) << name;
    EXPECT_EQ(count.pending_cost, static_cast<std::int64_t>(page["pending_cost"].size())) << name;
  }
}

TEST(ReconcilePageText, BytesEqualTheRecordedAnswers) {
  const bool record = std::getenv("LEDGER_RECORD_RECONCILE_PAGE") != nullptr;
  for (auto& [name, ledger] : reference_ledgers()) {
    const std::string bytes = common::dump_json(sync_service::get_reconcile_candidates(ledger->conn()));
    if (record) {
      std::ofstream(recorded_path(name), std::ios::binary) << bytes;
      continue;
    }
    const std::string expected = read_file(recorded_path(name));
    ASSERT_FALSE(expected.empty()) << name;
    EXPECT_EQ(bytes.size(), expected.size()) << name;
    EXPECT_TRUE(bytes == expected) << name;
  }
}

}  // namespace
