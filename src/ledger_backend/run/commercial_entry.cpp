/*
 * Sets up HTTPS trust, loads the configuration and starts the engine only when a long enough token
 * is given. The trust set-up and the loading are separate steps that the process start runs before
 * main, which checks the token and hands over to run::main.
 */
#include "ledger_backend/run/commercial_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "ledger_backend/config/paths.h"
#include "ledger_backend/net/https_setup.h"
#include "ledger_backend/run/startup.h"
#include "ledger_backend/server/http_server.h"

namespace commercial_entry {
namespace {

void set_if_absent(const char* name, const std::string& value) {
  // A variable that is set but empty still counts as present and is kept.
  if (std::getenv(name) != nullptr) return;
  if (::setenv(name, value.c_str(), 0) != 0) {
    throw std::system_error(errno, std::generic_category(), std::string("setenv ") + name);
  }
}

}  // namespace

std::string ca_bundle_path() { return net::default_ca_bundle_path(); }

void configure_tls_bundle() {
  std::string path = ca_bundle_path();
  struct stat info {};
  // A directory or a missing path does not count as shipped; the environment is then left alone.
  bool shipped = !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  if (shipped) {
    set_if_absent("CURL_CA_BUNDLE", path);
    set_if_absent("SSL_CERT_FILE", path);
    set_if_absent("SSL_CERT_DIR", std::filesystem::path(path).parent_path().string());
  }
  // The HTTPS stack's global set-up must run before any other thread exists.
  net::init_https_client(shipped ? path : std::string());
}

void load_modules() {
  config::load();
  server::module_defaults();
}

int main(const std::optional<std::vector<std::string>>& argv) {
  run::StartupOptions options = run::parse_startup_options(argv ? *argv : run::process_arguments());
  std::string token = run::strip_token(options.auth_token);
  // Measured after stripping, so padding cannot bring a short token up to the minimum.
  if (token.empty() || run::token_length(token) < run::MIN_COMMERCIAL_AUTH_TOKEN_LEN) {
    std::cerr << "拒绝启动：商业模式必须提供有效能力令牌（至少 32 位）\n" << std::flush;
    return 2;
  }
  return run::main(argv, true, true);
}

}  // namespace commercial_entry
