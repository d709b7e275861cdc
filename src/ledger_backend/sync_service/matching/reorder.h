#pragma once
// Putting a large vector in a new order in place. The matching folder's, shared with the reuse
// passes through matching.h.

#include <cstddef>
#include <utility>
#include <vector>

namespace sync_service {

// Puts `items` in a new order without a second copy of them: position p takes the item that
// stood at from(p), one cycle of the permutation after another. `from` is a permutation of the
// positions.
template <typename T, typename From>
void reorder_in_place(std::vector<T>& items, const From& from) {
  std::vector<bool> placed(items.size(), false);
  for (std::size_t start = 0; start < items.size(); ++start) {
    if (placed[start]) continue;
    T first = std::move(items[start]);
    std::size_t p = start;
    for (;;) {
      placed[p] = true;
      const std::size_t source = from(p);
      if (source == start) {
        items[p] = std::move(first);
        break;
      }
      items[p] = std::move(items[source]);
      p = source;
    }
  }
}

}  // namespace sync_service
