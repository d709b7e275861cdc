#pragma once
// The shared vocabulary of material slots (rows of furnace_materials) and of the link markers that
// stand in an order-id column when the counterpart is another furnace.

#include <concepts>
#include <cstdint>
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

// Link markers: a prefix and the id of the other record right after the single "#". A slot's
// purchase_order_id holds "FURNACE#" + the producer record's id or "RAWECO#" + the raw ECO
// furnace's id; a producer's matched_sell_order_id holds "REINVEST#" + its consumer's id when the
// reuse settled it.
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

// The two markers a slot can hold.
enum class SlotMarkerKind { Furnace, RawEco };

// A slot's purchase_order_id read as a marker: which kind, and the text after the first "#", a view
// into the text read, which must outlive it.
struct SlotMarker {
  SlotMarkerKind kind;
  std::string_view id;
  // The producer record a "FURNACE#" marker names: the id read as a whole decimal number (sign and
  // surrounding white space allowed); nullopt for a "RAWECO#" marker or an id that is none.
  std::optional<std::int64_t> furnace_id() const;
  // The raw ECO furnace a "RAWECO#" marker names, trimmed as ECO ids compare; "" for a "FURNACE#"
  // marker.
  std::string eco_id() const;
};

// The one reading of a slot marker, the same in text as in SQL (slot_marker_sql): the text begins
// with the prefix, its ASCII letters in either case as SQL's LIKE compares them, nothing trimmed
// before it. Every other text is an order id, or empty: nullopt.
std::optional<SlotMarker> read_slot_marker(std::string_view purchase_order_id);
// A marker read from a temporary would name text already gone.
template <typename Text>
  requires std::same_as<Text, std::string>
std::optional<SlotMarker> read_slot_marker(Text&&) = delete;

// The SQL condition that selects the slots whose `column` holds a marker of `kind`, as
// read_slot_marker reads it: "column LIKE 'FURNACE#%'". The schema's index of marker slots is
// made for exactly these conditions.
std::string slot_marker_sql(SlotMarkerKind kind, std::string_view column = "purchase_order_id");
// Either kind: "column LIKE 'FURNACE#%' OR column LIKE 'RAWECO#%'".
std::string any_slot_marker_sql(std::string_view column = "purchase_order_id");
// The SQL text of a marker's id: what follows the prefix, "substr(column, 9)" for "FURNACE#".
std::string slot_marker_id_sql(SlotMarkerKind kind, std::string_view column = "purchase_order_id");

// Whether a producer's matched_sell_order_id says the reuse settled it ("REINVEST#" + consumer)
// rather than a platform sale: a prefix compared exactly, case and all, as the bindings and the
// unbinding tell the two apart. (Slot markers are read more leniently: read_slot_marker.)
bool is_reinvest_settlement(std::string_view matched_sell_order_id);

}  // namespace sync_service
