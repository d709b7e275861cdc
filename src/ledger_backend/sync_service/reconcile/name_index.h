#pragma once
// Which of many names a name is related to (equal, contained in, or containing it), found without
// comparing it with every name: a sorted table of the names' suffixes answers "contains", a hash
// of the names answers "contained in" over the query's own substrings. Built once, then read-only.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sync_service::reconcile_detail {

class NameIndex {
 public:
  // The group of `name` (one per distinct non-empty name); names are compared as bytes.
  std::size_t add(const std::string& name);
  std::size_t size() const { return names_.size(); }
  // The group of a name equal to `name`, or size() when none was added.
  std::size_t group_of(std::string_view name) const {
    const auto it = groups_.find(name);
    return it == groups_.end() ? names_.size() : it->second;
  }
  // Sorts the suffixes; call once after the last add().
  void build();
  // Calls `visit(group)` for every group whose name equals, contains or is contained in
  // `pattern`; a group may be visited more than once.
  template <typename Visit>
  void related(std::string_view pattern, Visit&& visit) const {
    if (pattern.empty()) return;
    for (std::size_t group : containing(pattern)) visit(group);
    for (std::size_t begin = 0; begin < pattern.size(); ++begin) {
      if (is_continuation(pattern[begin])) continue;
      for (std::size_t end = begin + 1; end <= pattern.size(); ++end) {
        if (end < pattern.size() && is_continuation(pattern[end])) continue;
        const auto it = groups_.find(pattern.substr(begin, end - begin));
        if (it != groups_.end()) visit(it->second);
      }
    }
  }

 private:
  static bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }
  std::vector<std::size_t> containing(std::string_view pattern) const;

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> groups_;
  std::vector<std::string> names_;
  std::string text_;                   // the names, each followed by '\0'
  std::vector<std::uint32_t> starts_;  // name start offsets in text_
  std::vector<std::uint32_t> suffixes_;
};

}  // namespace sync_service::reconcile_detail
