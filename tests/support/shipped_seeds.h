#pragma once
// Where the engine's shipped seed files lie in the source tree, for the tests that check them or
// start a ledger with them.

#include <filesystem>

namespace test_support {

inline std::filesystem::path shipped_seed_dir() {
  return std::filesystem::path(LEDGER_SOURCE_DIR) / "src" / "ledger_backend" / "data";
}

}  // namespace test_support
