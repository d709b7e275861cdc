/*
 * Decides from environment variables how sensitive credential fields are protected, and decodes
 * the hexadecimal master key. The mode choice tests managed mode first, then a non-blank key, then
 * the Windows option. Managed mode goes through the strict key getter, which turns a missing key
 * into an error, while the plain parser reports it as nullopt.
 */
#include "ledger_backend/config/protection.h"

#include <cstdlib>

#include "ledger_backend/common/ascii.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/config/paths.h"

namespace config {

namespace {

// The variable's value with surrounding white space removed; unset reads as the empty text.
std::string stripped_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : common::strip(v);
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

bool _is_managed_secrets_mode() { return stripped_env(MANAGED_SECRETS_ENV) == "1"; }

std::optional<std::string> _parse_master_key() {
  std::string raw = stripped_env(SECRETS_KEY_ENV);
  if (raw.empty()) return std::nullopt;
  std::string key;
  std::size_t i = 0;
  while (i < raw.size()) {
    if (is_ascii_space(raw[i])) {
      ++i;
      continue;
    }
    int hi = common::hex_digit_value(raw[i]);
    // A lone last digit gets -1 here and is refused, and white space may not split a pair: "0a 1f"
    // gives bytes 10 and 31, while "0 a1" throws.
    int lo = i + 1 < raw.size() ? common::hex_digit_value(raw[i + 1]) : -1;
    if (hi < 0 || lo < 0) throw common::ValueError("VESKA_SECRETS_KEY 格式无效");
    key.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (key.size() != 32) throw common::ValueError("VESKA_SECRETS_KEY 长度必须为 32 字节");
  return key;
}

std::string _require_managed_master_key() {
  std::string unavailable = stripped_env(SECRETS_UNAVAILABLE_ENV);
  if (!unavailable.empty()) throw common::ValueError(unavailable);
  auto key = _parse_master_key();
  if (!key) {
    throw common::ValueError(
        "受管模式下系统安全加密主密钥不可用，已拒绝读写或迁移凭据并原样保留磁盘 secrets.json；"
        "请检查系统安全加密状态后重启");
  }
  return *key;
}

std::string _active_secret_protection_mode() {
  // Called only for its exceptions, so managed mode never falls through to "none".
  if (_is_managed_secrets_mode()) {
    (void)_require_managed_master_key();
    return "key";
  }
  if (!stripped_env(SECRETS_KEY_ENV).empty()) return "key";
  if (_IS_WINDOWS && stripped_env(DPAPI_SECRETS_ENV) == "1") return "dpapi";
  return "none";
}

}  // namespace config
