#pragma once
// Reading files whole.

#include <filesystem>
#include <string>

namespace common {

// The whole content of the file at `path` (links followed), read through a descriptor opened for
// reading only and closed on every path. Throws std::system_error with the errno of the call that
// failed and the path as its text ("<path>: <reason>"); a directory fails with EISDIR. Safe to
// call from any thread.
std::string read_file(const std::filesystem::path& path);

}  // namespace common
