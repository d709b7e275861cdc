#pragma once
// The rules every API write of a ledger record follows: which fields a user may set, how each
// value is tested and converted, how the sale status follows from the amounts, how a record's real
// time is normalised and how an automatic period is resolved. Pure functions; the only outside
// input is the local clock of the period resolution.

#include <array>
#include <set>
#include <string>
#include <string_view>

#include "ledger_backend/common/json.h"

namespace records {

inline constexpr std::array<std::string_view, 7> NUMERIC_FIELDS = {
    "self_ratio", "cost_b", "value_c", "output_value_e", "fee_rate", "furnace_fee_g", "extra_adjust"};
inline constexpr std::array<std::string_view, 2> OPTIONAL_NUMERIC_FIELDS = {
    "output_sold_f", "manual_settlement_override"};
inline constexpr std::array<std::string_view, 8> TEXT_FIELDS = {
    "period_name", "recipe_name", "output_name_d", "mode", "fee_mode", "sale_status", "cd_label", "note"};
inline constexpr std::array<std::string_view, 3> VALID_MODES = {"sell", "co_invest", "self"};
inline constexpr std::array<std::string_view, 2> VALID_FEE_MODES = {"rate", "manual"};
inline constexpr std::array<std::string_view, 3> VALID_SALE_STATUS = {"pending_sale", "in_progress",
                                                                      "settled"};
// Fields that become user-owned (sync and matching never overwrite them) once a request sets them.
inline constexpr std::array<std::string_view, 7> LOCKABLE_FIELDS = {
    "self_ratio", "cost_b", "fee_rate", "note", "output_sold_f", "furnace_fee_g", "fee_mode"};

// True for the 17 names a request body may set.
bool _is_editable_field(std::string_view name);
bool _is_lockable_field(std::string_view name);

// Converts one body value for field `name`: a double for the number fields (self_ratio clamped
// into 0..1, fee_rate required in 0..100), a double or null for the optional number fields, a
// trimmed text for every other name (period_name non-empty, the enumerations exact).
// Throws common::ValueError with the user message.
common::Json _coerce_field(std::string_view name, const common::Json& value);

// Converts every editable key of `payload` onto `target` (in body order) and returns the names
// copied. On a refusal the names converted before it are already in `target`.
std::set<std::string> _apply_editable_fields(common::Json& target, const common::Json& payload);

// The sale status the amounts imply: in_progress stays while output_value_e <= 0; a positive
// output_value_e gives pending_sale (output_sold_f null) or settled; otherwise `current` when it
// is a non-empty text, else settled.
std::string _derive_sale_status(const common::Json& record, const common::Json& current);

// Normalises a request's occurred_at: null when not given (missing, null, false, 0, blank),
// "YYYY-MM-DD 00:00:00" for a date alone, else the zero-padded "YYYY-MM-DD HH:MM:SS" of a date with
// a time ('T' allowed as separator). Throws common::ValueError.
common::Json _parse_occurred_at(const common::Json& value);

// The period a record belongs to: `name` trimmed unless it is empty or auto (any case), else the
// month YYYY-MM of `occurred_at`, else the current local month.
std::string _resolve_period_name(const common::Json& name, const common::Json& occurred_at);

// The stored lock list `stored` (JSON text; anything unreadable or no list counts as empty) with
// the lockable names of `changed` added once, sorted by code point, as JSON text with ", " between
// items and non-ASCII escaped.
std::string _merge_locked_fields(const common::Json& stored, const std::set<std::string>& changed);

}  // namespace records
