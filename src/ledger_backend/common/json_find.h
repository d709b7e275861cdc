#pragma once
// Finding a field in JSON that an outside service sent: the same field comes under one of several
// spellings, at the top or nested somewhere, and the text may start with a byte-order mark. Each
// platform client states its own rule (which values count as found, how deep and how wide a search
// goes) as arguments to these functions. They are pure, safe on any thread and never throw; a
// wrong kind of node gives nothing.

#include <cstddef>
#include <span>
#include <string_view>

#include "ledger_backend/common/json.h"
#include "ledger_backend/common/values.h"

namespace common {

// An ordered list of member names, tried in turn.
using JsonKeys = std::span<const std::string_view>;

// Whether a member's value counts as found.
using JsonValueTest = bool (*)(const Json& value);

// Found by default: any value but null and the empty text (0, false, blanks, [] and {} count).
inline bool is_present(const Json& value) { return !is_null_or_empty_text(value); }

// The value of the first of `keys`, in their order, that the object `node` holds with a value
// that `accept` takes (without `accept`: a present value); nullptr when there is none or `node` is
// no object. Keys are compared exactly. The pointer refers into `node`.
const Json* pick_value(const Json& node, JsonKeys keys);
const Json* pick_value(const Json& node, JsonKeys keys, JsonValueTest accept);

// How far find_value looks.
struct JsonSearchBounds {
  int max_depth = 0;           // containers below `node` that are still searched; below 0: none
  std::size_t list_width = 0;  // leading items of a list that are searched
};

// Depth-first search for a value under any of `keys`: an object's own keys first (pick_value),
// then its members that are objects or lists, in member order; of a list only its first
// `list_width` items. nullptr when nothing within `bounds` is found; the pointer refers into
// `node`.
const Json* find_value(const Json& node, JsonKeys keys, JsonSearchBounds bounds);
const Json* find_value(const Json& node, JsonKeys keys, JsonSearchBounds bounds, JsonValueTest accept);

// `text` without a leading UTF-8 byte-order mark: an encoding marker, not part of the document.
inline std::string_view without_byte_order_mark(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
}

}  // namespace common
