/*
 * Wraps malloc_trim, keeping no extra padding at the heap top; the body is empty when
 * LEDGER_OWN_ALLOCATOR is defined.
 */
#include "heap.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LEDGER_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define LEDGER_OWN_ALLOCATOR 1
#endif
#endif

namespace common {

void return_freed_heap() {
#ifndef LEDGER_OWN_ALLOCATOR
  ::malloc_trim(0);
#endif
}

}  // namespace common
