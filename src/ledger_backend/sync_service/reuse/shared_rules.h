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

namespace db {
class LedgerConnection;
}

namespace sync_service::reuse_detail {

// TODO(merge): replace with sync_service::EXACT_WEAR_TOLERANCE and its siblings (store/constants.h).
inline constexpr double EXACT_WEAR_TOLERANCE = 1e-09;
inline constexpr double WEAR_MATCH_TOLERANCE = 1e-07;
inline constexpr double REINVEST_WEAR_TOLERANCE = 1e-07;
inline constexpr std::int64_t SELL_BEFORE_FURNACE_TOLERANCE_SECONDS = 300;
inline constexpr std::string_view GENERIC_MATERIAL_NAME_PREFIX = "配方材料";
inline constexpr std::string_view RAW_ECO_REUSE_SOURCE = "raw_eco_output_reuse";
inline constexpr std::string_view RAW_ECO_REUSE_PLATFORM = "ECO产物回炉";
inline constexpr std::string_view MATERIAL_SLOT_SELECT =
    "SELECT m.*, eco.asset_id AS slot_asset_id, B.eco_furnace_id AS consumer_eco_id FROM furnace_materials m "
    "JOIN furnace_records B ON B.id = m.furnace_record_id LEFT JOIN raw_eco_materials eco   ON "
    "m.eco_material_order_num != ''  AND eco.order_num = m.eco_material_order_num ";

// A local date-time as whole seconds from 1970-01-01 00:00:00 on the same (zone-less) calendar;
// differences are exact second counts.
using LocalSeconds = std::int64_t;

// Canonical skin name (TODO(merge): replace with sync_service::_norm_name).
std::string norm_name(std::string_view value);
// TODO(merge): replace with sync_service::_skins_match.
bool skins_match(std::string_view furnace_name, std::string_view order_name, std::string_view order_hash,
                 std::string_view furnace_hash);
// TODO(merge): replace with sync_service::_wear_equals.
bool wear_equals(const common::Json& a, const common::Json& b, double tol);
// TODO(merge): replace with sync_service::_parse_ts.
std::optional<LocalSeconds> parse_ts(std::string_view text);
// The date-time as "%Y-%m-%d %H:%M:%S".
std::string format_local_seconds(LocalSeconds seconds);
// TODO(merge): replace with sync_service::_append_note_tag.
std::string append_note_tag(std::string_view note, std::string_view tag);
// TODO(merge): replace with sync_service::_recompute_furnace_cost.
double recompute_furnace_cost(db::LedgerConnection& conn, std::int64_t furnace_id);
// TODO(merge): replace with sync_service::_to_float.
double to_float(const common::Json& value, double default_value = 0.0);
// TODO(merge): replace with sync_service::_parse_locked.
std::vector<std::string> parse_locked(const common::Json& raw);
// TODO(merge): replace with sync_service::_order_is_cancelled / _order_is_settled /
// _order_currency / _to_cny. `row` holds platform, status and raw_json.
bool order_is_cancelled(const common::Json& row);
bool order_is_settled(const common::Json& row);
std::string order_currency(const common::Json& row);
double to_cny(double amount, std::string_view currency, double usd_cny_rate);

}  // namespace sync_service::reuse_detail
