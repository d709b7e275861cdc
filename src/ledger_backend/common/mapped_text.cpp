#include "ledger_backend/common/mapped_text.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace common {

MappedText::~MappedText() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

MappedText::MappedText(MappedText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

MappedText& MappedText::operator=(MappedText&& other) noexcept {
  if (this != &other) {
    MappedText gone(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void MappedText::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > capacity_ - size_) {
    // Doubling keeps the remappings few; only the pages written to take memory.
    std::size_t capacity = std::max<std::size_t>(capacity_ * 2, std::size_t{1} << 20);
    while (capacity - size_ < bytes.size()) capacity *= 2;
    void* grown = data_ == nullptr
                      ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                      : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
    // Large pages where the system grants them: a text of a few hundred MB otherwise takes a fault
    // for every 4 KiB written. Only advice; the text is the same without.
    ::madvise(data_, capacity_, MADV_HUGEPAGE);
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

}  // namespace common
