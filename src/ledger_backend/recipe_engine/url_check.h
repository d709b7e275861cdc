#pragma once
// The check that pins price-dataset downloads to the built-in mirror URLs, and the module clock.

#include <string>
#include <string_view>

namespace recipe_engine {

// Returns `url` trimmed of white space when it is exactly one of DEFAULT_PRICE_URLS. Otherwise
// throws common::ValueError with the first failing check's message, in this order: empty,
// not https or no host, host not allowed (the lower-cased host appended), user name or password,
// unreadable port, port other than 443, not a built-in URL.
std::string validate_recipe_meta_url(std::string_view url);

// The current local time as "%Y-%m-%d %H:%M:%S": the time stamp the recipe module stores.
std::string _now();

}  // namespace recipe_engine
