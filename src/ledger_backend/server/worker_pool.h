#pragma once
// The threads that run complete requests, in two lanes. A light job starts at once when a worker
// is free; when every worker is busy, the pool starts one more, up to a fixed number of threads.
// Heavy jobs share a bounded number of workers: one starts only while fewer heavy jobs run than
// that bound and the pool's admission test (room for what its answer may hold) lets it, so heavy
// jobs never take the threads light ones need; past the bound they wait in their own queue, itself
// bounded, and a job that would pass that bound is not taken. Light jobs are taken first, each lane
// in the order its jobs came. The base threads start with the pool and stay; the ones started
// beyond them leave again once they have been idle for a while.
//
// Threads: submit(), nudge(), take_waiting_since(), reap(), stop() and the destructor belong to the
// one thread that owns the pool. The jobs run on the workers.

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace server {

// How long stopping a pool waits for its busy jobs to end before leaving them to their workers.
inline constexpr std::chrono::milliseconds STOP_GRACE{1000};

struct PoolLimits {
  // Started with the pool; never leave before it stops.
  std::size_t base_threads = 1;
  // Never more threads than this at once.
  std::size_t max_threads = 1;
  // A thread beyond the base that waits this long without a job leaves.
  std::chrono::milliseconds idle_timeout{30000};
  // Heavy jobs running at once, and waiting to run, at most.
  std::size_t max_heavy_running = SIZE_MAX;
  std::size_t max_heavy_waiting = SIZE_MAX;
};

enum class Lane { Light, Heavy };

template <typename Job>
class WorkerPool {
 public:
  // Serves one job on a worker. Whatever it throws ends only that job.
  using Work = std::function<void(Job&)>;
  // Runs once on every new worker thread around that thread's whole life: it sets up what the
  // thread keeps (a ledger connection), calls `run` once and tears it down. Empty: `run` alone.
  using ThreadScope = std::function<void(const std::function<void()>& run)>;

  // Whether the heavy job `job`, next in its queue, may start now, asked under the pool's lock (so
  // it must be quick, throw nothing and take no lock that is held for long). Empty: always.
  using Admission = std::function<bool(const Job& job)>;

  // Starts the base threads. Throws std::system_error when none of them can be started.
  WorkerPool(PoolLimits limits, Work work, ThreadScope scope = {}, Admission admit_heavy = {})
      : shared_(std::make_shared<Shared>(limits, std::move(work), std::move(scope), std::move(admit_heavy))) {
    if (shared_->limits.max_threads < shared_->limits.base_threads) shared_->limits.max_threads = shared_->limits.base_threads;
    for (std::size_t i = 0; i < shared_->limits.base_threads; ++i) {
      {
        std::lock_guard lock(shared_->mutex);
        ++shared_->threads;
        ++shared_->available;
      }
      try {
        start_thread();
      } catch (...) {
        forget_unstarted_thread();
        if (threads_.empty()) {
          stop();
          throw;
        }
      }
    }
  }
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` in its lane and wakes a free worker; starts one more thread when there are more
  // jobs that may start than free workers and the pool is below its limit. A thread that cannot be
  // started leaves the job to the workers there are. `job` is moved from, except when (false) a heavy
  // job would pass the bound on those waiting.
  bool submit(Job& job, Lane lane = Lane::Light) {
    {
      std::lock_guard lock(shared_->mutex);
      if (lane == Lane::Heavy) {
        if (shared_->heavy_jobs.size() >= shared_->limits.max_heavy_waiting) return false;
        shared_->heavy_jobs.push_back({std::move(job), std::chrono::steady_clock::now()});
      } else {
        shared_->light_jobs.push_back(std::move(job));
      }
    }
    nudge();
    return true;
  }

  // Looks again at the jobs that may start: the owner calls it when the admission test may have
  // changed its answer (room was made), so that a heavy job waiting for it starts.
  void nudge() {
    bool grow = false;
    std::size_t startable = 0;
    {
      std::lock_guard lock(shared_->mutex);
      startable = startable_locked(*shared_);
      if (startable > shared_->available && shared_->threads < shared_->limits.max_threads) {
        ++shared_->threads;
        ++shared_->available;
        grow = true;
      }
    }
    if (startable == 0) return;
    if (startable > 1) {
      shared_->job_ready.notify_all();
    } else {
      shared_->job_ready.notify_one();
    }
    if (!grow) return;
    try {
      start_thread();
    } catch (...) {
      forget_unstarted_thread();
    }
  }

  // Takes out the heavy jobs that have waited since before `queued_before` without starting, for
  // the owner to answer, oldest first.
  // Asked on every turn of the serve loop: an empty vector allocates nothing.
  std::vector<Job> take_waiting_since(std::chrono::steady_clock::time_point queued_before) {
    std::vector<Job> expired;
    std::lock_guard lock(shared_->mutex);
    while (!shared_->heavy_jobs.empty() && shared_->heavy_jobs.front().queued < queued_before) {
      expired.push_back(std::move(shared_->heavy_jobs.front().job));
      shared_->heavy_jobs.pop_front();
    }
    return expired;
  }

  // Heavy jobs waiting to start.
  std::size_t heavy_waiting() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->heavy_jobs.size();
  }

  // Joins the threads that have left since the last call.
  void reap() {
    std::vector<std::thread::id> gone;
    {
      std::lock_guard lock(shared_->mutex);
      gone.swap(shared_->left);
    }
    for (std::thread::id id : gone) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      it->second.join();
      threads_.erase(it);
    }
  }

  // From now on the workers end once the queue is empty; the jobs queued are still served.
  void wind_down() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stopping = true;
    }
    shared_->job_ready.notify_all();
  }

  // Takes the jobs not started yet out of the queue and hands them back unserved, ends the idle
  // workers (joined) and leaves each job still busy after STOP_GRACE to end with its worker
  // (detached, not waited for).
  std::deque<Job> stop() {
    std::deque<Job> unserved;
    std::unordered_set<std::thread::id> busy;
    {
      std::unique_lock lock(shared_->mutex);
      shared_->stopping = true;
      unserved.swap(shared_->light_jobs);
      for (Waiting& waiting : shared_->heavy_jobs) unserved.push_back(std::move(waiting.job));
      shared_->heavy_jobs.clear();
      // A job whose answer is already out is usually only tidying up: it gets a moment to end, so
      // that its worker is joined instead of being left running past its owner.
      shared_->job_done.wait_for(lock, STOP_GRACE, [&] { return shared_->busy.empty(); });
      busy = shared_->busy;
    }
    shared_->job_ready.notify_all();
    for (auto& [id, thread] : threads_) {
      if (busy.contains(id)) {
        thread.detach();
      } else {
        thread.join();
      }
    }
    threads_.clear();
    return unserved;
  }

  // Threads started and not yet gone (tests).
  std::size_t threads() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->threads;
  }

 private:
  struct Waiting {
    Job job;
    std::chrono::steady_clock::time_point queued;
  };

  // What the workers share with the owner; a detached worker keeps it alive.
  struct Shared {
    Shared(PoolLimits l, Work w, ThreadScope s, Admission a)
        : limits(l), work(std::move(w)), scope(std::move(s)), admit_heavy(std::move(a)) {}

    PoolLimits limits;
    const Work work;
    const ThreadScope scope;
    const Admission admit_heavy;
    mutable std::mutex mutex;
    std::condition_variable job_ready;
    std::condition_variable job_done;
    std::deque<Job> light_jobs;
    std::deque<Waiting> heavy_jobs;
    std::size_t heavy_running = 0;
    // Threads counted (started or starting), and those of them not inside a job.
    std::size_t threads = 0;
    std::size_t available = 0;
    std::unordered_set<std::thread::id> busy;
    // Threads that have left, for the owner to join.
    std::vector<std::thread::id> left;
    bool stopping = false;
  };

  // Whether the next heavy job may start now. The caller holds the mutex.
  static bool heavy_may_start_locked(const Shared& s) {
    return !s.heavy_jobs.empty() && s.heavy_running < s.limits.max_heavy_running &&
           (!s.admit_heavy || s.admit_heavy(s.heavy_jobs.front().job));
  }

  // How many queued jobs could start now. The caller holds the mutex.
  static std::size_t startable_locked(const Shared& s) {
    std::size_t startable = s.light_jobs.size();
    if (heavy_may_start_locked(s)) {
      startable += std::min(s.heavy_jobs.size(), s.limits.max_heavy_running - s.heavy_running);
    }
    return startable;
  }

  void start_thread() {
    std::thread thread(&WorkerPool::worker_main, shared_);
    const std::thread::id id = thread.get_id();
    threads_.emplace(id, std::move(thread));
  }

  // Undoes the count of a thread that could not be started.
  void forget_unstarted_thread() {
    std::lock_guard lock(shared_->mutex);
    --shared_->threads;
    --shared_->available;
  }

  static void worker_main(std::shared_ptr<Shared> shared) {
    bool ran = false;
    auto run = [&shared, &ran] {
      ran = true;
      serve_jobs(*shared);
    };
    try {
      if (shared->scope) {
        shared->scope(run);
      } else {
        run();
      }
    } catch (...) {
      // A thread whose set-up failed never served: it must not count as a free worker.
      if (!ran) {
        std::lock_guard lock(shared->mutex);
        leave_locked(*shared, std::this_thread::get_id());
      }
    }
  }

  // The caller holds the mutex.
  static void leave_locked(Shared& s, std::thread::id self) {
    --s.threads;
    --s.available;
    s.left.push_back(self);
  }

  static void serve_jobs(Shared& s) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(s.mutex);
    while (true) {
      s.job_ready.wait_for(lock, s.limits.idle_timeout,
                           [&] { return s.stopping || !s.light_jobs.empty() || heavy_may_start_locked(s); });
      const bool light = !s.light_jobs.empty();
      if (!light && !heavy_may_start_locked(s)) {
        // Heavy jobs that may not start yet do not keep a stopping pool's workers.
        if (s.stopping || s.threads > s.limits.base_threads) {
          return leave_locked(s, self);
        }
        continue;
      }
      {
        Job job = light ? std::move(s.light_jobs.front()) : std::move(s.heavy_jobs.front().job);
        if (light) {
          s.light_jobs.pop_front();
        } else {
          s.heavy_jobs.pop_front();
          ++s.heavy_running;
        }
        --s.available;
        s.busy.insert(self);
        lock.unlock();
        try {
          s.work(job);
        } catch (...) {
        }
        // What the job holds goes before the worker counts as free again.
      }
      lock.lock();
      if (!light) --s.heavy_running;
      s.busy.erase(self);
      ++s.available;
      s.job_done.notify_all();
    }
  }

  std::shared_ptr<Shared> shared_;
  std::unordered_map<std::thread::id, std::thread> threads_;
};

}  // namespace server
