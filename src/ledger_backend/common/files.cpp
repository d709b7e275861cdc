/*
 * Opens a path, rejects directories and appends chunks of up to 64 KiB until read returns 0.
 * ReadOnlyFile owns the descriptor, so each throw after a successful open still closes it, and
 * failures go through throw_errno with the path attached.
 */
#include "ledger_backend/common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace common {

namespace {

[[noreturn]] void throw_errno(int error, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), path.string());
}

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    // Throwing here means the destructor never runs, so close never gets a negative descriptor.
    if (fd_ < 0) throw_errno(errno, path);
  }
  ~ReadOnlyFile() { ::close(fd_); }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  ReadOnlyFile file(path);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) throw_errno(errno, path);
  // Opening a directory read-only succeeds, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) throw_errno(EISDIR, path);
  std::string content;
  // The size is only a hint for the reservation; the loop below decides the real length.
  if (st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, path);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace common
