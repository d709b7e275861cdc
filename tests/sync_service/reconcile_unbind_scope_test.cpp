// Who owns the undo's transaction: the user's undo is its own scope, the in-scope form leaves the
// commit to its caller's scope and locks nothing.
#include <gtest/gtest.h>

#include <functional>

#include "ledger_backend/common/transaction.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "reconcile_consistency.h"
#include "reuse_test_ledger.h"

namespace {

using common::Json;

class UnbindScope : public ::testing::Test {
 protected:
  UnbindScope() {
    ctx.conn = &ledger.conn();
    ctx.now = [] { return std::string("2024-06-01 12:00:00"); };
    producer = ledger.furnace({{"source", "eco_sync"}, {"sale_status", "pending_sale"}, {"result_asset_id", "A1"},
                               {"output_name_d", "AK-47 | 红线 (久经沙场)"}, {"output_value_e", 100.0},
                               {"occurred_at", "2024-05-01 10:00:00"}, {"note", "first"}});
    consumer = ledger.furnace({{"source", "eco_sync"}, {"sale_status", "pending_sale"}, {"cost_b", 145.0},
                               {"occurred_at", "2024-05-03 10:00:00"}});
    sync_service::bind_reinvest_output(ctx, producer, consumer, 100.0, nullptr, true);
  }

  Json record(std::int64_t id) {
    return ledger.conn().query_one("SELECT * FROM furnace_records WHERE id = ?", {id})->to_object();
  }
  std::string ledger_text() { return ledger.tables_text({"furnace_records", "furnace_materials"}); }

  reuse_test::Ledger ledger;
  sync_service::SyncContext ctx;
  std::int64_t producer = 0, consumer = 0;
};

TEST_F(UnbindScope, TheInScopeUndoIsTheCallersToCommitOrDiscardAndLocksNothing) {
  const std::string bound = ledger_text();
  {
    db::ImmediateTransaction scope(ledger.conn());
    const Json undone = sync_service::unbind_reinvest_output_in_scope(ctx, scope, producer);
    EXPECT_EQ(undone["target_furnace_id"], consumer);
    EXPECT_EQ(undone["removed_slots"], 1);
    EXPECT_EQ(undone["source"]["user_locked_fields"], "[]");  // no undo lock for an automatic caller
    EXPECT_EQ(undone["target"]["cost_b"], 145.0);
    EXPECT_TRUE(ledger.conn().in_transaction());
  }  // not committed: the caller's scope discards the undo
  EXPECT_EQ(ledger_text(), bound);

  db::with_immediate_transaction(ledger.conn(), [&](db::ImmediateTransaction& scope) {
    sync_service::unbind_reinvest_output_in_scope(ctx, scope, producer);
  });
  EXPECT_TRUE(record(producer)["reinvested_to_furnace_id"].is_null());
  EXPECT_EQ(record(producer)["user_locked_fields"], "[]");
  EXPECT_EQ(record(consumer)["cost_b"], 145.0);
  const auto faults = reconcile_test::ledger_faults(ledger.conn());
  EXPECT_TRUE(faults.empty()) << (faults.empty() ? "" : faults.front());
}

TEST_F(UnbindScope, EachFormRefusesTheOthersPlace) {
  const std::string bound = ledger_text();
  // The user's undo opens its own scope, so inside a caller's it is refused before it writes.
  EXPECT_THROW(db::with_immediate_transaction(ledger.conn(),
                                              [&] { sync_service::unbind_reinvest_output(ctx, producer); }),
               common::TransactionScopeError);
  // A scope on another connection is not the context's.
  db::LedgerConnection other = db::get_connection(":memory:");
  db::ImmediateTransaction foreign(other);
  EXPECT_THROW(sync_service::unbind_reinvest_output_in_scope(ctx, foreign, producer), common::TransactionScopeError);
  EXPECT_EQ(ledger_text(), bound);

  const Json undone = sync_service::unbind_reinvest_output(ctx, producer);
  EXPECT_FALSE(ledger.conn().in_transaction());
  EXPECT_EQ(undone["source"]["user_locked_fields"], R"(["reinvested_to_furnace_id"])");
}

}  // namespace
