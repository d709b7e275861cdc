// Handing freed heap back from several threads at once, as the passes' reading threads do when
// they finish together.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "ledger_backend/common/heap.h"

namespace {

// Eight threads that make the process's first calls at the same moment.
void first_calls_at_once() {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&start] {
      start.arrive_and_wait();
      common::return_freed_heap();
    });
  }
  for (std::thread& thread : threads) thread.join();
}

TEST(ReturnFreedHeap, ManyThreadsAtOnceAsTheProcessFirstCalls) {
  // Under a sanitizer that replaces the allocator, the C library's own allocator is still unset
  // at the first call, and two first calls at once crashed about every other time. Each child
  // process starts from that state (this process never calls it).
  for (int attempt = 0; attempt < 10; ++attempt) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      first_calls_at_once();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "attempt " << attempt << ", status " << status;
  }
}

}  // namespace
