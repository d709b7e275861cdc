#pragma once
// The shared vocabulary of material slots (rows of furnace_materials) and of the link markers that
// stand in an order-id column when the counterpart is another furnace.

#include <optional>
#include <string>
#include <string_view>

namespace sync_service {

// furnace_materials.match_source: the rule that filled a slot.
inline constexpr std::string_view SOURCE_ECO_MATERIAL = "eco_material";
inline constexpr std::string_view SOURCE_WEAR_1TO1 = "wear_1to1";
inline constexpr std::string_view SOURCE_ECO_SELF_SLOT = "eco_self_slot";
inline constexpr std::string_view SOURCE_CONTRACT_SNAPSHOT = "contract_snapshot";
inline constexpr std::string_view SOURCE_CONTRACT_WEAR_1TO1 = "contract_wear_1to1";
inline constexpr std::string_view SOURCE_FURNACE_OUTPUT_REUSE = "furnace_output_reuse";
inline constexpr std::string_view SOURCE_MANUAL_REINVEST = "manual_reinvest";

// furnace_materials.match_status: the slot's cost state.
inline constexpr std::string_view STATUS_UNMATCHED = "unmatched";
inline constexpr std::string_view STATUS_MATCHED = "matched";
inline constexpr std::string_view STATUS_SELF_SLOT = "self_slot";
inline constexpr std::string_view STATUS_REINVESTED = "reinvested";

// Names and platform texts that material matching writes into slots it did not bind to an order.
inline constexpr std::string_view OWN_SLOT_ITEM_NAME = "合股自留槽位";
inline constexpr std::string_view OWN_SLOT_PLATFORM = "ECO合股";
inline constexpr std::string_view CONTRACT_SLOT_NAME_PREFIX = "配方材料 #";
inline constexpr std::string_view BOUND_CONTRACT_SLOT_NAME_PREFIX = "材料 #";
inline constexpr std::string_view FURNACE_REUSE_PLATFORM = "炉产复用";

// Link markers: a prefix and the id of the other record right after the single "#".
inline constexpr std::string_view FURNACE_MARKER_PREFIX = "FURNACE#";
inline constexpr std::string_view RAWECO_MARKER_PREFIX = "RAWECO#";
inline constexpr std::string_view REINVEST_MARKER_PREFIX = "REINVEST#";

// "FURNACE#12" for producer 12 (decimal, no leading zeros).
std::string furnace_marker(long long furnace_id);
// "RAWECO#" + the raw ECO furnace id as stored.
std::string raw_eco_marker(std::string_view raw_furnace_id);
// "REINVEST#12" for consumer 12.
std::string reinvest_marker(long long consumer_id);

// The id a marker names: everything after its first "#" ("RAWECO#abc#1" names "abc#1"); nullopt
// when the text has no "#".
std::optional<std::string> marker_id(std::string_view marker);

}  // namespace sync_service
