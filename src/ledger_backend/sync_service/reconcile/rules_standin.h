#pragma once
// TODO(merge): replace with rules/rules.h (notes, status, currency, wear) and matching/matching.h
// (_recompute_furnace_cost). The declarations match those headers; the definitions forward to the
// reuse folder's own interim copies.

#include <cstdint>
#include <string>
#include <string_view>

#include "ledger_backend/common/json.h"
#include "ledger_backend/sync_service/store/constants.h"

namespace db {
class LedgerConnection;
}

namespace sync_service {

std::string _append_note_tag(const common::Json& note, std::string_view tag);
std::string _strip_note_tag(const common::Json& note, std::string_view tag);
bool _order_is_settled(const common::Json& row);
bool _order_is_cancelled(const common::Json& row);
std::string _order_currency(const common::Json& row);
double _to_cny(double amount, std::string_view currency, double usd_cny_rate);
bool _wear_equals(const common::Json& a, const common::Json& b, double tol = WEAR_MATCH_TOLERANCE);
double _recompute_furnace_cost(db::LedgerConnection& conn, std::int64_t furnace_id);

}  // namespace sync_service
