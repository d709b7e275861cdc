#pragma once
// The contract platform's tolerant readers: they take whatever JSON a reply holds and never fail
// on an unexpected kind of value. Every walk into nested values has a fixed depth bound; a value
// beyond it counts as not there.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "ledger_backend/common/json.h"
#include "ledger_backend/common/json_find.h"

namespace cs_contract {

// A fixed list of key spellings, tried in order.
using Keys = common::JsonKeys;

// The text form of `value`, trimmed of Unicode white space: null gives "", text itself, an
// integer its digits (12345), a float its shortest form with a fraction (901.0, 0.25, 1e+16), a
// boolean True or False, a list or object its JSON text.
std::string _to_str(const common::Json& value);
// The same for a value that may be absent (nullptr gives "").
std::string _to_str(const common::Json* value);

// Searches `node` for the first of `keys` whose value is neither null nor "": all keys of an
// object are tried before its nested objects and lists (in member order), a list's first five
// elements are searched, and nothing deeper than depth 5 is looked at. Returns a pointer into
// `node`, or nullptr.
const common::Json* find_value(const common::Json& node, Keys keys, int depth = 0);
inline const common::Json* find_value(const common::Json& node, std::initializer_list<std::string_view> keys,
                                      int depth = 0) {
  return find_value(node, Keys(keys.begin(), keys.size()), depth);
}

// The entry list of a reply: a list itself (at any depth); else, for an object no deeper than 4,
// the first non-empty result under the list keys ("items", "records", "list", "content", "rows",
// "data", "result", "results"), else its first member that is a list; else an empty list. Returns
// a reference into `payload` or to a static empty list.
const common::Json& extract_list(const common::Json& payload, int depth = 0);

// The total count of a reply: under the total keys ("total", "totalCount", "totalElements",
// "count", "totalRecord", "recordCount") an integer, a float's integer part, or a text of decimal
// digits (trimmed); then the nested objects and lists (a list's first three elements), no deeper
// than depth 4. nullopt when none is found. Values beyond 64 bits saturate.
std::optional<std::int64_t> extract_total(const common::Json& payload, int depth = 0);

// The first of `keys` that `node` (an object) holds with a value that is neither null nor "";
// nullptr when none (or when `node` is no object).
const common::Json* _pick(const common::Json& node, Keys keys);
inline const common::Json* _pick(const common::Json& node, std::initializer_list<std::string_view> keys) {
  return _pick(node, Keys(keys.begin(), keys.size()));
}

// A finite number from `value`: numbers as they are, booleans as 1.0 / 0.0, text read as a
// decimal number (white space around and exponents allowed). `fallback` for absent, null, "",
// unreadable or non-finite values.
std::optional<double> _to_float(const common::Json* value, std::optional<double> fallback = std::nullopt);

// An epoch time as local time text "YYYY-MM-DD HH:MM:SS": values above 10^12 are milliseconds,
// others seconds. "" for absent, null, "", unreadable, zero or negative values and for moments
// outside the years 1 to 9999.
std::string _ts_to_str(const common::Json* value);

}  // namespace cs_contract
