#pragma once
// The Windows user-bound protection of credentials ("dpapi:v1:" values).
//
// Windows builds protect with the operating system's data protection service; this platform has
// none, so every call refuses with common::ValueError "当前操作系统不支持 Windows DPAPI 解密",
// for protecting and unprotecting alike.

#include <string>
#include <string_view>

namespace config {

// The protected (`decrypt` false) or unprotected (`decrypt` true) bytes of `data`.
std::string _dpapi_crypt(std::string_view data, bool decrypt);

}  // namespace config
