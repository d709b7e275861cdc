#pragma once
// The sync service's module-level names still shared across folders: tolerances, timing
// windows, the material-slot query head and the markers of a reused raw ECO output. Constants
// only; any thread.

#include <string>
#include <string_view>

// The wear tolerances the matchers share live with the wear rules.
#include "ledger_backend/sync_service/rules/wear.h"

namespace sync_service {

// --- matching tolerances and the order-status vocabulary ---

// Half-width of the wear window of purchase-order candidates for one material slot.
inline constexpr double MATERIAL_WEAR_TOLERANCE = 1e-6;
// A furnace output against a material slot of a later furnace.
inline constexpr double REINVEST_WEAR_TOLERANCE = 1e-7;

// Prefix of the placeholder names of slots taken from a contract snapshot; such a name proves
// nothing about the skin.
inline constexpr std::string_view _GENERIC_MATERIAL_NAME_PREFIX = "配方材料";

// A sale more than this many seconds before the furnace's trusted time is not its sale.
inline constexpr int SELL_BEFORE_FURNACE_TOLERANCE_SECONDS = 300;

// --- share tags and purchase timing ---

// A purchase placed more than this many seconds after the furnace's time is not its material.
inline constexpr int MATERIAL_BUY_AFTER_FURNACE_TOLERANCE_SECONDS = 300;

// --- the material-slot query head (callers append their clause directly) ---

inline constexpr std::string_view _MATERIAL_SLOT_SELECT =
    "SELECT m.*, eco.asset_id AS slot_asset_id, B.eco_furnace_id AS consumer_eco_id FROM furnace_materials m "
    "JOIN furnace_records B ON B.id = m.furnace_record_id LEFT JOIN raw_eco_materials eco   ON "
    "m.eco_material_order_num != ''  AND eco.order_num = m.eco_material_order_num ";

// --- markers of a reused raw ECO output ---

inline constexpr std::string_view _RAW_ECO_REUSE_SOURCE = "raw_eco_output_reuse";
inline constexpr std::string_view _RAW_ECO_REUSE_PLATFORM = "ECO产物回炉";

}  // namespace sync_service
