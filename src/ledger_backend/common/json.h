#pragma once
// JSON values and their exact text forms.
//
// `Json` keeps object members in insertion order. The writer here, not nlohmann's dump(), is the
// one every caller uses: it reproduces the engine's text forms (separators, float forms,
// escaping). The reader accepts the NaN/Infinity literals, keeps integers apart from floats and
// bounds its nesting depth.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ledger_backend/common/errors.h"

namespace common {

using Json = nlohmann::ordered_json;

enum class NonFinite {
  Null,     // NaN and the infinities are written as null (API responses)
  Literal,  // written as NaN, Infinity, -Infinity
  Error,    // refused with a ValueError
};

struct JsonWriteOptions {
  bool compact = false;       // "," and ":" instead of ", " and ": "
  bool ensure_ascii = false;  // non-ASCII as \uXXXX escapes (surrogate pairs above U+FFFF)
  int indent = -1;            // >= 0: one member per line, this many blanks per level; items end
                              // with "," (no trailing blank), key separator ": "
  NonFinite non_finite = NonFinite::Null;
};

// Writes `value` as JSON text. Floats take the shortest round-trip form with the forms 100.0,
// 0.5, 1e-05, 1e+16 (exponent form below 1e-4 and from 1e16 up); integers have no ".0".
std::string dump_json(const Json& value, const JsonWriteOptions& options = {});

// The float text described above, also used outside JSON (inf, -inf and nan for non-finite).
std::string format_float(double value);
// Appends format_float(value) to `out` without a temporary string.
void append_float_text(std::string& out, double value);

// Pieces of the writer for callers that write JSON text straight from their own typed data
// instead of building a Json tree first: the bytes are exactly those dump_json writes for the
// same value (a text as a JSON string; a float in its shortest form, non-finite per `non_finite`).
void append_json_string(std::string& out, std::string_view text, bool ensure_ascii = false);
void append_json_float(std::string& out, double value, NonFinite non_finite = NonFinite::Null);

// Raised by parse_json; the message names the problem and its byte offset, never quotes input.
class JsonParseError : public ValueError {
 public:
  JsonParseError(const std::string& message, std::size_t offset)
      : ValueError(message), offset_(offset) {}
  std::size_t offset() const { return offset_; }

 private:
  std::size_t offset_;
};

struct JsonReadOptions {
  int max_depth = 256;  // deeper nesting fails instead of recursing without bound
};

// Parses one JSON value surrounded by optional JSON white space. Accepts NaN, Infinity and
// -Infinity as floats. Strictly UTF-8: invalid sequences, raw control characters in strings and a
// leading byte-order mark fail. A number without fraction and exponent is an integer
// (number_integer, or number_unsigned above INT64_MAX); an integer beyond 64 bits becomes the
// nearest double (an infinity beyond the double range), never a wrapped integer. A float beyond the
// double range reads as an infinity. When an object repeats a key, the member keeps its first
// position and takes the last value. Throws JsonParseError.
Json parse_json(std::string_view text, const JsonReadOptions& options = {});

// Whether a stored value counts as "set": false for null, false, zero (integer or float), the
// empty text, an empty blob, list or object; true otherwise.
inline bool is_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::binary:
      return !value.get_binary().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
  }
  return false;
}

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace common
