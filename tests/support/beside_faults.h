#pragma once
// A piece of work swept over every single failure of the helper pool: each thread start, and each
// reader open, made to fail in turn.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "ledger_backend/db/beside/beside.h"

namespace beside_faults {

// What one run of a piece of work took from the pool.
struct Used {
  std::uint64_t threads = 0;
  std::uint64_t readers = 0;
};

// Runs `work` once on a pool without threads, readers or faults, and counts what it took.
template <typename Work>
Used used_by(Work&& work) {
  db::beside::_set_faults_for_testing({});
  db::beside::_restart_for_testing();
  const db::beside::Counts start = db::beside::counts();
  work();
  const db::beside::Counts end = db::beside::counts();
  return {end.threads_started - start.threads_started, end.readers_opened - start.readers_opened};
}

// Runs `work` again with the k-th thread start failing, then with the k-th reader open failing,
// for every k up to what `used` counted and one past it, each on a pool without threads or readers;
// no fault is left set afterwards.
template <typename Work>
void with_each_failure(Used used, Work&& work) {
  for (std::uint64_t k = 1; k <= std::max(used.threads, used.readers) + 1; ++k) {
    for (const db::beside::Faults faults : {db::beside::Faults{k, 0}, db::beside::Faults{0, k}}) {
      SCOPED_TRACE("thread start " + std::to_string(faults.thread_start) + ", reader open " +
                   std::to_string(faults.reader_open));
      db::beside::_restart_for_testing();
      db::beside::_set_faults_for_testing(faults);
      work();
    }
  }
  db::beside::_set_faults_for_testing({});
}

}  // namespace beside_faults
