#pragma once
// The bindings' refusal of an output already consumed as a material of a later furnace, by the one
// rule of rules/consumed.h, read from the slot markers.

#include <cstdint>

#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/furnace_rows.h"

namespace sync_service::reconcile_detail {

// Which slot markers a binding refuses on; the record's own link each binding refuses with a
// message of its own, before this.
enum class RefusedMarkers {
  // "FURNACE#" and "RAWECO#": a sale of a consumed output.
  Any,
  // "RAWECO#" only: such a booking has no unbinding. A "FURNACE#" slot is the very link a reinvest
  // binding makes, or makes again.
  RawEco,
};

// common::ValueError "产物 #{id} 已作为回炉材料计入炉子 #{consumer}，不能再绑定" when a slot marker of
// the kinds `refused` names the record's output, {consumer} being the furnace of the first such
// slot (by slot id).
void refuse_if_consumed(db::LedgerConnection& conn, const db::FurnaceRecordRow& record, RefusedMarkers refused);

}  // namespace sync_service::reconcile_detail
