#pragma once
// Compact text storage for the material matching run, which holds every purchase order and every
// ECO material transfer of the ledger in memory at once: names repeat across thousands of rows and
// are kept once each, other texts live in one buffer. Shared with the reuse passes through
// matching.h.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sync_service {

// Distinct texts, each stored once and named by a small id; id 0 is the empty text.
class TextInterner {
 public:
  TextInterner() {
    texts_.push_back(std::make_unique<std::string>());
    ids_.emplace(*texts_.back(), 0);
  }
  std::uint32_t intern(std::string_view text) {
    // Rows read in table order repeat the same few names (an item's name beside its hash name):
    // the last two answer most calls.
    if (text == *texts_[recent_[0]]) return recent_[0];
    if (text == *texts_[recent_[1]]) return recent_[1];
    std::uint32_t id;
    if (const auto found = ids_.find(text); found != ids_.end()) {
      id = found->second;
    } else {
      id = static_cast<std::uint32_t>(texts_.size());
      texts_.push_back(std::make_unique<std::string>(text));
      ids_.emplace(*texts_.back(), id);
    }
    recent_[1] = recent_[0];
    recent_[0] = id;
    return id;
  }
  std::string_view text(std::uint32_t id) const { return *texts_[id]; }
  // How many texts there are: the ids run from 0 to size() - 1, in order of first interning.
  std::uint32_t size() const { return static_cast<std::uint32_t>(texts_.size()); }

 private:
  std::vector<std::unique_ptr<std::string>> texts_;  // stable addresses for the map's keys
  std::unordered_map<std::string_view, std::uint32_t> ids_;
  std::uint32_t recent_[2] = {0, 0};
};

// A text appended to a TextArena.
struct TextRef {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

// Texts appended one after another in one buffer; they are only ever added.
class TextArena {
 public:
  TextRef add(std::string_view text) {
    const TextRef ref{static_cast<std::uint32_t>(buffer_.size()), static_cast<std::uint32_t>(text.size())};
    buffer_.append(text);
    return ref;
  }
  std::string_view text(TextRef ref) const { return std::string_view(buffer_).substr(ref.offset, ref.size); }
  // Adds every text of `other` after these at once; a text of `other` is then found here at its
  // offset plus the returned shift.
  std::uint32_t append(const TextArena& other) {
    const auto shift = static_cast<std::uint32_t>(buffer_.size());
    buffer_.append(other.buffer_);
    return shift;
  }
  void reserve(std::size_t bytes) { buffer_.reserve(bytes); }
  void shrink_to_fit() { buffer_.shrink_to_fit(); }

 private:
  std::string buffer_;
};

}  // namespace sync_service
