#pragma once
// Outputs already booked as a material of a later furnace through a raw ECO furnace link
// ("RAWECO#" + the record's ECO furnace id): such a booking has no unbinding, so the output can be
// neither sold nor reused again.

#include <cstdint>

#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/furnace_rows.h"

namespace sync_service::reconcile_detail {

// common::ValueError "产物 #{id} 已作为回炉材料计入炉子 #{consumer}，不能再绑定" when the record's
// output is consumed through a "RAWECO#" slot.
void refuse_if_consumed_as_raw_output(db::LedgerConnection& conn, const db::FurnaceRecordRow& record);

}  // namespace sync_service::reconcile_detail
