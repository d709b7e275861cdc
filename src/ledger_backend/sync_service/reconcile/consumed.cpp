#include "ledger_backend/sync_service/reconcile/consumed.h"

#include <optional>
#include <string>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/sync_service/reconcile/link_undo.h"

namespace sync_service::reconcile_detail {

namespace {

// The consumer of the output of ECO furnace `eco` (trimmed), if any.
std::optional<std::int64_t> consumer_of_eco_output(db::LedgerConnection& conn, const std::string& eco) {
  if (eco.empty()) return std::nullopt;
  const auto row = conn.query_one(
      "SELECT furnace_record_id FROM furnace_materials WHERE purchase_order_id = ? ORDER BY id LIMIT 1",
      {"RAWECO#" + eco});
  if (!row) return std::nullopt;
  return int_or_zero((*row)[0]);
}

void refuse_consumed(std::int64_t record_id, const std::optional<std::int64_t>& consumer) {
  if (!consumer) return;
  throw common::ValueError("产物 #" + std::to_string(record_id) + " 已作为回炉材料计入炉子 #" +
                           std::to_string(*consumer) + "，不能再绑定");
}

}  // namespace

void refuse_if_consumed_as_raw_output(db::LedgerConnection& conn, const db::FurnaceRecordRow& record) {
  refuse_consumed(record.id, consumer_of_eco_output(conn, trimmed(record.eco_furnace_id)));
}

}  // namespace sync_service::reconcile_detail
