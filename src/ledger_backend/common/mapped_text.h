#pragma once
// Text in one memory mapping of its own, for answers of hundreds of megabytes.

#include <cstddef>
#include <string_view>

namespace common {

// Text in one anonymous memory mapping: growing it remaps instead of copying, large pages are
// asked for where the system grants them, and its memory goes back to the system with it rather
// than staying in the heap. Move-only; read-only once written, so threads may share a const one.
class MappedText {
 public:
  MappedText() = default;
  ~MappedText();
  MappedText(MappedText&& other) noexcept;
  MappedText& operator=(MappedText&& other) noexcept;
  MappedText(const MappedText&) = delete;
  MappedText& operator=(const MappedText&) = delete;

  // Adds `bytes` at the end; std::bad_alloc when no memory can be mapped.
  void append(std::string_view bytes);
  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace common
