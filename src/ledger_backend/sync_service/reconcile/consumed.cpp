/*
 * Looks for a furnace_materials slot whose marker names a record's output and throws when it finds
 * one, so a normal return from refuse_if_consumed means no marker of the refused kinds matched.
 * SQL narrows the slots by marker kind, then the marker text in purchase_order_id is parsed and
 * compared with the record's id and trimmed eco id.
 */
#include "ledger_backend/sync_service/reconcile/consumed.h"

#include <optional>
#include <string>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/sync_service/reconcile/link_undo.h"
#include "ledger_backend/sync_service/rules/consumed.h"

namespace sync_service::reconcile_detail {

namespace {

// The furnace whose slot, the first by id, holds a marker of the refused kinds naming `record`'s
// output.
std::optional<std::int64_t> consumer_by_marker(db::LedgerConnection& conn, const db::FurnaceRecordRow& record,
                                               RefusedMarkers refused) {
  const std::string eco = trimmed(record.eco_furnace_id);
  const std::string which =
      refused == RefusedMarkers::Any ? any_slot_marker_sql() : slot_marker_sql(SlotMarkerKind::RawEco);
  std::optional<std::int64_t> consumer;
  conn.for_each_row("SELECT furnace_record_id, purchase_order_id FROM furnace_materials WHERE " + which + " ORDER BY id",
                    {}, [&](const db::Row& row) {
                      const std::string text = common::text_form(row[1]);
                      const std::optional<SlotMarker> marker = read_slot_marker(text);
                      // A marker that can't be read or names another output lets the scan go on;
                      // the first match ends it, so the lowest slot id decides which furnace the
                      // message names.
                      if (!marker || !marker_names_output(*marker, record.id, eco)) return true;
                      // A null furnace id becomes 0 here, which still counts as a consumer and is
                      // refused.
                      consumer = int_or_zero(row[0]);
                      return false;
                    });
  return consumer;
}

}  // namespace

void refuse_if_consumed(db::LedgerConnection& conn, const db::FurnaceRecordRow& record, RefusedMarkers refused) {
  const std::optional<std::int64_t> consumer = consumer_by_marker(conn, record, refused);
  if (!consumer) return;
  throw common::ValueError("产物 #" + std::to_string(record.id) + " 已作为回炉材料计入炉子 #" +
                           std::to_string(*consumer) + "，不能再绑定");
}

}  // namespace sync_service::reconcile_detail
