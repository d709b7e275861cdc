#pragma once
// Which file a path names now: tells a ledger file replaced or removed under its path from the one
// a connection has open.

#include <sys/stat.h>

#include <string>

namespace db {

struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
};

inline FileStamp file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_mode};
}

// Whether both stamps name one existing file, whatever its mode.
inline bool same_file(const FileStamp& a, const FileStamp& b) {
  return a.exists && b.exists && a.device == b.device && a.inode == b.inode;
}

}  // namespace db
