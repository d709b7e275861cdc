#pragma once
// The engine's logger: one line per event on standard error.

#include <string_view>

namespace common {

enum class LogLevel { Warning, Error };

// A module's logger, named after the module ("ledger_backend.recipe_engine"). No handler is
// configured anywhere, so an event reaches standard error as its bare message on one line of its
// own: line breaks inside the message become blanks, and the line is written whole, never
// interleaved with another thread's. Messages carry their own tags ("[ledger-error …]") where
// users rely on them. Never throws; safe to call from any thread.
class Logger {
 public:
  constexpr explicit Logger(std::string_view module) : module_(module) {}

  std::string_view module() const { return module_; }
  void log(LogLevel level, std::string_view message) const;
  void warning(std::string_view message) const { log(LogLevel::Warning, message); }
  void error(std::string_view message) const { log(LogLevel::Error, message); }

 private:
  std::string_view module_;
};

}  // namespace common
