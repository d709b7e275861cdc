/*
 * Takes the engine from its command line to a running server. The token and listen address are
 * settled first, so a refused start returns before any directory is created or database opened.
 * After that come the paths, the optional import and the server, and the ready line is written
 * only once the server exists and its port is known. Arguments recorded by the entry program are
 * used when main gets none of its own.
 */
#include "ledger_backend/run/startup.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "ledger_backend/common/json.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/config/secrets.h"
#include "ledger_backend/run/serve_loop.h"
#include "ledger_backend/run/server_main.h"
#include "ledger_backend/run/startup_import.h"
#include "ledger_backend/server/http_server.h"

namespace run {
namespace {

// The static inside the function is built on first use, so recording works whenever it is called.
// Until something is recorded the list is empty, and main(nullopt) then parses as if no option
// were given.
std::vector<std::string>& recorded_arguments() {
  static std::vector<std::string> args;
  return args;
}

// An empty path is skipped because parent_of yields one for a bare file name: "ledger.db" has no
// parent, and there is nothing to create. Directories that already exist are not an error; a
// failure to create one throws.
void create_directories(const std::string& path) {
  if (path.empty()) return;
  std::filesystem::create_directories(path);
}

std::string parent_of(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

}  // namespace

void set_process_arguments(std::vector<std::string> args) { recorded_arguments() = std::move(args); }

const std::vector<std::string>& process_arguments() { return recorded_arguments(); }

OptionParser build_parser() {
  // getenv gives null for an unset variable, so it is tested before it becomes the text of the
  // option's default. An explicit --auth-token replaces that default.
  const char* env_token = std::getenv("VESKA_AUTH_TOKEN");
  OptionParser parser("quenlo", "Quenlo");
  parser.add_value("--host", "host", std::string(config::DEFAULT_HOST), "监听地址，默认 127.0.0.1");
  parser.add_value("--port", "port", config::DEFAULT_PORT(),
                   "监听端口，默认 8787；传 0 表示由系统分配空闲端口", true);
  parser.add_flag("--no-browser", "no_browser", "启动后不自动打开浏览器");
  parser.add_flag("--no-auto-import", "no_auto_import", "启动时不自动只读导入历史 Excel");
  // The monostate default keeps "not given" apart from a given text, which lets optional_text
  // return nullopt.
  parser.add_value("--data-dir", "data_dir", std::monostate{},
                   "运行时数据目录（ledger.db 与 secrets.json 都放在这里），用于进程隔离");
  parser.add_value("--auth-token", "auth_token", std::string(env_token ? env_token : ""),
                   "本次启动的临时能力令牌；非空时所有 /api/* 请求必须携带 X-Veska-Token 头。"
                   "默认读取 VESKA_AUTH_TOKEN，为空则不校验");
  parser.add_flag("--require-auth-token", "require_auth_token",
                  "商业模式硬性要求：缺少有效能力令牌（长度 >= " +
                      std::to_string(MIN_COMMERCIAL_AUTH_TOKEN_LEN) + "）时直接拒绝启动");
  return parser;
}

StartupOptions parse_startup_options(const std::vector<std::string>& args) {
  ParsedOptions parsed = build_parser().parse(args);
  StartupOptions options;
  options.host = parsed.text("host");
  options.port = parsed.integer("port");
  options.no_browser = parsed.flag("no_browser");
  options.no_auto_import = parsed.flag("no_auto_import");
  options.data_dir = parsed.optional_text("data_dir");
  options.auth_token = parsed.text("auth_token");
  options.require_auth_token = parsed.flag("require_auth_token");
  return options;
}

std::string strip_token(std::string_view token) { return common::strip(token); }

std::size_t token_length(std::string_view token) { return common::code_point_count(token); }

config::RuntimePaths resolve_runtime_paths(const std::optional<std::string>& data_dir) {
  config::RuntimePaths paths;
  // An empty --data-dir counts as not given, so the configured paths stay in force.
  if (data_dir && !data_dir->empty()) {
    paths = config::set_data_dir(*data_dir);
  } else {
    paths = {config::DATA_DIR(), config::DB_PATH(), config::SECRETS_PATH()};
  }
  create_directories(paths.data_dir);
  // The two files may lie outside the data directory when the paths come from the configuration,
  // so their parents are created separately.
  create_directories(parent_of(paths.db_path));
  create_directories(parent_of(paths.secrets_path));
  return paths;
}

// The JSON is limited to ASCII, so the line reads the same whatever encoding the reader assumes.
// The flush matters because output to a pipe is buffered, and a waiting reader would otherwise not
// see the line while the server runs.
void emit_ready(const std::string& host, std::int64_t port) {
  common::Json payload = common::Json::object();
  payload["host"] = host;
  payload["port"] = port;
  common::JsonWriteOptions options;
  options.ensure_ascii = true;
  std::cout << READY_PREFIX << " " << common::dump_json(payload, options) << "\n" << std::flush;
}

int main(const std::optional<std::vector<std::string>>& argv, bool require_auth,
         bool disable_auto_import) {
  // An argv that is present but empty means "no arguments" and does not fall back to the recorded
  // ones.
  StartupOptions options = parse_startup_options(argv ? *argv : process_arguments());
  // The caller and the command line can each turn the requirement on; neither can turn it off for
  // the other.
  const bool must_require_auth = require_auth || options.require_auth_token;
  // The token is stripped before it is measured, so padding does not count: 30 characters and two
  // trailing spaces measure 30, below 32, and are refused. A token of white space alone becomes
  // empty and falls under the loopback rule below.
  std::string token = strip_token(options.auth_token);
  if (must_require_auth && token_length(token) < MIN_COMMERCIAL_AUTH_TOKEN_LEN) {
    std::cerr << "拒绝启动：商业模式必须提供有效能力令牌（至少 " << MIN_COMMERCIAL_AUTH_TOKEN_LEN
              << " 位字符）。\n"
              << std::flush;
    return 2;
  }
  options.auth_token = token;
  // Without a token nothing checks who calls the API, so it must stay on this machine.
  if (token.empty() && !server::is_loopback_host(options.host)) {
    std::cerr << non_loopback_refusal(options.host) << "\n" << std::flush;
    return 2;
  }

  config::RuntimePaths paths = resolve_runtime_paths(options.data_dir);
  // A save cut short by a crash leaves its copy of the credentials beside the file, in clear text.
  config::remove_stale_secret_copies(paths.secrets_path);

  const bool skip_auto_import = disable_auto_import || options.no_auto_import;
  // The import runs before the server is created, so no request can meet a half-filled ledger. Its
  // failure propagates and ends the start-up.
  if (!skip_auto_import) auto_import_if_empty(paths.db_path, config::DEFAULT_EXCEL_PATH());

  server::ServerOptions server_options = server::module_defaults();
  server_options.host = options.host;
  server_options.port = options.port;
  server_options.db_path = paths.db_path;
  server_options.secrets_path = paths.secrets_path;
  server_options.auth_token = token;
  auto server = server::create_server(server_options);

  server::defer_interrupts_to_serve_loop();
  const int bound_port = server->server_address.second;
  const std::string display_host = options.host == "0.0.0.0" ? "127.0.0.1" : options.host;
  emit_ready(display_host, bound_port);
  const std::string url = "http://" + display_host + ":" + std::to_string(bound_port) + "/";

  if (token.empty()) {
    const std::string rule(56, '=');
    std::cout << rule << "\n"
              << " Quenlo\n"
              << " 数据库: " << paths.db_path << "\n"
              << " 密钥文件: " << paths.secrets_path << "\n"
              << " 原始表: " << config::DEFAULT_EXCEL_PATH() << "\n"
              << " 就绪地址: " << url << "\n"
              << " 按 Ctrl+C 停止服务\n"
              << rule << "\n";
  }

  serve_until_interrupt(*server, url, !options.no_browser);
  return 0;
}

}  // namespace run
