/*
 * Describes one file as JSON, from a single stat call followed by a hash of its content.
 */
#include "ledger_backend/config/integrity.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "ledger_backend/common/crypto.h"
#include "ledger_backend/common/time_text.h"

using common::Json;

namespace config {

Json get_file_integrity(const std::optional<std::string>& path) {
  if (!path) return Json{{"path", ""}, {"exists", false}, {"unsupported_platform", true}};

  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    // These three mean nothing usable is at the path, including a link loop; other failures, such
    // as denied permission, throw.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
      return Json{{"path", *path}, {"exists", false}};
    }
    throw std::system_error(errno, std::generic_category(), "stat " + *path);
  }
  // stat succeeds on a directory, so it is refused before the hashing step.
  if (S_ISDIR(st.st_mode)) {
    throw std::system_error(EISDIR, std::generic_category(), "open " + *path);
  }
  Json snapshot = Json::object();
  snapshot["path"] = *path;
  snapshot["exists"] = true;
  snapshot["size"] = static_cast<std::int64_t>(st.st_size);
  snapshot["mtime"] = common::format_local_time(st.st_mtim.tv_sec);
  snapshot["sha256"] = common::sha256_file_hex(*path);
  return snapshot;
}

}  // namespace config
