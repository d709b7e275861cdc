#pragma once
// Small readers of loosely typed record values, shared by the record rules.
//
// Stored rows and request bodies carry JSON values of any kind; these helpers give the one
// reading of "true", "text form", "number" and "digit pattern" that every record rule uses.

#include <cstdint>
#include <string>
#include <string_view>

#include "ledger_backend/common/json.h"

namespace records {

// Truth in the usual sense: null, false, 0, 0.0, the empty text, an empty list or object and an
// empty blob are false; everything else is true.
bool _is_truthy(const common::Json& value);

// The text form of a value: a text as it is, an integer in decimal, a float in the engine's float
// form, null as the empty text, anything else as its JSON text.
std::string _text_form(const common::Json& value);

// The text form of a value that is true, the empty text otherwise (null, 0, "" and so on).
std::string _text_or_empty(const common::Json& value);

// A number as a double: integers and floats as they are, booleans as 1.0/0.0, anything else 0.0.
double _number_or_zero(const common::Json& value);

// The member `key` of an object, or a shared null when the object has no such member (or is no
// object). Never inserts.
const common::Json& _member(const common::Json& object, std::string_view key);

// True when `text` is exactly four decimal digits, "-", two digits, "-", two digits; a decimal
// digit is any Unicode decimal digit.
bool _matches_day_form(std::string_view text);

// True when `text` is exactly four decimal digits, "-", two digits (Unicode decimal digits).
bool _matches_month_form(std::string_view text);

// True when y-m-d names a day of the Gregorian calendar with a year from 1 to 9999.
bool _is_calendar_day(int year, int month, int day);

// The first `count` code points of `text` (the whole text when shorter).
std::string _first_code_points(std::string_view text, std::size_t count);

}  // namespace records
