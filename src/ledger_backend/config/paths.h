#pragma once
// Runtime paths, network defaults and the environment they are read from.
//
// The values below are fixed once per process, at the load point `config::load()`, which the
// start-up calls before it parses the command line. Each accessor also triggers the load on its
// first use, so tests and tools need not call it; the start-up calls it explicitly so that an
// invalid QUENLO_PORT stops the engine there, as a ValueError, and not at some later access.
//
// Paths are plain texts. A path made from text drops repeated and trailing separators and "."
// components; an empty text is ".". Environment values are used as they are: no "~" expansion and
// no conversion to an absolute path, so a relative value resolves against the working directory
// whenever it is used.
//
// Only DATA_DIR, DB_PATH and SECRETS_PATH change after the load, and only through set_data_dir;
// their accessors return copies and may be called from any thread. Values that other modules keep
// from the start-up (the default database and credentials paths) are STARTUP_DB_PATH and
// STARTUP_SECRETS_PATH, which set_data_dir never changes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace config {

// The engine is built for a non-Windows desktop platform only.
inline constexpr bool _IS_WINDOWS = false;

inline constexpr std::string_view DEFAULT_HOST = "127.0.0.1";

// Computes every load-time value from the process environment, once; later calls do nothing.
// Throws common::ValueError when QUENLO_PORT is set but is not a decimal integer (a failed load is
// retried by the next call). Reads QUENLO_DATA_DIR, QUENLO_DB_PATH, QUENLO_SECRETS_PATH,
// QUENLO_EXCEL_PATH, QUENLO_PORT, APPDATA and HOME.
void load();

// The install root: the first ancestor of the executable's directory that holds both a `data` and
// a `web` directory, else the executable's directory; absolute, symbolic links resolved.
const std::string& PROJECT_ROOT();
// `PROJECT_ROOT`/web, the static web panel.
const std::string& WEB_DIR();

// Current runtime paths (QUENLO_DATA_DIR, QUENLO_DB_PATH, QUENLO_SECRETS_PATH, each used when set,
// even to the empty text; otherwise `PROJECT_ROOT`/data, `DATA_DIR`/ledger.db,
// `DATA_DIR`/secrets.json). Rebound by set_data_dir.
std::string DATA_DIR();
std::string DB_PATH();
std::string SECRETS_PATH();

// DB_PATH and SECRETS_PATH as the load computed them; the defaults of every caller that takes a
// path "from the start-up" (load_secrets, save_secrets, the database module).
const std::string& STARTUP_DB_PATH();
const std::string& STARTUP_SECRETS_PATH();

// The user's home directory (HOME, else the password database).
const std::string& _HOME();
// APPDATA when set and non-empty, else `_HOME`/AppData/Roaming. Used only by Windows builds.
const std::string& _ROAMING_APPDATA();
// QUENLO_EXCEL_PATH when set and non-empty, else `_HOME`/Desktop/Orvane.xlsx.
const std::string& DEFAULT_EXCEL_PATH();

// The companion desktop app's executable and materials database: no location on this platform.
std::optional<std::string> ORVANE_EXE_PATH();
std::optional<std::string> ORVANE_MATERIALS_DB_PATH();

// QUENLO_PORT read as a decimal integer (surrounding white space and a sign allowed), else 8787.
// No range check.
std::int64_t DEFAULT_PORT();

// The three runtime paths of one data directory.
struct RuntimePaths {
  std::string data_dir;
  std::string db_path;
  std::string secrets_path;
};

// Points the engine at `data_dir`: expands a leading "~" or "~user", makes it absolute with
// symbolic links resolved (missing components allowed), creates it with any missing parents, sets
// its mode to 0700 (best effort), writes QUENLO_DATA_DIR, QUENLO_DB_PATH and QUENLO_SECRETS_PATH
// into the process environment and rebinds DATA_DIR, DB_PATH and SECRETS_PATH. Creates neither the
// database nor the credentials file. A directory that cannot be created throws
// std::filesystem::filesystem_error before the environment or the bindings change. Start-up only:
// it writes the process environment, which no other thread may be reading.
RuntimePaths set_data_dir(const std::string& data_dir);

// Creates the current DATA_DIR with any missing parents (an existing directory is fine) and sets
// its mode to 0700 (best effort). Throws std::filesystem::filesystem_error when it cannot be
// created. Any thread.
void ensure_data_dir();

// Sets the permission bits of `path`; operating-system errors are ignored.
void _chmod_quietly(const std::string& path, unsigned mode);

// ---- Module internals, exposed for the load point and for tests ----

// Every load-time value, as computed from the environment at one moment.
struct LoadValues {
  std::string project_root;
  std::string data_dir;
  std::string db_path;
  std::string secrets_path;
  std::string web_dir;
  std::string home;
  std::string roaming_appdata;
  std::string default_excel_path;
  std::int64_t default_port = 0;
};

// Reads the environment now for an install root `project_root`. Throws like load().
LoadValues _read_load_values(const std::string& project_root);

// Finds the install root from the running executable.
std::string _find_project_root();

// A path made from text, normalized as described at the top of this file.
std::string _path_from_text(std::string_view text);

// `base` / `name`, where the base "." gives `name` alone.
std::string _join_path(const std::string& base, std::string_view name);

// Rebinds DATA_DIR, DB_PATH and SECRETS_PATH without touching the disk or the environment.
void _rebind_runtime_paths(const RuntimePaths& paths);

}  // namespace config
