/*
 * Seconds from a steady clock, so wall-clock changes never move a deadline.
 */
#include "ledger_backend/net/clock.h"

#include <chrono>

namespace net {

double monotonic_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace net
