/*
 * Replaces and looks up fields by scanning a plain vector, comparing names without regard to ASCII
 * case, so order and repeated names survive.
 */
#include "ledger_backend/net/headers.h"

#include <algorithm>

#include "ledger_backend/common/ascii.h"

namespace net {

using common::ascii_iequals;

void HttpHeaders::set(std::string_view name, std::string value) {
  auto same_name = [&](const Field& f) { return ascii_iequals(f.first, name); };
  auto first = std::find_if(fields_.begin(), fields_.end(), same_name);
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  // Starts behind the kept field: setting "A" on A, B, a leaves A, B.
  fields_.erase(std::remove_if(first + 1, fields_.end(), same_name), fields_.end());
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  std::optional<std::string> joined;
  for (const auto& [k, v] : fields_) {
    if (!ascii_iequals(k, name)) continue;
    // Tests the optional and not its text, so an empty first value still counts: "" and "x" give
    // ", x".
    if (joined) {
      *joined += ", ";
      *joined += v;
    } else {
      joined = v;
    }
  }
  return joined;
}

bool HttpHeaders::contains(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return ascii_iequals(f.first, name); });
}

}  // namespace net
