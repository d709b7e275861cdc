/*
 * Numbers distinct names in order of first addition and finds those containing a pattern by binary
 * search over sorted suffixes. build() must follow the last add(), since containing() reads only
 * the tables it fills.
 */
#include "ledger_backend/sync_service/reconcile/name_index.h"

#include <algorithm>

namespace sync_service::reconcile_detail {

std::size_t NameIndex::add(const std::string& name) {
  const auto [it, inserted] = groups_.emplace(name, names_.size());
  if (inserted) names_.push_back(name);
  return it->second;
}

void NameIndex::build() {
  text_.clear();
  starts_.clear();
  suffixes_.clear();
  for (const std::string& name : names_) {
    starts_.push_back(static_cast<std::uint32_t>(text_.size()));
    // Suffixes start only at UTF-8 character starts, so a match can't begin inside a character.
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (!is_continuation(name[i])) suffixes_.push_back(static_cast<std::uint32_t>(text_.size() + i));
    }
    text_ += name;
    text_.push_back('\0');
  }
  const std::string_view text(text_);
  std::sort(suffixes_.begin(), suffixes_.end(),
            [&](std::uint32_t a, std::uint32_t b) { return text.substr(a) < text.substr(b); });
}

std::vector<std::size_t> NameIndex::containing(std::string_view pattern) const {
  std::vector<std::size_t> out;
  const std::string_view text(text_);
  auto it = std::lower_bound(suffixes_.begin(), suffixes_.end(), pattern,
                             [&](std::uint32_t suffix, std::string_view p) { return text.substr(suffix) < p; });
  for (; it != suffixes_.end() && text.substr(*it).starts_with(pattern); ++it) {
    // The owner is the last name starting at or before the suffix: for "ab" and "cde" the starts
    // are 0 and 3, so offset 4 gives group 1.
    const auto owner = std::upper_bound(starts_.begin(), starts_.end(), *it) - starts_.begin() - 1;
    out.push_back(static_cast<std::size_t>(owner));
  }
  return out;
}

}  // namespace sync_service::reconcile_detail
