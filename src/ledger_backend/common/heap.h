#pragma once
// Handing freed heap memory back to the system.

#include <future>
#include <system_error>
#include <utility>

namespace common {

// Returns what the C library's allocator holds freed, in every thread's arena, to the system
// (malloc_trim). A large read done on a thread of its own leaves its temporaries in that thread's
// arena, which later work on other threads cannot reuse. Safe to call from any thread.
//
// Under a sanitizer that replaces the allocator this does nothing: the C library's allocator is
// then never set up, and two first calls at once race on setting it up.
void return_freed_heap();

// Lets go of `held` and then returns the freed heap, on a thread of its own: freeing a large read
// takes tens of milliseconds that the caller need not wait for. The future ends when that is done
// (an invalid one where no thread could be had: it was done here).
template <typename T>
std::future<void> let_go_beside(T held) {
  try {
    return std::async(std::launch::async, [held = std::move(held)]() mutable {
      { T gone = std::move(held); }
      return_freed_heap();
    });
  } catch (const std::system_error&) {
    return_freed_heap();  // `held` was let go of as the call unwound
    return {};
  }
}

}  // namespace common
