#pragma once
// Sets or unsets environment variables for one test and restores the previous values afterwards.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace config_test {

class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  EnvGuard& set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }
  EnvGuard& unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
    return *this;
  }

  // No protection mode: every variable that selects one is unset.
  EnvGuard& clear_protection() {
    return unset("VESKA_SECRETS_KEY")
        .unset("VESKA_MANAGED_SECRETS")
        .unset("VESKA_SECRETS_UNAVAILABLE")
        .unset("QUENLO_DPAPI_SECRETS");
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A valid master key: 32 bytes as 64 hexadecimal digits.
inline const std::string KEY_HEX_A =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline const std::string KEY_HEX_B =
    "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

}  // namespace config_test
