#include "ledger_backend/common/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace common {

void Logger::log(LogLevel, std::string_view message) const {
  try {
    std::string line(message);
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    line.push_back('\n');
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere left to report to
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  } catch (...) {
    // A logger that cannot allocate its line drops it rather than fail the caller.
  }
}

}  // namespace common
