#pragma once
// The application settings the record rules read.

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"

namespace records {

// AppSettings (est_sell_fee_rate, default_period, usd_cny_rate) of the ledger. Only reads.
common::Json _app_settings(db::LedgerConnection& conn);

// The setting est_sell_fee_rate as a double (the settings layer supplies its default).
double _est_sell_fee_rate(db::LedgerConnection& conn);

}  // namespace records
