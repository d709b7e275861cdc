/*
 * Works out where the engine keeps its data and other runtime settings, from the environment and
 * the executable's location. The first access loads everything once into two copies: g_startup,
 * which stays as loaded, and g_values, whose data directory, database and secrets paths
 * set_data_dir can replace. The getters read one copy or the other under g_mutex. Call load()
 * before set_data_dir if the startup paths are to show the original environment, because a first
 * load that happens inside set_data_dir already sees the new variables.
 */
#include "ledger_backend/config/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/errors.h"

namespace fs = std::filesystem;

namespace config {

namespace {

// Not recursive: code that holds it must call loaded_locked directly and not one of the public
// getters, which would lock again.
std::mutex g_mutex;
std::optional<LoadValues> g_values;       // guarded by g_mutex; set once, three fields rebound later
std::optional<LoadValues> g_startup;      // the load's values, never rebound

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The loaded values; loads them on first use. Caller holds g_mutex.
LoadValues& loaded_locked() {
  if (!g_values) {
    // If this throws, for example on a bad port, both copies stay empty and the next access tries
    // again.
    LoadValues values = _read_load_values(_find_project_root());
    g_startup = values;
    g_values = std::move(values);
  }
  return *g_values;
}

// Hands out a reference after the lock is released, which works only for g_startup; the fields of
// g_values can change later.
const LoadValues& startup_values() {
  std::lock_guard lock(g_mutex);
  loaded_locked();
  return *g_startup;  // never reassigned once set, so the reference stays valid
}

std::string home_of_user(const std::string& user) {
  // getpwnam_r places the strings in this buffer, so pw_dir must be copied into the returned
  // string before the buffer goes away.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr) {
    return {};
  }
  return result->pw_dir;
}

std::string current_user_home() {
  // HOME wins over the password database even when it is set but empty; callers have to cope with
  // an empty result.
  if (auto home = env_value("HOME")) return *home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return "/";
}

// "~" or "~user" at the start of `text` replaced by that home directory; unchanged when the user
// is unknown.
std::string expand_user(const std::string& text) {
  if (text.empty() || text[0] != '~') return text;
  std::size_t slash = text.find('/');
  // In "~ann/x" the slash is at 4, so three characters from 1 give "ann". "~/x" gives an empty
  // name, meaning the current user.
  std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home = user.empty() ? current_user_home() : home_of_user(user);
  if (!user.empty() && home.empty()) return text;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  std::string rest = slash == std::string::npos ? std::string() : text.substr(slash);
  // Joining "/" and "/x" would give "//x", which _path_from_text keeps distinct from "/x".
  if (home == "/" && !rest.empty()) return rest;
  return home + rest;
}

}  // namespace

// Tidies a path by its text alone: "a//b/./c/" becomes "a/b/c", and "///x" becomes "/x". ".." is
// kept, since removing it could change the meaning where a link is involved.
std::string _path_from_text(std::string_view text) {
  if (text.empty()) return ".";
  std::string out;
  if (text[0] == '/') {
    // Exactly two leading separators are kept apart from one, as POSIX leaves their meaning open.
    out = (text.size() >= 2 && text[1] == '/' && (text.size() == 2 || text[2] != '/')) ? "//" : "/";
  }
  std::size_t pos = 0;
  bool first = true;
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(pos, end - pos);
    if (!part.empty() && part != ".") {
      // The first part needs no separator, because any leading "/" is already in `out`.
      if (!first && out.back() != '/') out.push_back('/');
      out.append(part);
      first = false;
    }
    pos = end + 1;
  }
  return out.empty() ? "." : out;
}

std::string _join_path(const std::string& base, std::string_view name) {
  if (base == ".") return _path_from_text(name);
  // An absolute name replaces the base altogether.
  if (!name.empty() && name[0] == '/') return _path_from_text(name);
  return _path_from_text(base + "/" + std::string(name));
}

// Climbs from the executable's directory to the nearest ancestor that holds both "data" and "web".
// If none does, the executable's own directory is the root.
std::string _find_project_root() {
  std::error_code ec;
  // Resolves links, so the search starts where the program really lies and not at a link to it.
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) exe = fs::weakly_canonical(fs::current_path() / "quenlo");
  fs::path start = exe.parent_path();
  for (fs::path dir = start;; dir = dir.parent_path()) {
    std::error_code e1, e2;
    // The error_code overloads make an unreadable directory count as no match instead of throwing.
    if (fs::is_directory(dir / "data", e1) && fs::is_directory(dir / "web", e2)) {
      return _path_from_text(dir.string());
    }
    // The parent of "/" is "/" itself, which ends the climb.
    if (dir == dir.parent_path()) break;
  }
  return _path_from_text(start.string());
}

LoadValues _read_load_values(const std::string& project_root) {
  LoadValues v;
  v.project_root = project_root;
  auto data_env = env_value("QUENLO_DATA_DIR");
  // A variable that is set but empty still counts here and becomes ".", unlike APPDATA and
  // QUENLO_EXCEL_PATH below, where empty means unset.
  v.data_dir = data_env ? _path_from_text(*data_env) : _join_path(project_root, "data");
  auto db_env = env_value("QUENLO_DB_PATH");
  // The default follows the directory just chosen: with QUENLO_DATA_DIR=/srv/q and no
  // QUENLO_DB_PATH this is /srv/q/ledger.db.
  v.db_path = db_env ? _path_from_text(*db_env) : _join_path(v.data_dir, "ledger.db");
  auto secrets_env = env_value("QUENLO_SECRETS_PATH");
  v.secrets_path = secrets_env ? _path_from_text(*secrets_env) : _join_path(v.data_dir, "secrets.json");
  v.web_dir = _join_path(project_root, "web");

  std::string home = current_user_home();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  v.home = _path_from_text(home.empty() ? "/" : home);

  auto appdata = env_value("APPDATA");
  v.roaming_appdata = (appdata && !appdata->empty()) ? _path_from_text(*appdata)
                                                     : _join_path(_join_path(v.home, "AppData"), "Roaming");
  auto excel = env_value("QUENLO_EXCEL_PATH");
  v.default_excel_path = (excel && !excel->empty())
                             ? _path_from_text(*excel)
                             : _join_path(_join_path(v.home, "Desktop"), "Orvane.xlsx");

  auto port_env = env_value("QUENLO_PORT");
  // The default goes through the same parser as a given text, so there is one path to the result.
  auto port = common::parse_int_text(port_env ? *port_env : std::string("8787"));
  if (!port) throw common::ValueError("QUENLO_PORT 必须是整数");
  v.default_port = *port;
  return v;
}

// Calling this early brings a configuration error out at a known point; once loading has
// succeeded, further calls change nothing.
void load() {
  std::lock_guard lock(g_mutex);
  loaded_locked();
}

// These getters answer from the startup copy, so a later set_data_dir does not affect them.
const std::string& PROJECT_ROOT() { return startup_values().project_root; }
const std::string& WEB_DIR() { return startup_values().web_dir; }
const std::string& STARTUP_DB_PATH() { return startup_values().db_path; }
const std::string& STARTUP_SECRETS_PATH() { return startup_values().secrets_path; }
const std::string& _HOME() { return startup_values().home; }
const std::string& _ROAMING_APPDATA() { return startup_values().roaming_appdata; }
const std::string& DEFAULT_EXCEL_PATH() { return startup_values().default_excel_path; }
std::int64_t DEFAULT_PORT() { return startup_values().default_port; }

// This getter and the two below return copies made under the lock, because _rebind_runtime_paths
// may overwrite the strings at any time.
std::string DATA_DIR() {
  std::lock_guard lock(g_mutex);
  return loaded_locked().data_dir;
}

std::string DB_PATH() {
  std::lock_guard lock(g_mutex);
  return loaded_locked().db_path;
}

std::string SECRETS_PATH() {
  std::lock_guard lock(g_mutex);
  return loaded_locked().secrets_path;
}

std::optional<std::string> ORVANE_EXE_PATH() { return std::nullopt; }

std::optional<std::string> ORVANE_MATERIALS_DB_PATH() {
  if constexpr (_IS_WINDOWS) {
    return _join_path(_join_path(_join_path(_ROAMING_APPDATA(), "com.dalvrin.cs-orvane-cn"), "cs-orvane"),
                      "materials.db");
  }
  return std::nullopt;
}

// One lock covers all three assignments, so no getter can read a half-written string. g_startup is
// left alone.
void _rebind_runtime_paths(const RuntimePaths& paths) {
  std::lock_guard lock(g_mutex);
  LoadValues& v = loaded_locked();
  v.data_dir = paths.data_dir;
  v.db_path = paths.db_path;
  v.secrets_path = paths.secrets_path;
}

void _chmod_quietly(const std::string& path, unsigned mode) {
  // Best effort by design: file systems without POSIX modes must not stop the engine.
  (void)::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// Switches the engine to another data directory. The directory is created and checked before the
// environment or the stored paths change, so a failure there leaves the old settings in force.
RuntimePaths set_data_dir(const std::string& data_dir) {
  fs::path given = fs::path(expand_user(data_dir.empty() ? std::string(".") : data_dir));
  // A relative path is taken from the current directory. weakly_canonical resolves links in the
  // part that exists and accepts a remainder that does not exist yet.
  fs::path resolved = fs::weakly_canonical(fs::absolute(given));
  RuntimePaths paths;
  paths.data_dir = _path_from_text(resolved.lexically_normal().string());
  // Both files move with the directory, even if QUENLO_DB_PATH or QUENLO_SECRETS_PATH had placed
  // them elsewhere.
  paths.db_path = _join_path(paths.data_dir, "ledger.db");
  paths.secrets_path = _join_path(paths.data_dir, "secrets.json");

  fs::create_directories(paths.data_dir);
  if (!fs::is_directory(paths.data_dir)) {
    throw fs::filesystem_error("cannot create data directory", paths.data_dir,
                               std::make_error_code(std::errc::not_a_directory));
  }
  _chmod_quietly(paths.data_dir, 0700);

  // The 1 overwrites existing values. Child processes started afterwards with the inherited
  // environment see the new paths.
  if (::setenv("QUENLO_DATA_DIR", paths.data_dir.c_str(), 1) != 0 ||
      ::setenv("QUENLO_DB_PATH", paths.db_path.c_str(), 1) != 0 ||
      ::setenv("QUENLO_SECRETS_PATH", paths.secrets_path.c_str(), 1) != 0) {
    throw std::system_error(errno, std::generic_category(), "setenv");
  }
  // Comes last, so the getters switch only after every step that can fail on the file system or
  // environment has passed.
  _rebind_runtime_paths(paths);
  return paths;
}

void ensure_data_dir() {
  // Works on a copy, so g_mutex is not held during the file-system calls. An existing directory is
  // accepted and its mode is set to owner-only again.
  std::string dir = DATA_DIR();
  fs::create_directories(dir);
  if (!fs::is_directory(dir)) {
    throw fs::filesystem_error("cannot create data directory", dir,
                               std::make_error_code(std::errc::not_a_directory));
  }
  _chmod_quietly(dir, 0700);
}

}  // namespace config
