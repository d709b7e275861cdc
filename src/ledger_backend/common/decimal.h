#pragma once
// Decimal rounding and lenient number reading shared by every module.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// Rounds the exact binary value of `x` to `places` decimals, an exact tie going to the even
// digit: 2.675 -> 2.67, 0.125 -> 0.12, 12.345 -> 12.35. Non-finite values come back unchanged.
// -0.0 results keep their sign as the exact rounding gives it.
double round_to(double x, int places);

// The same rounding computed the slow, obviously exact way (print the exact value, read it back).
// round_to answers from it whenever its quick path cannot decide; kept public as the reference.
double round_to_exact(double x, int places);

// `x` with exactly `places` decimals after the same rounding ("12.35", "-0.10").
std::string format_fixed(double x, int places);

// Reads a decimal floating-point text the way the engine reads numbers typed by people:
// surrounding Unicode white space allowed; optional sign; digits with an optional point and
// fraction (5. and .5 both read); optional exponent; a single underscore may stand between two
// digits; any Unicode decimal digit counts (full-width digits included); inf, infinity and nan in
// any case with an optional sign. Overflow gives an infinity. Anything else gives nullopt
// (thousands separators, %, U+2212, hexadecimal, the full-width point).
std::optional<double> parse_float_text(std::string_view text);

// Reads a decimal integer text: surrounding Unicode white space, optional sign, Unicode decimal
// digits, and (when allowed) single underscores between digits. nullopt when it does not read or
// does not fit 64 bits.
std::optional<std::int64_t> parse_int_text(std::string_view text, bool allow_underscores = true);

}  // namespace common
