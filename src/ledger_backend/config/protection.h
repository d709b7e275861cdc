#pragma once
// Which protection applies to the sensitive fields of secrets.json, and the master key.
//
// Everything here reads the process environment afresh on every call (nothing is cached), so a
// change of the variables takes effect at the next load or save of the credentials file. Any
// thread may call these functions.

#include <optional>
#include <string>
#include <string_view>

namespace config {

// Names of the variables the host application sets to steer credential protection.
inline constexpr std::string_view SECRETS_KEY_ENV = "VESKA_SECRETS_KEY";
inline constexpr std::string_view DPAPI_SECRETS_ENV = "QUENLO_DPAPI_SECRETS";
inline constexpr std::string_view MANAGED_SECRETS_ENV = "VESKA_MANAGED_SECRETS";
inline constexpr std::string_view SECRETS_UNAVAILABLE_ENV = "VESKA_SECRETS_UNAVAILABLE";

// "key" (sealed with the master key), "dpapi" (Windows user-bound sealing; never chosen on this
// platform) or "none" (plain text). In managed mode it first requires the master key and throws
// its ValueErrors; the key's form is checked here only in managed mode.
std::string _active_secret_protection_mode();

// True when VESKA_MANAGED_SECRETS, stripped, is exactly "1".
bool _is_managed_secrets_mode();

// The 32-byte master key that managed mode requires. Throws common::ValueError carrying the text
// of VESKA_SECRETS_UNAVAILABLE when that is non-blank, the key errors of _parse_master_key, or the
// managed refusal when no key is given.
std::string _require_managed_master_key();

// The 32 bytes encoded in VESKA_SECRETS_KEY (hexadecimal, white space allowed between byte pairs),
// or nullopt when it is unset or blank. Throws common::ValueError "VESKA_SECRETS_KEY 格式无效" or
// "VESKA_SECRETS_KEY 长度必须为 32 字节".
std::optional<std::string> _parse_master_key();

}  // namespace config
