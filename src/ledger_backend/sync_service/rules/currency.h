#pragma once
// Order amounts in CNY. Everything the ledger stores and compares is CNY; USD is the only
// currency that is converted.

#include <string_view>

#include "ledger_backend/common/json.h"

namespace sync_service {

// `amount` in CNY, rounded to 2 decimals (half to even on the exact double; NaN and the
// infinities come back unchanged). USD is a currency whose text upper-cases to "USD" exactly (no
// trimming: " USD" is not USD) and is multiplied by `usd_cny_rate` first; every other currency,
// the empty one included, is taken as CNY already. Pure.
double _to_cny(double amount, std::string_view currency, double usd_cny_rate);

// The same over loosely typed values: `amount` and `usd_cny_rate` numbers or numeric texts,
// `currency` a text or a value that counts as empty (null, "", 0, false, [] or {}, never USD).
// Throws common::ValueError for an amount or rate that does not read as a number and for a
// currency that is neither text nor empty.
double _to_cny(const common::Json& amount, const common::Json& currency, const common::Json& usd_cny_rate);

}  // namespace sync_service
