#pragma once
// The engine's start-up: command line, capability-token rule, runtime paths, server, ready line,
// banner, browser timer and the serve loop on the main thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_backend/config/paths.h"
#include "ledger_backend/run/option_parser.h"

namespace run {

// First word of the ready line read by the host application.
inline constexpr std::string_view READY_PREFIX = "VESKA_LEDGER_READY";
// Minimum capability-token length, in characters, when a token is required.
inline constexpr std::size_t MIN_COMMERCIAL_AUTH_TOKEN_LEN = 32;

// The parsed command line.
struct StartupOptions {
  std::string host;
  std::int64_t port = 0;
  bool no_browser = false;
  bool no_auto_import = false;
  std::optional<std::string> data_dir;
  std::string auth_token;
  bool require_auth_token = false;
};

// A new parser with the seven start-up options; the default of --auth-token is read from
// VESKA_AUTH_TOKEN now.
OptionParser build_parser();

// Parses `args` with a fresh parser. Throws ParserExit (help: 0, usage error: 2).
StartupOptions parse_startup_options(const std::vector<std::string>& args);

// A token with white space removed at both ends (white space inside stays).
std::string strip_token(std::string_view token);
// The token's length in characters (code points), not bytes.
std::size_t token_length(std::string_view token);

// The runtime paths: config::set_data_dir for a non-empty `data_dir`, else the configuration's
// current paths unchanged. Creates the data directory and the directories of both files.
config::RuntimePaths resolve_runtime_paths(const std::optional<std::string>& data_dir);

// Writes `VESKA_LEDGER_READY {"host": ..., "port": ...}` to standard output and flushes it.
void emit_ready(const std::string& host, std::int64_t port);

// The start-up sequence. Returns 2 when the token is refused (or, without a token, the listen
// address is not loopback) and 0 after the serve loop ended by the interrupt. Throws
// ParserExit for --help and usage errors; every other failure propagates.
int main(const std::optional<std::vector<std::string>>& argv, bool require_auth = false,
         bool disable_auto_import = false);

// The process arguments after the program name, recorded by the entry program for main(nullopt).
void set_process_arguments(std::vector<std::string> args);
const std::vector<std::string>& process_arguments();

}  // namespace run
