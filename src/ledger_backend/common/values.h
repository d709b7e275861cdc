#pragma once
// Loosely typed values (stored fields, request bodies, outside payloads) read the engine's one way.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/json.h"

namespace common {

// What read_number accepts besides JSON numbers. Callers differ only in these choices, each named
// where it is made: read_number(v, {.finite_only = true}).
struct NumberReading {
  bool texts = true;         // a text is read as a decimal number by parse_float_text
  bool booleans = true;      // true and false read as 1.0 and 0.0
  bool finite_only = false;  // NaN and the infinities (also from texts such as nan, inf, 1e999) do not read
};

// Reads a text the way read_number reads a text value: parse_float_text, then the finite_only
// choice of `how` (its other choices do not concern texts). Never fails.
inline std::optional<double> read_number_text(std::string_view text, NumberReading how = {}) {
  std::optional<double> number = parse_float_text(text);
  if (number && how.finite_only && !std::isfinite(*number)) return std::nullopt;
  return number;
}

// The lenient number reader: an integer or float as its double value; a text or boolean as `how`
// allows; anything else (null, lists, objects, binary) gives nullopt, as does a non-finite result
// under finite_only. Never fails.
inline std::optional<double> read_number(const Json& value, NumberReading how = {}) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return static_cast<double>(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      if (how.finite_only && !std::isfinite(number)) return std::nullopt;
      return number;
    }
    case Json::value_t::boolean:
      if (!how.booleans) return std::nullopt;
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::string:
      if (!how.texts) return std::nullopt;
      return read_number_text(value.get_ref<const std::string&>(), how);
    default:
      return std::nullopt;
  }
}

// How text_form writes a boolean.
enum class BooleanText {
  Words,  // True, False: the engine's text form
  Json,   // true, false: how the records API has always stored a boolean sent for a text field
};

// The text form of a loosely typed value: a text as it is; null as the empty text; an integer as
// its decimal digits; a float as format_float writes it (12.0, 0.25, 1e-05, inf, nan); a boolean
// as `booleans` says; a list, object or blob as dump_json writes it, with NaN and the infinities
// inside written as `non_finite` says (the platform clients show them as literals). Never fails,
// except that NonFinite::Error raises ValueError for a list or object holding one.
std::string text_form(const Json& value, BooleanText booleans = BooleanText::Words,
                      NonFinite non_finite = NonFinite::Null);

// A value as a refusal message quotes what it was given: a text in single quotes ('bogus'),
// null as None, everything else as text_form writes it (5, True).
std::string quoted_form(const Json& value);

// The text form of a value with numeric zero also read as empty: null, 0, 0.0 and -0.0 give "";
// everything else (False, "", [] included) is text_form's. Where a stored zero means "not set"
// for an identity or name field.
std::string text_form_blank_zero(const Json& value);

// The text of a scalar: a text with white space at both ends removed, a number as text_form
// writes it (12, 0.5, 2.0, inf); null, booleans, lists, objects and blobs give "". For identity
// fields, which must never be made from a flag or a nested structure.
std::string scalar_text(const Json& value);

// True for null and the empty text: a member holding one counts as missing where values are
// picked from outside payloads.
inline bool is_null_or_empty_text(const Json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// The member `key` of `node`, or nullptr when `node` is no object or has no such member (a null
// member is returned: it is there). Never inserts.
const Json* member(const Json& node, std::string_view key);

// The member `key` of `node`, or a shared null value when member() finds none.
const Json& member_or_null(const Json& node, std::string_view key);

// The text form of a value that counts as set (is_truthy), else the empty text: so false, zero,
// "", [] and {} read as "" while True, 12, 0.5 and a list's JSON text read as themselves.
std::string text_if_set(const Json& value);

// text_if_set of the member `key` of `node` ("" when there is none).
std::string member_text(const Json& node, std::string_view key);

// --- whole numbers ---
// Two bounds are in use for a float read as a 64-bit integer, and they are kept apart on purpose:
// the exact one admits every float whose truncation fits, the 9.2e18 one keeps a margin below
// 2^63 that some stored-field readers have always had. Between them lie the floats
// 9.2e18 <= |x| < 2^63.

// `number` truncated toward zero when |number| < 2^63 (so -2^63 itself does not read); nullopt
// for NaN, the infinities and larger magnitudes.
std::optional<std::int64_t> truncate_to_int64(double number);

// `number` truncated toward zero when |number| < 9.2e18; nullopt for NaN, the infinities and
// larger magnitudes.
std::optional<std::int64_t> truncate_to_int64_below_9_2e18(double number);

// An integer JSON value as a signed 64-bit integer: a signed integer as it is, an unsigned one
// when it is at most INT64_MAX; nullopt for every other value (floats, texts and booleans included).
std::optional<std::int64_t> json_int64(const Json& value);

}  // namespace common
