#pragma once
// Handing freed heap memory back to the system.

namespace common {

// Returns what the C library's allocator holds freed, in every thread's arena, to the system
// (malloc_trim). A large read done on a thread of its own leaves its temporaries in that thread's
// arena, which later work on other threads cannot reuse. Safe to call from any thread.
//
// Under a sanitizer that replaces the allocator this does nothing: the C library's allocator is
// then never set up, and two first calls at once race on setting it up.
void return_freed_heap();

}  // namespace common
