#include "ledger_backend/config/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "ledger_backend/common/crypto.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/files.h"
#include "ledger_backend/common/log.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/config/base_url.h"
#include "ledger_backend/config/protection.h"
#include "ledger_backend/config/sealing.h"
#include "ledger_backend/config/truthiness.h"

namespace fs = std::filesystem;
using common::Json;

namespace config {

namespace {

constexpr common::Logger logger{"ledger_backend.config"};

// Held from creating a save's temporary file until the target has its final mode, so two saves in
// this process never interleave, and by update_secrets from its read to its save (which, like a
// load that reseals the file, takes it again on the same thread).
std::recursive_mutex g_save_mutex;

[[noreturn]] void throw_errno(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now, reporting the error a deferred write may surface only here.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Removes a temporary file unless it was renamed into place.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void release() { path_.clear(); }

 private:
  std::string path_;
};

std::string new_device_id() {
  std::string bytes = common::secure_random_bytes(16);
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
  return common::to_hex(bytes);
}

// Whether something exists at `path`, links followed; errors other than absence propagate.
bool path_exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
  throw_errno("stat", path);
}

void write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write", path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Protection {
  std::string mode;
  std::optional<std::string> key;
};

Protection current_protection() {
  Protection p;
  p.mode = _active_secret_protection_mode();
  if (p.mode == "key") p.key = _parse_master_key();
  return p;
}

std::string temp_path_of(const std::string& path) { return path + std::string(SECRETS_TEMP_SUFFIX); }

// Opens the file's one temporary copy for a save and empties it: the caller holds g_save_mutex,
// so no other save of this process writes it meanwhile. A link planted there is not followed, and
// anything but a regular file of one name (a FIFO would block the save, a hard link would empty
// the file it shares) is refused before anything is truncated; a copy left with a wider mode is
// narrowed to 0600 before a byte is written.
int open_temp_file(const std::string& temp) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno("open", temp);
  UniqueFd owner(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno("stat", temp);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    errno = EINVAL;
    throw_errno("open", temp);
  }
  if (::ftruncate(fd, 0) != 0) throw_errno("truncate", temp);
  if (::fchmod(fd, 0600) != 0) throw_errno("chmod", temp);
  // Writes block again as usual; O_NONBLOCK only kept the open from waiting on a FIFO.
  if (::fcntl(fd, F_SETFL, 0) != 0) throw_errno("fcntl", temp);
  return owner.release();
}

// "<stem>.<16 hex digits>.tmp": the temporary name every save used before the fixed one.
bool is_random_temp_name(const std::string& name, const std::string& stem) {
  const std::string_view suffix = ".tmp";
  if (name.size() != stem.size() + 1 + 16 + suffix.size() || !name.starts_with(stem + ".") ||
      !name.ends_with(suffix)) {
    return false;
  }
  for (std::size_t i = stem.size() + 1; i < stem.size() + 17; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Json _default_secrets() {
  Json doc = Json::object();
  doc["cs_contract"] = Json{
      {"base_url", std::string(CS_CONTRACT_BASE_URL)},
      {"username", ""},
      {"password", ""},
      {"token", ""},
      {"refresh_token", ""},
      {"user_info", nullptr},
      {"updated_at", nullptr},
  };
  doc["eco"] = Json{
      {"partner_id", ""},
      {"rsa_private_key", ""},
      {"rsa_public_key", ""},
      {"openapi_base_url", std::string(ECO_OPENAPI_BASE_URL)},
      {"token", ""},
      {"refresh_token", ""},
      {"device_id", new_device_id()},
      {"eco_uid", ""},
      {"nickname", ""},
      {"updated_at", nullptr},
  };
  return doc;
}

Json load_secrets(const std::string& path_text) {
  const std::string path = _path_from_text(path_text);
  Protection protection = current_protection();
  Json doc = _default_secrets();
  if (!path_exists(path)) return doc;

  Json stored = common::parse_json(common::read_file(path));
  if (!stored.is_object()) throw std::runtime_error("secrets.json 的顶层不是 JSON 对象");

  for (const auto& sensitive : SENSITIVE_SECRET_FIELDS) {
    const std::string section(sensitive.section);
    auto it = stored.find(section);
    if (it == stored.end() || !it->is_object()) continue;
    Json& target = doc[section];
    for (auto& [key, value] : it->items()) target[key] = value;
  }

  bool migrate = false;
  for (const auto& sensitive : SENSITIVE_SECRET_FIELDS) {
    Json& section = doc[std::string(sensitive.section)];
    for (std::string_view field_name : sensitive.fields) {
      Json& field = section[std::string(field_name)];
      auto [plain, needs_sealing] = _unseal_secret_value(field, protection.key);
      field = std::move(plain);
      if (needs_sealing && protection.mode != "none") migrate = true;
    }
  }

  // A token field holding a JSON object is the web API's raw answer stored by mistake, never a
  // usable token.
  Json& eco = doc["eco"];
  Json& token = eco["token"];
  bool object_text = (token.is_string() && common::lstrip(token.get_ref<const std::string&>()).starts_with("{")) ||
                     (token.is_object() && !token.empty());
  if (object_text) token = "";
  if (!eco.contains("device_id") || !_is_truthy(eco["device_id"])) eco["device_id"] = new_device_id();

  if (migrate) save_secrets(doc, path);
  return doc;
}

const Json& save_secrets(const Json& secrets, const std::string& path_text) {
  if (!secrets.is_object()) throw std::invalid_argument("credentials document must be a JSON object");
  const std::string path = _path_from_text(path_text);
  Protection protection = current_protection();

  Json copy = secrets;
  if (protection.mode != "none") {
    for (const auto& sensitive : SENSITIVE_SECRET_FIELDS) {
      auto section = copy.find(std::string(sensitive.section));
      if (section == copy.end() || !section->is_object()) continue;
      for (std::string_view field_name : sensitive.fields) {
        auto field = section->find(std::string(field_name));
        if (field == section->end()) continue;
        *field = _seal_secret_value(*field, protection.mode, protection.key);
      }
    }
  }
  common::JsonWriteOptions options;
  options.indent = 2;
  options.non_finite = common::NonFinite::Literal;
  const std::string text = common::dump_json(copy, options);

  fs::path target(path);
  fs::path parent = target.parent_path();
  fs::create_directories(parent.empty() ? fs::path(".") : parent);

  std::lock_guard lock(g_save_mutex);
  const std::string temp_path = temp_path_of(path);
  UniqueFd fd(open_temp_file(temp_path));
  TempFileGuard guard(temp_path);
  write_all(fd.get(), text, temp_path);
  if (::fsync(fd.get()) != 0) throw_errno("fsync", temp_path);
  if (fd.close() != 0) throw_errno("close", temp_path);
  if (::rename(temp_path.c_str(), path.c_str()) != 0) throw_errno("rename", temp_path);
  guard.release();
  _chmod_quietly(path, 0600);
  return secrets;
}

Json update_secrets(const std::string& path, const std::function<void(Json&)>& change) {
  std::lock_guard lock(g_save_mutex);
  Json doc = load_secrets(path);
  change(doc);
  save_secrets(doc, path);
  return doc;
}

Json& secret_section(Json& doc, const std::string& section) {
  Json& target = doc[section];
  if (!target.is_object()) target = Json::object();
  return target;
}

Json& set_secret_fields(Json& doc, const std::string& section, const SecretFields& fields) {
  Json& target = secret_section(doc, section);
  for (const auto& [key, value] : fields) target[key] = value;
  return target;
}

Json save_secret_fields(const std::string& path, const std::string& section, const SecretFields& fields) {
  return update_secrets(path, [&](Json& doc) { set_secret_fields(doc, section, fields); });
}

void remove_stale_secret_copies(const std::string& path_text) {
  const fs::path target(_path_from_text(path_text));
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string fixed = target.filename().string() + std::string(SECRETS_TEMP_SUFFIX);
  const std::string stem = target.filename().stem().string();
  std::lock_guard lock(g_save_mutex);
  std::error_code error;
  fs::directory_iterator entries(dir, error);
  if (error) return;
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    if (name != fixed && !is_random_temp_name(name, stem)) continue;
    std::error_code removal;
    fs::remove(entries->path(), removal);
    if (removal) logger.warning("无法删除残留的凭据临时文件 " + entries->path().string() + ": " + removal.message());
  }
}

}  // namespace config
