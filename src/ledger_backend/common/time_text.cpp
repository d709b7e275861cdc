/*
 * Formats a time_t as local time; the shorter overloads all end in the one that takes a format.
 */
#include "ledger_backend/common/time_text.h"

#include <chrono>

namespace common {

std::string format_local_time(std::time_t t, const char* format) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  // strftime returns 0 when the result does not fit, giving an empty string.
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string format_local_time(std::time_t t) { return format_local_time(t, "%Y-%m-%d %H:%M:%S"); }

std::string now_local_text() { return format_local_time(std::time(nullptr)); }

}  // namespace common
