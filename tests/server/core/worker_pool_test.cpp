// The worker pool on its own: it grows while every worker is busy, up to its limit, queues past
// it, lets the extra workers go once they idle, and stops without waiting for a busy job.
#include "ledger_backend/server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Jobs that block until the test opens the gate, counting those started and those done.
struct Gate {
  std::mutex mu;
  std::condition_variable changed;
  bool open = false;
  int started = 0;
  int done = 0;
  std::set<std::thread::id> threads_seen;

  void run_job() {
    std::unique_lock lock(mu);
    ++started;
    threads_seen.insert(std::this_thread::get_id());
    changed.notify_all();
    changed.wait_for(lock, 60s, [&] { return open; });
    ++done;
    changed.notify_all();
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    changed.notify_all();
  }
  void close() {
    std::lock_guard lock(mu);
    open = false;
  }
  // False when `what` did not come true within a generous bound (the test then fails, not hangs).
  template <typename Pred>
  bool await(Pred what) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 30s, [&] { return what(*this); });
  }
};

using Pool = server::WorkerPool<int>;

Pool::Work gated(const std::shared_ptr<Gate>& gate) {
  return [gate](int&) { gate->run_job(); };
}

// Polls `pool` (reaping the workers that left) until it has `count` threads.
bool reaches_threads(Pool& pool, std::size_t count) {
  for (int i = 0; i < 3000; ++i) {
    pool.reap();
    if (pool.threads() == count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(WorkerPool, GrowsWhileEveryWorkerIsBusyUpToItsLimitAndQueuesPastIt) {
  auto gate = std::make_shared<Gate>();
  thread_local int kept = 0;
  int scopes = 0;
  std::mutex scope_mu;
  Pool pool({.base_threads = 2, .max_threads = 5, .idle_timeout = 10min},
            [gate](int& job) {
              // Each thread's own state is set up around its life, before its first job.
              EXPECT_EQ(kept, 7) << "job " << job;
              gate->run_job();
            },
            [&](const std::function<void()>& run) {
              {
                std::lock_guard lock(scope_mu);
                ++scopes;
              }
              kept = 7;
              run();
            });
  EXPECT_EQ(pool.threads(), 2u);
  for (int job = 0; job < 8; ++job) pool.submit(job);
  ASSERT_TRUE(gate->await([](Gate& g) { return g.started == 5; })) << "five jobs run at once";
  EXPECT_EQ(pool.threads(), 5u);
  {
    std::lock_guard lock(gate->mu);
    EXPECT_EQ(gate->threads_seen.size(), 5u);
  }

  gate->release();
  ASSERT_TRUE(gate->await([](Gate& g) { return g.done == 8; })) << "the queued jobs run once workers are free";
  EXPECT_EQ(pool.threads(), 5u) << "no worker leaves before its idle time";
  std::lock_guard lock(scope_mu);
  EXPECT_EQ(scopes, 5);
}

TEST(WorkerPool, ExtraWorkersLeaveOnceIdleAndTheBaseStays) {
  auto gate = std::make_shared<Gate>();
  Pool pool({.base_threads = 2, .max_threads = 4, .idle_timeout = 20ms}, gated(gate));
  // Twice: the pool grows again after its extra workers have left.
  for (int round = 1; round <= 2; ++round) {
    for (int job = 0; job < 4; ++job) pool.submit(job);
    ASSERT_TRUE(gate->await([&](Gate& g) { return g.started == 4 * round; })) << "round " << round;
    EXPECT_EQ(pool.threads(), 4u);
    gate->release();
    ASSERT_TRUE(gate->await([&](Gate& g) { return g.done == 4 * round; }));
    gate->close();
    ASSERT_TRUE(reaches_threads(pool, 2)) << pool.threads() << " threads";
  }
  // Many idle times later the base is still there.
  std::this_thread::sleep_for(200ms);
  pool.reap();
  EXPECT_EQ(pool.threads(), 2u);
}

TEST(WorkerPool, StopHandsBackTheQueuedJobsAndLeavesTheBusyOneToFinish) {
  auto gate = std::make_shared<Gate>();
  Pool pool({.base_threads = 1, .max_threads = 1, .idle_timeout = 10min}, gated(gate));
  for (int job = 0; job < 3; ++job) pool.submit(job);
  ASSERT_TRUE(gate->await([](Gate& g) { return g.started == 1; }));

  std::deque<int> unserved = pool.stop();
  EXPECT_EQ(unserved, (std::deque<int>{1, 2}));
  // The busy job is not waited for: it is still blocked here, and finishes on its own.
  {
    std::lock_guard lock(gate->mu);
    EXPECT_EQ(gate->done, 0);
  }
  gate->release();
  EXPECT_TRUE(gate->await([](Gate& g) { return g.done == 1; }));
}

// Heavy jobs run on their bound of workers at most, only while the admission lets them, and wait
// past it within their own bound; light jobs start beside them all the while.
TEST(WorkerPool, HeavyJobsShareTheirBoundedWorkersAndLightOnesStartBesideThem) {
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> room{true};
  int light_done = 0;
  std::mutex light_mu;
  std::condition_variable light_changed;
  Pool pool({.base_threads = 1, .max_threads = 4, .idle_timeout = 10min, .max_heavy_running = 2, .max_heavy_waiting = 2},
            [&, gate](int& job) {
              if (job >= 100) {
                std::lock_guard lock(light_mu);
                ++light_done;
                light_changed.notify_all();
                return;
              }
              gate->run_job();
            },
            {}, [&](int) { return room.load(); });
  auto await_light = [&](int count) {
    std::unique_lock lock(light_mu);
    return light_changed.wait_for(lock, 30s, [&] { return light_done == count; });
  };

  // Two heavy jobs run, two more wait (those not started yet count as waiting), a fifth is refused.
  auto submit_heavy = [&](int first, int last) {
    for (int job = first; job < last; ++job) {
      int heavy = job;
      EXPECT_TRUE(pool.submit(heavy, server::Lane::Heavy)) << "job " << job;
    }
  };
  submit_heavy(0, 2);
  ASSERT_TRUE(gate->await([](Gate& g) { return g.started == 2; }));
  submit_heavy(2, 4);
  int refused = 4;
  EXPECT_FALSE(pool.submit(refused, server::Lane::Heavy)) << "past the bound on those waiting";
  EXPECT_EQ(refused, 4) << "a refused job is left to its owner";
  EXPECT_EQ(pool.heavy_waiting(), 2u);

  // Light jobs start at once beside the heavy ones, on the threads left.
  for (int job = 100; job < 103; ++job) pool.submit(job);
  ASSERT_TRUE(await_light(3));
  EXPECT_LE(pool.threads(), 4u);

  // Without room the waiting heavy jobs do not start when workers are free; with it they do.
  room = false;
  gate->release();
  ASSERT_TRUE(gate->await([](Gate& g) { return g.done == 2; }));
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(gate->mu);
    EXPECT_EQ(gate->started, 2);
  }
  room = true;
  pool.nudge();
  ASSERT_TRUE(gate->await([](Gate& g) { return g.done == 4; }));

  // Those that waited too long are taken back, oldest first.
  gate->close();
  submit_heavy(10, 12);
  ASSERT_TRUE(gate->await([](Gate& g) { return g.started == 6; }));
  submit_heavy(12, 14);
  EXPECT_EQ(pool.take_waiting_since(std::chrono::steady_clock::now()), (std::vector<int>{12, 13}));
  EXPECT_EQ(pool.heavy_waiting(), 0u);
  gate->release();
  ASSERT_TRUE(gate->await([](Gate& g) { return g.done == 6; }));
}

}  // namespace
