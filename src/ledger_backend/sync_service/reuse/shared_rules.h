#pragma once
// The matching rules and store helpers the reuse passes call, gathered behind one private seam.
// Each forwards to the module's shared rule; the ones marked TODO(merge) are minimal stand-ins
// until that rule is in the tree. Reuse code calls only these, never a copy of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/sync_service/store/constants.h"

namespace db {
class LedgerConnection;
}

namespace sync_service::reuse_detail {

// _skins_match over plain texts (the ledger-side item first).
bool skins_match(std::string_view furnace_name, std::string_view order_name, std::string_view order_hash,
                 std::string_view furnace_hash);
// TODO(merge): replace with sync_service::_wear_equals.
bool wear_equals(const common::Json& a, const common::Json& b, double tol);
// TODO(merge): replace with sync_service::_append_note_tag.
std::string append_note_tag(std::string_view note, std::string_view tag);
// TODO(merge): replace with sync_service::_recompute_furnace_cost.
double recompute_furnace_cost(db::LedgerConnection& conn, std::int64_t furnace_id);
// TODO(merge): replace with sync_service::_order_is_cancelled / _order_is_settled /
// _order_currency / _to_cny. `row` holds platform, status and raw_json.
bool order_is_cancelled(const common::Json& row);
bool order_is_settled(const common::Json& row);
std::string order_currency(const common::Json& row);
double to_cny(double amount, std::string_view currency, double usd_cny_rate);

}  // namespace sync_service::reuse_detail
