#pragma once
// Where the reference-price dataset is downloaded from, and how the HTTPS client trusts it.
//
// The mirror URLs and hosts are deployment values: they live here and nowhere else. The three
// URLs name the same dataset file on two edges of a public package CDN and on the raw-file host
// of a public code-hosting service, tried in this order.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace recipe_engine {

inline constexpr std::array<std::string_view, 3> DEFAULT_PRICE_URLS = {
    "https://cdn.jsdelivr.net/gh/ByMykel/counter-strike-price-tracker@main/static/latest.json",
    "https://fastly.jsdelivr.net/gh/ByMykel/counter-strike-price-tracker@main/static/latest.json",
    "https://raw.githubusercontent.com/ByMykel/counter-strike-price-tracker/main/static/latest.json",
};

// Exactly the hosts of DEFAULT_PRICE_URLS.
inline constexpr std::array<std::string_view, 3> ALLOWED_RECIPE_META_HOSTS = {
    "cdn.jsdelivr.net",
    "fastly.jsdelivr.net",
    "raw.githubusercontent.com",
};

// Upper bound of one refresh's total time budget, in seconds.
inline constexpr double MAX_REFRESH_TOTAL_TIMEOUT = 25.0;

// The CA bundle file shipped beside the program: "certs/cacert.pem" in the directory that holds
// the running executable. When the file exists the price download trusts it and nothing else (no
// system store, no SSL_CERT_FILE / CURL_CA_BUNDLE override); when it is missing, libcurl's own
// built-in trust settings apply. Peer verification is never switched off.
std::string default_ca_bundle_path();

// Global libcurl set-up. The start-up must call it once on the main thread before any other
// thread exists (curl_global_init is not safe to race with other threads); later calls do
// nothing. `ca_bundle_path` empty keeps default_ca_bundle_path().
void init_https_client(const std::string& ca_bundle_path = {});

// The CA bundle the price download uses now.
std::string ca_bundle_path();

// Test seam: libcurl CONNECT_TO entries ("host:443:127.0.0.1:port") applied to every price
// download, so a test can answer for a built-in mirror host on loopback. Empty in production.
void set_price_connect_to(std::vector<std::string> entries);
std::vector<std::string> price_connect_to();

}  // namespace recipe_engine
