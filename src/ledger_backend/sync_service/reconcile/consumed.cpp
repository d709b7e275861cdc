#include "ledger_backend/sync_service/reconcile/consumed.h"

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/sync_service/reconcile/link_undo.h"

namespace sync_service::reconcile_detail {

std::optional<std::int64_t> raw_output_consumer(db::LedgerConnection& conn, const common::Json& record) {
  const common::Json* eco_id = common::member(record, "eco_furnace_id");
  const std::string eco = eco_id ? trimmed(*eco_id) : std::string();
  if (eco.empty()) return std::nullopt;
  const auto row = conn.query_one(
      "SELECT furnace_record_id FROM furnace_materials WHERE purchase_order_id = ? ORDER BY id LIMIT 1",
      {"RAWECO#" + eco});
  if (!row) return std::nullopt;
  return int_or_zero((*row)[0]);
}

void refuse_if_consumed_as_raw_output(db::LedgerConnection& conn, const common::Json& record) {
  const auto consumer = raw_output_consumer(conn, record);
  if (!consumer) return;
  const common::Json* id = common::member(record, "id");
  throw common::ValueError("产物 #" + std::to_string(id ? int_or_zero(*id) : 0) + " 已作为回炉材料计入炉子 #" +
                           std::to_string(*consumer) + "，不能再绑定");
}

}  // namespace sync_service::reconcile_detail
