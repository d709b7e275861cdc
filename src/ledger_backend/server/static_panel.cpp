// The web panel: static files under the server's web directory, outside the API's guards.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ledger_backend/server/http_server.h"
#include "ledger_backend/server/request_handler.h"
#include "ledger_backend/server/url_text.h"

namespace server {
namespace {

constexpr int MAX_LINK_HOPS = 40;

std::vector<std::string> split_components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty()) parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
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

std::string current_directory() {
  std::array<char, 4096> buffer{};
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "getcwd");
  }
  return buffer.data();
}

// Resolves `path` component by component: a symbolic link is replaced by its (resolved) target,
// "." is dropped, ".." steps to the parent of what is resolved so far, and components that do not
// exist are kept as written. A link cycle leaves the link unresolved.
void resolve_into(std::vector<std::string>& resolved, const std::string& path, int& hops) {
  if (!path.empty() && path.front() == '/') resolved.clear();
  for (const std::string& part : split_components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }
    resolved.push_back(part);
    std::string current = join_components(resolved);
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) continue;
    if (++hops > MAX_LINK_HOPS) continue;
    std::array<char, 4096> target{};
    ssize_t length = ::readlink(current.c_str(), target.data(), target.size() - 1);
    if (length < 0) continue;
    resolved.pop_back();
    resolve_into(resolved, std::string(target.data(), static_cast<std::size_t>(length)), hops);
  }
}

std::vector<std::string> resolve(const std::string& path) {
  std::vector<std::string> resolved;
  int hops = 0;
  if (path.empty() || path.front() != '/') resolve_into(resolved, current_directory(), hops);
  resolve_into(resolved, path, hops);
  return resolved;
}

bool is_within(const std::vector<std::string>& root, const std::vector<std::string>& target) {
  if (target.size() < root.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (root[i] != target[i]) return false;
  }
  return true;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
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
  std::string extension = ascii_lower(name.substr(dot));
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

std::string read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "无法读取静态资源 " + path);
  }
  std::string contents;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      throw std::system_error(saved, std::generic_category(), "无法读取静态资源 " + path);
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return contents;
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

void LedgerRequestHandler::_serve_static(const std::string& path) {
  const std::string& web_root = server_.web_dir;
  if (!is_directory(web_root)) throw ApiError(404, "前端静态目录尚未合并");

  std::string relative = percent_decode(path, false);
  std::size_t first = relative.find_first_not_of('/');
  relative = first == std::string::npos ? std::string() : relative.substr(first);
  if (relative.empty() || relative == ".") relative = "index.html";
  // A NUL cannot name a file; it would cut the name short at the system call.
  if (relative.find('\0') != std::string::npos) throw ApiError(404, "静态资源不存在: " + relative);

  const std::vector<std::string> root = resolve(web_root);
  std::vector<std::string> target = resolve(join_components(root) + "/" + relative);
  if (!is_within(root, target)) throw ApiError(403, "非法静态资源路径");

  std::string target_path = join_components(target);
  if (is_directory(target_path)) {
    // The directory's index page is resolved and contained like any other target, so a link
    // named index.html cannot lead outside the root.
    target = resolve(target_path + "/index.html");
    if (!is_within(root, target)) throw ApiError(403, "非法静态资源路径");
    target_path = join_components(target);
  }
  if (!is_regular_file(target_path)) throw ApiError(404, "静态资源不存在: " + relative);

  std::string contents = read_whole_file(target_path);
  _send_bytes(contents, with_charset(guess_mime_type(target.empty() ? "" : target.back())));
}

}  // namespace server
