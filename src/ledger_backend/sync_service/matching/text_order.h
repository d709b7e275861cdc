#pragma once
// Sorting on stored texts as SQLite's BINARY collation orders a TEXT column's values: every text
// before every blob, then the bytes compared as unsigned, a value before a longer one it starts.
// The matching folder's, shared with the reuse passes through matching.h.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sync_service {

// A value's first 24 bytes padded with zero bytes, as three big-endian numbers, its length and
// whether it is a blob: most pairs of values are ordered by their keys alone, without reading the
// bytes where they lie.
struct TextOrderKey {
  static constexpr std::size_t kHeadBytes = 24;
  std::uint64_t head[3] = {0, 0, 0};
  std::uint32_t length = 0;
  bool blob = false;
};

inline TextOrderKey text_order_key(std::string_view bytes, bool blob) {
  TextOrderKey key;
  key.length = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), 0xFFFFFFFFu));
  key.blob = blob;
  const std::size_t n = std::min(bytes.size(), TextOrderKey::kHeadBytes);
  for (std::size_t i = 0; i < n; ++i) {
    key.head[i / 8] |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * (7 - i % 8));
  }
  return key;
}

// Negative, zero or positive as the first value orders before, with or after the second.
// `whole()` compares the two values' bytes, for the pairs their keys cannot tell apart: equal
// heads where either is longer than its head.
template <typename Whole>
int compare_text_keys(const TextOrderKey& a, const TextOrderKey& b, const Whole& whole) {
  if (a.blob != b.blob) return a.blob ? 1 : -1;
  for (int i = 0; i < 3; ++i) {
    if (a.head[i] != b.head[i]) return a.head[i] < b.head[i] ? -1 : 1;
  }
  // Equal heads of at most 24 bytes each: the shorter value is the start of the other.
  if (a.length <= TextOrderKey::kHeadBytes && b.length <= TextOrderKey::kHeadBytes) {
    return a.length == b.length ? 0 : (a.length < b.length ? -1 : 1);
  }
  return whole();
}

}  // namespace sync_service
