#pragma once
// Wear values (a skin's float value) compared and written the one way every matcher shares.

#include <optional>
#include <string>

#include "ledger_backend/common/json.h"

namespace sync_service {

// Default tolerance of the wear-equality test.
inline constexpr double WEAR_MATCH_TOLERANCE = 1e-7;

// Exact wear: the same value read from two sources.
inline constexpr double EXACT_WEAR_TOLERANCE = 1e-9;

// Whether two wear values are the same within `tol` (inclusive). Null and the empty text are
// missing and compare false; numbers count by their value, texts by their decimal reading
// (blanks, exponents, inf and nan accepted). A value that does not read, a wear of 0 or below, and
// not-a-number or infinite values never compare equal. Pure.
bool _wear_equals(const common::Json& a, const common::Json& b, double tol = WEAR_MATCH_TOLERANCE);

// A wear value read once for that test: its number, nullopt when it is missing or does not read.
std::optional<double> _wear_number(const common::Json& value);

// _wear_equals over wears already read by _wear_number.
bool wear_numbers_equal(std::optional<double> a, std::optional<double> b, double tol = WEAR_MATCH_TOLERANCE);
// Map members would convert to numbers silently and throw on a text: use _wear_equals for them.
bool wear_numbers_equal(const common::Json&, const common::Json&, double = WEAR_MATCH_TOLERANCE) = delete;

// The wear bucket of a slot: the wear rounded to 7 decimals (half to even on the exact double),
// nullopt for a wear of 0 or below. Slots of one furnace in the same bucket share their orders.
std::optional<double> wear_bucket(double wear);

// A contract item's wear as stored in a slot: fixed-point with exactly 17 decimals, the correctly
// rounded expansion of the double (0.25 gives "0.25000000000000000"); "" for a wear of 0 or below.
std::string wear_text_17(double wear);

}  // namespace sync_service
