/*
 * Keeps the process-wide HTTPS settings, a CA bundle path and a list of connect-to entries, behind
 * one mutex, and initialises libcurl once. Getters return copies, so callers hold no reference
 * into guarded state.
 */
#include "ledger_backend/recipe_engine/mirrors.h"

#include <curl/curl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "ledger_backend/common/errors.h"

namespace recipe_engine {
namespace {

std::mutex g_settings_mutex;
std::string g_ca_bundle_path;
bool g_ca_bundle_set = false;
std::vector<std::string> g_connect_to;
std::once_flag g_curl_once;

std::string executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the current working directory takes the place of the program's
  // folder.
  if (ec) return std::filesystem::current_path(ec).string();
  return exe.parent_path().string();
}

}  // namespace

std::string default_ca_bundle_path() {
  return (std::filesystem::path(executable_dir()) / "certs" / "cacert.pem").string();
}

void init_https_client(const std::string& ca_bundle_path) {
  // When initialisation throws, call_once leaves the flag unset, so the next call tries again.
  std::call_once(g_curl_once, [] {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      throw common::LedgerError(std::string("curl_global_init failed: ") + curl_easy_strerror(rc));
    }
  });
  // An empty path keeps whatever was set before; until a path is set, ca_bundle_path answers with
  // the default.
  if (!ca_bundle_path.empty()) {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    g_ca_bundle_path = ca_bundle_path;
    g_ca_bundle_set = true;
  }
}

std::string ca_bundle_path() {
  {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    if (g_ca_bundle_set) return g_ca_bundle_path;
  }
  return default_ca_bundle_path();
}

void set_price_connect_to(std::vector<std::string> entries) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_connect_to = std::move(entries);
}

std::vector<std::string> price_connect_to() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  return g_connect_to;
}

}  // namespace recipe_engine
