#pragma once
// ECO time texts and the year of year-less completion times.
//
// The ledger stores local time as "%Y-%m-%d %H:%M:%S" and compares it as text, but ECO gives a
// furnace's completion time (ReplaceTime) as month, day and clock time only. _normalize_eco_time
// dates one value by itself against today's date; _apply_monotonic_replace_years dates a whole
// newest-first history at once, taking a year off only where the calendar jumps forward, so that
// a history longer than a year keeps its order. Both read nothing but their arguments and, when
// no date is given, the local clock; they run on the caller's thread and keep no state.
// Digits and white space in the recognised forms are meant in the Unicode sense.

#include <optional>
#include <string>
#include <vector>

#include "ledger_backend/clients/eco_furnace/furnace_rows.h"
#include "ledger_backend/common/json.h"

namespace eco_furnace {

using common::Json;

// The largest forward calendar jump (month × 31 + day) between neighbouring rows of a
// newest-first history that does not mark a year boundary.
inline constexpr int _ECO_YEAR_JUMP_DAYS = 15;

// A local calendar date: the "now" against which year-less times are dated.
struct EcoLocalDate {
  int year = 1970;
  int month = 1;
  int day = 1;
};

// Today's date on the local clock.
EcoLocalDate _eco_local_today();

// The text of `raw_val` (envelope.h's _to_str), dated when it is exactly "MM-DD HH:MM:SS" (two
// digits each, white space between): the year is today's, or the year before when the month is
// greater than today's month plus one; month, day and clock are kept as written. The empty text
// stays empty; a text that begins with "YYYY-MM-DD", and any other text, come back unchanged.
// Month and day are not range-checked. The overload without `today` reads the local clock.
std::string _normalize_eco_time(const Json& raw_val);
std::string _normalize_eco_time(const Json& raw_val, const EcoLocalDate& today);
std::string _normalize_eco_time(const Json* raw_val);

// Dates the completion times of a newest-first list of furnace rows in place. Each row's time is
// raw.ReplaceTime, else raw.replaceTime, else its replace_time. A time that begins "YYYY-MM-DD"
// sets the running year and position and is kept as it is; a year-less "M-D HH:MM[:SS]" time
// (one or two digits for month and day) takes, for the first one, tomorrow's year (one less when
// it falls after tomorrow), and later the running year, one less when it lies more than
// _ECO_YEAR_JUMP_DAYS after the previous dated row in calendar position. The result is written to
// the row's replace_time and, when raw is an object, to raw["_resolved_replace_time"]. Rows
// without a usable time are left alone. `now` defaults to today on the local clock.
// The Json form takes a list of objects with "raw" and "replace_time" members (other items are
// skipped; a non-list does nothing).
void _apply_monotonic_replace_years(std::vector<EcoFurnaceRow>& items, std::optional<EcoLocalDate> now = std::nullopt);
void _apply_monotonic_replace_years(Json& items, std::optional<EcoLocalDate> now = std::nullopt);

}  // namespace eco_furnace
