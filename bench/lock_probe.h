#pragma once
// How long a ledger's write lock is held, as another connection sees it: from construction until
// stop(), it tries BEGIN IMMEDIATE every millisecond without waiting, and the longest stretch of
// refusals is the longest hold (two holds less than a millisecond apart count as one). Where its
// thread cannot be started (a run that makes thread starts fail), nothing is probed and stop()
// says so: the work measured goes on.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "ledger_backend/db/connection.h"

namespace bench_lock {

class LockProbe {
 public:
  explicit LockProbe(const std::string& db_path) {
    try {
      thread_ = std::thread([this, db_path] {
        db::LedgerConnection probe = db::get_connection(db_path, 0.0);
        probe.set_manual_mode(true);
        bool refused = false;
        Clock::time_point refused_since{};
        const auto close_stretch = [&] {
          if (refused) longest_ = std::max(longest_, std::chrono::duration<double>(Clock::now() - refused_since).count());
          refused = false;
        };
        while (probing_) {
          try {
            probe.execute("BEGIN IMMEDIATE");
            probe.execute("ROLLBACK");
            close_stretch();
          } catch (const db::DatabaseError&) {
            if (!refused) refused_since = Clock::now();
            refused = true;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        close_stretch();
      });
    } catch (const std::system_error&) {
      longest_ = -1.0;
    }
  }
  LockProbe(const LockProbe&) = delete;
  LockProbe& operator=(const LockProbe&) = delete;
  ~LockProbe() { stop(); }

  // Ends the probing; the longest hold seen, in seconds (-1 where nothing could be probed).
  double stop() {
    probing_ = false;
    if (thread_.joinable()) thread_.join();
    return longest_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> probing_{true};
  double longest_ = 0.0;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace bench_lock
