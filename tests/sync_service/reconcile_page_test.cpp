// The reconcile page as written text, and the sync run's count of its entries, on ledgers that
// reach every part of the page.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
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

// The page's counts object: its last member, which holds the sizes of its two lists. (The whole
// page of the awkward ledger does not read back: some of its texts are no UTF-8.)
Json page_counts(db::LedgerConnection& conn) {
  const sync_service::PageText page = sync_service::write_reconcile_candidates(conn);
  std::string_view text = page.view();
  const std::string_view key = "\"counts\": ";
  text.remove_prefix(text.rfind(key) + key.size());
  text.remove_suffix(1);
  return common::parse_json(text);
}

TEST(ReconcileCount, EqualsThePagesTwoListSizes) {
  for (auto& [name, ledger] : reference_ledgers()) {
    const Json counts = page_counts(ledger->conn());
    const sync_service::ReconcileCandidateCount count = sync_service::count_reconcile_candidates(ledger->conn());
    EXPECT_EQ(count.pending_sell, counts["pending_sell"].get<std::int64_t>()) << name;
    EXPECT_EQ(count.pending_cost, counts["pending_cost"].get<std::int64_t>()) << name;
  }
  // The lists' sizes, as the recorded answers hold them.
  const Json generated = page_counts(reference_ledgers()[3].ledger->conn());
  EXPECT_EQ(generated["pending_sell"], 92);
  EXPECT_EQ(generated["pending_cost"], 16);
}

// The answers were recorded from the page as it was built before it was written as text: a JSON
// tree of every row, then written by common::dump_json.
TEST(ReconcilePageText, BytesEqualTheRecordedAnswers) {
  for (auto& [name, ledger] : reference_ledgers()) {
    const std::string bytes(sync_service::write_reconcile_candidates(ledger->conn()).view());
    const std::string expected = read_file(recorded_path(name));
    ASSERT_FALSE(expected.empty()) << name;
    EXPECT_EQ(bytes.size(), expected.size()) << name;
    EXPECT_TRUE(bytes == expected) << name;
  }
}

TEST(ReconcilePageText, GrowsPastItsMappingsKeepingEveryByte) {
  sync_service::PageText text;
  std::string expected;
  std::mt19937 rng(3);
  while (expected.size() < (std::size_t{5} << 20)) {
    std::string piece(1 + rng() % 300000, static_cast<char>('a' + rng() % 26));
    text.append(piece);
    expected += piece;
  }
  text.append("");
  EXPECT_EQ(text.size(), expected.size());
  EXPECT_TRUE(text.view() == expected);
  sync_service::PageText moved = std::move(text);
  EXPECT_TRUE(moved.view() == expected);
  EXPECT_EQ(text.size(), 0u);
}

}  // namespace
