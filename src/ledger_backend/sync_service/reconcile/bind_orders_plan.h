#pragma once
// The manual purchase binding in two steps: a plan that reads the record and the chosen orders,
// makes every check and decides the cost, and the step that writes it.

#include <cstdint>
#include <string>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/order_rows.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"

namespace sync_service::reconcile_detail {

struct PurchaseBindingPlan {
  std::int64_t record_id = 0;
  std::vector<OrderKey> keys;         // the distinct selected orders, in the user's order
  std::vector<db::RawPurchaseOrderRow> orders;  // their stored rows, in the same order
  double cost = 0.0;                  // the orders' CNY sum, in cents
  std::vector<std::string> locked;    // the record's locks with "cost_b" among them
};

// Reads and checks the binding of the selected purchase orders to record `furnace_id` inside the
// caller's write scope; writes nothing. Throws common::ValueError with the user's message for a
// binding that may not be made (the checks in the order the user meets them).
PurchaseBindingPlan plan_purchase_binding(db::LedgerConnection& conn, std::int64_t furnace_id,
                                          const common::Json& purchase_order_ids);

// Writes `plan` with time stamp `now` inside the caller's write scope: the record's cost and locks,
// and its claims replaced by exactly the planned orders.
void apply_purchase_binding(db::LedgerConnection& conn, const PurchaseBindingPlan& plan, const std::string& now);

}  // namespace sync_service::reconcile_detail
