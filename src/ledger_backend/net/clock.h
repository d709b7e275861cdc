#pragma once
// The clock of every deadline and the one-shot cancel signal shared by callers of the client.

#include <atomic>

namespace net {

// Seconds on the process's monotonic clock.
double monotonic_now();

// A one-shot signal set by one thread and read by others.
class CancelEvent {
 public:
  void set() { flag_.store(true, std::memory_order_release); }
  bool is_set() const { return flag_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace net
