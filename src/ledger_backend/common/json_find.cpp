/*
 * Searches a Json tree for the first acceptable value under a list of keys, returning pointers
 * into the caller's tree without copying. The public overloads differ only in the test they pass:
 * find_with walks the containers and asks pick_with at each object, so an object's own keys win
 * over anything nested in it.
 */
#include "ledger_backend/common/json_find.h"

#include <algorithm>

namespace common {

namespace {

// One body for both forms of each search; the plain form is row normalization's hot path, so its
// test is inlined rather than called through a pointer.
template <typename Accept>
const Json* pick_with(const Json& node, JsonKeys keys, Accept accept) {
  // Key order decides, not member order; a key whose value is refused falls through to the next
  // spelling.
  for (std::string_view key : keys) {
    const Json* value = member(node, key);
    if (value != nullptr && accept(*value)) return value;
  }
  return nullptr;
}

template <typename Accept>
const Json* find_with(const Json& node, JsonKeys keys, JsonSearchBounds bounds, Accept accept) {
  // With max_depth 0 only the node itself is searched: its children get -1 and stop here.
  if (bounds.max_depth < 0) return nullptr;
  const JsonSearchBounds below{bounds.max_depth - 1, bounds.list_width};
  if (node.is_object()) {
    if (const Json* value = pick_with(node, keys, accept)) return value;
    for (const auto& entry : node.get_ref<const Json::object_t&>()) {
      // Scalars hold no keys, so they are skipped before recursing.
      if (!entry.second.is_object() && !entry.second.is_array()) continue;
      if (const Json* found = find_with(entry.second, keys, below, accept)) return found;
    }
  } else if (node.is_array()) {
    // List items past this width are never visited, even when nothing was found before them.
    const std::size_t width = std::min(node.size(), bounds.list_width);
    for (std::size_t i = 0; i < width; ++i) {
      if (const Json* found = find_with(node[i], keys, below, accept)) return found;
    }
  }
  return nullptr;
}

constexpr auto PRESENT = [](const Json& value) { return is_present(value); };

}  // namespace

const Json* pick_value(const Json& node, JsonKeys keys) { return pick_with(node, keys, PRESENT); }

const Json* pick_value(const Json& node, JsonKeys keys, JsonValueTest accept) {
  return pick_with(node, keys, accept);
}

const Json* find_value(const Json& node, JsonKeys keys, JsonSearchBounds bounds) {
  return find_with(node, keys, bounds, PRESENT);
}

const Json* find_value(const Json& node, JsonKeys keys, JsonSearchBounds bounds, JsonValueTest accept) {
  return find_with(node, keys, bounds, accept);
}

}  // namespace common
