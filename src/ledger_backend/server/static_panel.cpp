// The web panel: static files under the server's web directory, outside the API's guards.
//
// A request path is first resolved by the panel's rules (links replaced by their targets, ".."
// stepping out of what was resolved so far) to decide whether it stays inside the web directory.
// The file is then opened by its resolved path beneath a descriptor of that directory with no
// link followed at all, so a link swapped in after the check, or a resolution the check got wrong,
// can only make the open fail, never lead outside.
#include "ledger_backend/server/static_panel.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ledger_backend/common/ascii.h"
#include "ledger_backend/server/http_connection.h"
#include "ledger_backend/server/http_server.h"
#include "ledger_backend/server/request_handler.h"
#include "ledger_backend/server/url_text.h"

namespace server {
namespace {

constexpr int MAX_LINK_HOPS = 40;
constexpr std::size_t SEND_CHUNK = 64 * 1024;
// openat2 reports EAGAIN when a rename raced the lookup; it is worth a few more tries.
constexpr int OPENAT2_RETRIES = 8;

std::atomic<bool> g_openat2_missing{false};

std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string join_components(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (const auto& part : parts) out.append("/").append(part);
  return out;
}

std::optional<std::string> read_link(const std::string& path, std::size_t size_hint) {
  std::string target(std::max<std::size_t>(size_hint, 64) + 1, '\0');
  while (true) {
    ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    if (target.size() > PATH_MAX) return std::nullopt;
    target.resize(target.size() * 2);
  }
}

// The absolute path of the directory behind `fd`, as components.
std::optional<std::vector<std::string>> directory_path(int fd, const std::string& fallback) {
  if (auto path = read_link("/proc/self/fd/" + std::to_string(fd), PATH_MAX); path && path->starts_with("/")) {
    return split_components(*path);
  }
  std::array<char, PATH_MAX> buffer{};
  if (::realpath(fallback.c_str(), buffer.data()) == nullptr) return std::nullopt;
  return split_components(buffer.data());
}

// Resolves `relative` below the absolute path `root` component by component: a symbolic link is
// replaced by its target (again resolved), "." is dropped, ".." steps to the parent of what is
// resolved so far, and names that do not exist are kept as written. Returns the result's
// components below `root`, or nullopt when it does not lie at or below `root`, or when it needs
// more than MAX_LINK_HOPS links (no verdict is given on a path that was not resolved to its end).
std::optional<std::vector<std::string>> resolve_below(const std::vector<std::string>& root,
                                                      std::string_view relative) {
  std::vector<std::string> resolved = root;
  std::vector<std::string> first = split_components(relative);
  std::deque<std::string> work(first.begin(), first.end());
  int hops = 0;
  while (!work.empty()) {
    std::string part = std::move(work.front());
    work.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }
    resolved.push_back(std::move(part));
    const std::string current = join_components(resolved);
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) continue;
    if (++hops > MAX_LINK_HOPS) return std::nullopt;
    std::optional<std::string> target = read_link(current, static_cast<std::size_t>(info.st_size));
    // An unreadable link stays as written; the open below follows no link, so it cannot pass.
    if (!target) continue;
    resolved.pop_back();
    if (target->starts_with("/")) resolved.clear();
    std::vector<std::string> parts = split_components(*target);
    work.insert(work.begin(), parts.begin(), parts.end());
  }
  if (resolved.size() < root.size() || !std::equal(root.begin(), root.end(), resolved.begin())) {
    return std::nullopt;
  }
  return std::vector<std::string>(resolved.begin() + static_cast<std::ptrdiff_t>(root.size()), resolved.end());
}

std::string guess_mime_type(const std::string& name) {
  static const std::array<std::pair<std::string_view, std::string_view>, 27> table = {{
      {".html", "text/html"},          {".htm", "text/html"},
      {".css", "text/css"},            {".js", "text/javascript"},
      {".mjs", "text/javascript"},     {".json", "application/json"},
      {".map", "application/json"},    {".svg", "image/svg+xml"},
      {".png", "image/png"},           {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},         {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"}, {".webp", "image/webp"},
      {".avif", "image/avif"},         {".txt", "text/plain"},
      {".csv", "text/csv"},            {".xml", "text/xml"},
      {".md", "text/markdown"},        {".woff", "font/woff"},
      {".woff2", "font/woff2"},        {".ttf", "font/ttf"},
      {".otf", "font/otf"},            {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},     {".webmanifest", "application/manifest+json"},
      {".mp4", "video/mp4"},
  }};
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  std::string extension = common::ascii_lower(std::string_view(name).substr(dot));
  for (const auto& [ext, type] : table) {
    if (ext == extension) return std::string(type);
  }
  return "application/octet-stream";
}

std::string with_charset(std::string type) {
  if (type.starts_with("text/") || type == "application/javascript" || type == "application/json") {
    type += "; charset=utf-8";
  }
  return type;
}

// Opens the resolved target for reading and tells what it is.
UniqueFd open_target(int root_fd, const std::vector<std::string>& components, const std::string& relative,
                     struct stat& info) {
  // O_NONBLOCK: a FIFO in the panel must not hold the worker; a regular file ignores it.
  UniqueFd file(open_beneath(root_fd, components, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!file) {
    switch (errno) {
      case ENOENT:
      case ENOTDIR:
        throw ApiError(404, "静态资源不存在: " + relative);
      case ELOOP:
      case EXDEV:
        // A link where the resolution found none: the path changed under the request.
        throw ApiError(403, "非法静态资源路径");
      default:
        throw std::system_error(errno, std::generic_category(), "无法读取静态资源 " + relative);
    }
  }
  if (::fstat(file.get(), &info) != 0) {
    throw std::system_error(errno, std::generic_category(), "无法读取静态资源 " + relative);
  }
  return file;
}

}  // namespace

int open_beneath(int root_fd, const std::vector<std::string>& components, int flags, bool walk_only) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (!walk_only && !g_openat2_missing.load(std::memory_order_relaxed)) {
    std::string path;
    for (const auto& part : components) path.append(path.empty() ? "" : "/").append(part);
    if (path.empty()) path = ".";
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < OPENAT2_RETRIES; ++attempt) {
      long fd = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof(how));
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno != ENOSYS) return -1;
      g_openat2_missing.store(true, std::memory_order_relaxed);
      break;
    }
    if (!g_openat2_missing.load(std::memory_order_relaxed)) return -1;
  }
  // One step per name from a descriptor already held, refusing a link at every step. A directory
  // moved out of the root while it is walked through is the one case this cannot see.
  UniqueFd dir(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return -1;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    UniqueFd next(::openat(dir.get(), components[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -1;
    dir = std::move(next);
  }
  return ::openat(dir.get(), components.empty() ? "." : components.back().c_str(), flags);
}

void LedgerRequestHandler::_serve_static(const std::string& path) {
  const std::string& web_root = server_.web_dir;
  UniqueFd root(::open(web_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) throw ApiError(404, "前端静态目录尚未合并");

  std::string relative = percent_decode(path, false);
  std::size_t first = relative.find_first_not_of('/');
  relative = first == std::string::npos ? std::string() : relative.substr(first);
  if (relative.empty() || relative == ".") relative = "index.html";
  // A NUL cannot name a file; it would cut the name short at the system call.
  if (relative.find('\0') != std::string::npos) throw ApiError(404, "静态资源不存在: " + relative);

  std::optional<std::vector<std::string>> root_path = directory_path(root.get(), web_root);
  if (!root_path) throw ApiError(404, "前端静态目录尚未合并");
  std::optional<std::vector<std::string>> target = resolve_below(*root_path, relative);
  if (!target) throw ApiError(403, "非法静态资源路径");

  struct stat info {};
  UniqueFd file = open_target(root.get(), *target, relative, info);
  if (S_ISDIR(info.st_mode)) {
    // The directory's index page is resolved and contained like any other target, so a link
    // named index.html cannot lead outside the root.
    std::string index;
    for (const auto& part : *target) index.append(part).append("/");
    target = resolve_below(*root_path, index + "index.html");
    if (!target) throw ApiError(403, "非法静态资源路径");
    file = open_target(root.get(), *target, relative, info);
  }
  if (!S_ISREG(info.st_mode) || target->empty()) throw ApiError(404, "静态资源不存在: " + relative);

  // The file is sent as it is on disk, a piece at a time, under the length it had when opened.
  const auto size = static_cast<std::uint64_t>(info.st_size);
  _write_response(200,
                  {{"Content-Type", with_charset(guess_mime_type(target->back()))},
                   {"Content-Length", std::to_string(size)}},
                  {});
  std::string chunk(SEND_CHUNK, '\0');
  std::uint64_t sent = 0;
  while (sent < size) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(SEND_CHUNK, size - sent));
    ssize_t n = ::pread(file.get(), chunk.data(), want, static_cast<off_t>(sent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The file shrank or failed after the head went out: the connection is cut short.
      throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "静态资源读取中断 " + relative);
    }
    connection_.write_all(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    sent += static_cast<std::uint64_t>(n);
  }
}

}  // namespace server
