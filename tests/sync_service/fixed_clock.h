#pragma once
// The one fixed "now" of the sync tests whose actions stamp what they write.

namespace sync_test {

inline constexpr const char* NOW = "2024-06-01 12:00:00";

}  // namespace sync_test
