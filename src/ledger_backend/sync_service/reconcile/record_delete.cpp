// Deleting a record with everything that points at it, inside the caller's transaction.
#include <optional>
#include <string>
#include <vector>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/sync_service/reconcile/link_undo.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "ledger_backend/sync_service/reconcile/unbind_detail.h"
#include "ledger_backend/sync_service/rules/slots.h"

namespace sync_service {

using namespace reconcile_detail;

void _clear_record_references(const SyncContext& ctx, std::int64_t record_id) {
  db::LedgerConnection& conn = ctx.db();
  const auto record = conn.query_one("SELECT reinvested_to_furnace_id FROM furnace_records WHERE id = ?", {record_id});

  // Producers whose output went into this record: read once, undone in ascending id.
  std::vector<std::int64_t> producers;
  for (const db::Row& row :
       conn.execute("SELECT id FROM furnace_records WHERE reinvested_to_furnace_id = ? ORDER BY id ASC", {record_id})) {
    producers.push_back(int_or_zero(row[0]));
  }
  for (std::int64_t producer : producers) unbind_in_scope(ctx, producer, false);

  if (record && !common::is_null_or_empty_text((*record)[0])) unbind_in_scope(ctx, record_id, false);

  conn.execute("DELETE FROM furnace_materials WHERE furnace_record_id = ?", {record_id});
  // Slots that still carry this record's output (a link its own row no longer names): a consumer
  // must not keep a "reinvested" slot and a cost from a record that no longer exists. A slot names
  // it through its producer id or through a marker, read as every marker reader reads one.
  std::string stale_where = "source_furnace_id = ?";
  db::Params stale_params{record_id};
  conn.for_each_row("SELECT id, purchase_order_id FROM furnace_materials WHERE " +
                        slot_marker_sql(SlotMarkerKind::Furnace),
                    {}, [&](const db::Row& row) {
                      const std::string text = common::text_form(row[1]);
                      const std::optional<SlotMarker> marker = read_slot_marker(text);
                      if (marker && marker->furnace_id() == record_id) {
                        stale_where += " OR id = ?";
                        stale_params.push_back(row[0]);
                      }
                      return true;
                    });
  const std::vector<LinkSlot> stale = read_link_slots(conn, stale_where, stale_params);
  undo_link_slots(conn, record_id, stale, ctx.now());
  conn.execute("UPDATE raw_sell_orders SET matched_furnace_id = NULL WHERE matched_furnace_id = ?", {record_id});
  conn.execute("DELETE FROM purchase_order_claims WHERE furnace_record_id = ?", {record_id});
  conn.execute("UPDATE furnace_records SET reinvested_to_furnace_id = NULL WHERE reinvested_to_furnace_id = ?",
               {record_id});
}

bool delete_record_cascade(const SyncContext& ctx, std::int64_t record_id) {
  db::LedgerConnection& conn = ctx.db();
  if (!conn.query_one("SELECT id FROM furnace_records WHERE id = ?", {record_id})) return false;
  _clear_record_references(ctx, record_id);
  conn.execute("DELETE FROM furnace_records WHERE id = ?", {record_id});
  return true;
}

}  // namespace sync_service
