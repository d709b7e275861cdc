#pragma once
// Where the reference-price dataset is downloaded from.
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
    "https://cdn.jsdelivr.net/gh/cs2-price-data/reference-prices@main/static/latest.json",
    "https://fastly.jsdelivr.net/gh/cs2-price-data/reference-prices@main/static/latest.json",
    "https://raw.githubusercontent.com/cs2-price-data/reference-prices/main/static/latest.json",
};

// Exactly the hosts of DEFAULT_PRICE_URLS.
inline constexpr std::array<std::string_view, 3> ALLOWED_RECIPE_META_HOSTS = {
    "cdn.jsdelivr.net",
    "fastly.jsdelivr.net",
    "raw.githubusercontent.com",
};

// Upper bound of one refresh's total time budget, in seconds.
inline constexpr double MAX_REFRESH_TOTAL_TIMEOUT = 25.0;

}  // namespace recipe_engine
