// The reconcile page's rules over plain values: an audited output's state and the totals it adds
// to, and the contract a furnace without a cost is offered by name and cost.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "ledger_backend/sync_service/rules/reconcile_page.h"

namespace {

using namespace sync_service;

TEST(AuditOutputState, FirstRuleThatHolds) {
  struct Row {
    bool reinvested;
    bool bound;
    const char* sale_status;
    bool sold_null;
    const char* state;
  } rows[] = {
      {true, true, "settled", false, "reinvested"},    {false, true, "settled", false, "matched"},
      {false, true, "", true, "matched"},              {false, true, "pending_sale", true, "unsold"},
      {false, false, "settled", false, "manual_settled"}, {false, false, "settled", true, "unsold"},
      {false, false, "in_progress", true, "in_progress"}, {false, true, "in_progress", true, "matched"},
      {false, false, "pending_sale", true, "unsold"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(output_state_text(audit_output_state(row.reinvested, row.bound, row.sale_status, row.sold_null)),
              row.state)
        << row.reinvested << row.bound << " '" << row.sale_status << "' " << row.sold_null;
  }
}

TEST(AuditOutputState, TotalsCountEveryRowAndNoOutputInProgress) {
  AuditTotals totals;
  totals.add({1, 2, 3, 4}, OutputState::Reinvested);
  totals.add({0, 0, 1, 0}, OutputState::Matched);
  totals.add({}, OutputState::ManualSettled);
  totals.add({}, OutputState::InProgress);
  totals.add({}, OutputState::Unsold);
  EXPECT_EQ(totals.rows, 5);
  EXPECT_EQ(totals.po, 1);
  EXPECT_EQ(totals.self, 2);
  EXPECT_EQ(totals.unmatched, 4);
  EXPECT_EQ(totals.reinvested, 4);
  EXPECT_EQ(totals.out_matched, 3);
  EXPECT_EQ(totals.out_sell, 1);
  EXPECT_EQ(totals.out_manual, 1);
  EXPECT_EQ(totals.out_reinvested, 1);
  EXPECT_EQ(totals.out_unsold, 1);
  EXPECT_EQ(audit_counted_status("self_slot"), 1);
  EXPECT_EQ(audit_counted_status("Matched"), -1);
  EXPECT_EQ(audit_counted_status("pending"), -1);
}

struct Contract {
  std::string name;
  double total_cost;
};

TEST(ContractByName, ClosestWithinAQuarter) {
  const std::vector<Contract> contracts = {
      {"", 100}, {"ak红线", 0}, {"ak红线配方", 126}, {"ak红线", 125}, {"红线", 120}, {"红线", 120}, {"m4", 100}};
  struct Row {
    const char* recipe;
    double value;
    int chosen;  // index into contracts, -1 for none
  } rows[] = {
      {"ak红线", 100, 4},   // 0.20 beats 0.25; of two equal, the earlier
      {"ak红线配方", 100, 4},  // the contract's name inside the recipe's
      {"ak", 100, 3},       // 126 is 0.26 away: only 125 (0.25) qualifies
      {"m4", 0.5, -1},      // divided by 1.0: 99.5 away
      {"m4", 101, 6},       {"ak红线", 0, -1}, {"", 100, -1}, {"awp", 100, -1},
  };
  for (const Row& row : rows) {
    const Contract* best = contract_by_name(row.recipe, row.value, contracts);
    EXPECT_EQ(best == nullptr ? -1 : static_cast<int>(best - contracts.data()), row.chosen)
        << row.recipe << " " << row.value;
  }
}

}  // namespace
