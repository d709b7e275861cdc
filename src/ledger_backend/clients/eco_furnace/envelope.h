#pragma once
// Tolerant readers of ECO answers: envelopes, page rows, pickers and converters.
//
// The ECO platform spells one field several ways (ResultCode, resultCode, Code, code), puts its
// payload under StatusData, at the top level or under data, and sends numbers, flags and ids as
// numbers or as texts. Everything in the ECO response model looks at answers through these
// functions. They are pure (no I/O, no state, no logging), safe on any thread, and never throw on
// an unexpected kind of value: a wrong kind gives the neutral result stated per function.
//
// Present, for the pickers and find_value: a value that is neither missing, null nor the empty
// text (0, false, "0", blanks, [] and {} are present). Truthiness, where a function says so, is
// common::is_truthy. Stripping removes Unicode white space at both ends.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_backend/clients/eco_furnace/eco_values.h"
#include "ledger_backend/common/json.h"

namespace eco_furnace {

using common::Json;

// Page containers, in the order _extract_list tries them.
inline constexpr std::array<std::string_view, 8> _PAGE_CONTAINER_KEYS = {
    "PageResult", "pageResult", "Items", "items", "List", "list", "Records", "records"};

// The business result of an answer: a non-object payload itself; else StatusData.ResultData when
// StatusData is an object that has that key (whatever it holds, null and false included); else the
// top-level ResultData when the key is there; else the top-level data when it is an object or a
// list; else the payload. The reference points into `payload`.
const Json& extract_result_data(const Json& payload);

// The envelope's result code, stripped: the first of ResultCode, resultCode, Code, code inside a
// StatusData object, then of ResultCode, resultCode, Code, code, StatusCode, statusCode at the top
// level, that is there and not null (an empty text stops the search). Empty when none or when the
// payload is no object.
std::string _result_code(const Json& payload);

// The envelope's message, stripped: the first truthy member of ResultMsg, resultMsg, Msg, msg,
// Message, message inside a StatusData object, then of ResultMsg, resultMsg, StatusMsg, statusMsg,
// Msg, msg, Message, message at the top level. Empty when none or when the payload is no object.
std::string _result_msg(const Json& payload);

// The body of an answer decoded as JSON, whatever its kind (a JSON null body gives null). A body
// that does not decode gives {"raw_text": body} (unchanged; invalid UTF-8 bytes become U+FFFD so
// that the text can be written again), and an empty body gives null. Never throws.
Json _safe_json(std::string_view body);

// Depth-first search for the first present value under any of `keys`: an object's own keys (in
// the order of `keys`) before its nested objects and lists (in member order); of a list only the
// first five items. Nodes at depths 0 to 5 are searched. nullptr when nothing is found; the
// pointer refers into `node`.
const Json* find_value(const Json& node, KeyList keys, int depth = 0);

// The row objects of a page answer: a list's object items; for an object, the first page
// container holding a list answers at once (even with no objects), and one holding an object is
// searched the same way and answers only when it yields rows. Other items and kinds give nothing.
// Nesting deeper than _ECO_WALK_DEPTH_LIMIT gives no rows. Pointers refer into `node`.
std::vector<const Json*> _extract_list(const Json& node);

// The first of `keys` whose value in the object `node` is present, else nullptr (or
// `default_value`). The value is returned unconverted.
const Json* _pick(const Json& node, KeyList keys);
Json _pick(const Json& node, KeyList keys, const Json& default_value);

// The value itself when it is an object, else a shared empty object.
const Json& _as_dict(const Json& value);

// Text of a value: a text stripped; integers and floats in their text form; booleans "True" or
// "False"; the empty text for null, lists, objects and nullptr.
std::string _to_str(const Json& value);
std::string _to_str(const Json* value);

// Like _to_str, but booleans also give the empty text, so an identity field can never be made
// from a flag or a nested structure.
std::string _to_scalar_str(const Json& value);

// A QR scan state that is safe to pass on: an integer as it is, an integral float as that integer
// (the empty text beyond the 64-bit range), a text stripped, anything else (null, booleans,
// fractional or non-finite floats, lists, objects) the empty text.
Json _to_qr_state(const Json& value);

// A finite number read from a value: integers and floats as they are, a text read in decimal
// notation (surrounding white space, sign and exponent allowed); nullopt, or `default_value`, for
// null, booleans, the empty or unreadable text, non-finite values, lists and objects.
std::optional<double> _to_float(const Json& value);
std::optional<double> _to_float(const Json* value);
double _to_float(const Json& value, double default_value);
double _to_float(const Json* value, double default_value);

// A flag read leniently: booleans as they are, numbers when not 0, a text when, stripped and
// lower-cased, it is one of "1", "true", "yes", "y", "是", "免"; anything else false.
bool _to_bool(const Json& value);
bool _to_bool(const Json* value);

}  // namespace eco_furnace
