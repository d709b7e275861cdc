/*
 * Sets up libcurl and fixes the CA path once per process, under one once_flag. Reading the path
 * runs the set-up first, so it is written before it is used.
 */
#include "ledger_backend/net/https_setup.h"

#include <curl/curl.h>

#include <filesystem>
#include <mutex>

#include "ledger_backend/net/errors.h"

namespace net {
namespace {

std::once_flag g_init_once;
std::string g_ca_bundle_path;

std::string executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without a readable link the working directory stands in for the program's own.
  if (ec) return std::filesystem::current_path(ec).string();
  return exe.parent_path().string();
}

}  // namespace

std::string default_ca_bundle_path() {
  return (std::filesystem::path(executable_dir()) / "certs" / "cacert.pem").string();
}

void init_https_client(const std::string& ca_bundle_path) {
  std::call_once(g_init_once, [&] {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    // A throw leaves the flag unset, so the next call tries again.
    if (rc != CURLE_OK) throw HttpClientError(std::string("curl_global_init failed: ") + curl_easy_strerror(rc));
    g_ca_bundle_path = ca_bundle_path.empty() ? default_ca_bundle_path() : ca_bundle_path;
  });
}

std::string ca_bundle_path() {
  init_https_client();
  return g_ca_bundle_path;
}

}  // namespace net
