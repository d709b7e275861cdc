#pragma once
// What the server and sync-run tests share: the contract-platform account the fakes know, and
// reading a file that may not exist yet (empty then).

#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

inline constexpr const char* CS_USER = "trader.li";
inline constexpr const char* CS_PASSWORD = "pw-Ji8&x2Lq-0917";

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace test_support
