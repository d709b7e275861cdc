// The sync run's count of the reconcile page's entries, on ledgers that reach every part of the
// page.
#include <gtest/gtest.h>

#include <string>

#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "reconcile_page_ledgers.h"

namespace {

using common::Json;
using reconcile_page_test::reference_ledgers;

TEST(ReconcileCount, EqualsThePagesTwoListSizes) {
  for (auto& [name, ledger] : reference_ledgers()) {
    const Json page = sync_service::get_reconcile_candidates(ledger->conn());
    const sync_service::ReconcileCandidateCount count = sync_service::count_reconcile_candidates(ledger->conn());
    EXPECT_EQ(count.pending_sell, static_cast<std::int64_t>(page["pending_sell"].size())) << name;
    EXPECT_EQ(count.pending_cost, static_cast<std::int64_t>(page["pending_cost"].size())) << name;
  }
}

}  // namespace
