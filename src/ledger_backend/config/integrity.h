#pragma once
// Read-only snapshots of one file (the historical workbook): existence, size, modification time
// and SHA-256. Never creates, writes, locks or moves anything; no state; any thread.

#include <optional>
#include <string>

#include "ledger_backend/common/json.h"

namespace config {

// A FileIntegritySnapshot, freshly built on every call, keys in this order:
//   no path:          {"path": "", "exists": false, "unsupported_platform": true}
//   nothing at path:  {"path": <as passed>, "exists": false}   (a dangling link counts as nothing)
//   file present:     {"path", "exists": true, "size", "mtime" ("%Y-%m-%d %H:%M:%S", local,
//                      whole seconds), "sha256" (lower-case hex)}; size and time of the link
//                      target, taken before the content is read in 1 MiB chunks.
// File-system errors (permission, a directory at the path, I/O) propagate as std::system_error.
common::Json get_file_integrity(const std::optional<std::string>& path);

}  // namespace config
