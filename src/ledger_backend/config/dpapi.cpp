/*
 * Turns every protect or unprotect request into a ValueError.
 */
#include "ledger_backend/config/dpapi.h"

#include "ledger_backend/common/errors.h"
#include "ledger_backend/config/paths.h"

namespace config {

std::string _dpapi_crypt(std::string_view data, bool decrypt) {
  // A build with _IS_WINDOWS true fails to compile here.
  static_assert(!_IS_WINDOWS, "the Windows data protection calls are not part of this build");
  (void)data;
  (void)decrypt;
  throw common::ValueError("当前操作系统不支持 Windows DPAPI 解密");
}

}  // namespace config
