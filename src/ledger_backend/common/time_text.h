#pragma once
// Local time as the engine writes it everywhere: "%Y-%m-%d %H:%M:%S".

#include <ctime>
#include <string>

namespace common {

// The current local time as "YYYY-MM-DD HH:MM:SS".
std::string now_local_text();

// `t` in local time as "YYYY-MM-DD HH:MM:SS".
std::string format_local_time(std::time_t t);

// `t` in local time with a strftime format.
std::string format_local_time(std::time_t t, const char* format);

}  // namespace common
