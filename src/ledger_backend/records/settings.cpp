/*
 * Asks the settings layer on each call; a sell fee rate held as text reads as 0.0.
 */
#include "ledger_backend/records/settings.h"

#include "ledger_backend/db/settings.h"
#include "ledger_backend/records/values.h"

namespace records {

common::Json _app_settings(db::LedgerConnection& conn) { return db::get_settings(conn); }

double _est_sell_fee_rate(db::LedgerConnection& conn) {
  return _number_or_zero(_member(_app_settings(conn), "est_sell_fee_rate"));
}

}  // namespace records
