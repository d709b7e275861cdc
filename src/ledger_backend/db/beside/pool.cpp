// The pool of helper threads and the readers they keep.

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ledger_backend/db/beside/beside.h"
#include "ledger_backend/db/file_stamp.h"

namespace db::beside {

namespace {

struct Worker;

struct Pool {
  std::mutex mutex;
  std::condition_variable idle;  // a worker went idle
  std::vector<std::unique_ptr<Worker>> workers;
  unsigned limit = default_threads();
  // The seam: attempts so far and the attempt that fails (0: none).
  std::uint64_t thread_attempts = 0;
  std::uint64_t failing_thread = 0;
  std::uint64_t reader_attempts = 0;
  std::uint64_t failing_reader = 0;
  Counts counts;
};

Pool& pool() {
  // Never destroyed: a helper thread still at work when the process exits must find it.
  static Pool* instance = new Pool;
  return *instance;
}

// One helper thread. Its job, busy flag and reader belong to the pool's mutex while it is idle and
// to the thread while it runs a job.
struct Worker final : detail::Hand {
  std::thread thread;
  std::condition_variable wake;
  std::unique_ptr<detail::Job> job;
  bool busy = false;
  bool quit = false;
  bool recheck_after = false;  // look at the reader's file once the job ends
  std::optional<LedgerConnection> kept;
  std::string kept_path;
  FileStamp kept_stamp;

  LedgerConnection* reader(const std::string& path) override {
    if (path.empty()) return nullptr;
    const FileStamp now = file_stamp(path);
    if (kept && kept_path == path && same_file(now, kept_stamp)) return &*kept;
    drop_reader();
    std::optional<LedgerConnection> opened = detail::open_reader(path);
    if (!opened) return nullptr;
    kept = std::move(opened);
    kept_path = path;
    kept_stamp = now;
    return &*kept;
  }
  void drop_reader() override {
    kept.reset();
    kept_path.clear();
    kept_stamp = {};
  }

  void main() {
    Pool& p = pool();
    std::unique_lock<std::mutex> lock(p.mutex);
    for (;;) {
      wake.wait(lock, [&] { return job != nullptr || quit; });
      if (!job) return;
      std::unique_ptr<detail::Job> mine = std::move(job);
      lock.unlock();
      try {
        mine->run(*this);
      } catch (...) {
        // A job keeps what its work throws; nothing else may end the thread.
      }
      // The reader is kept for its open, not for its cache: what a large read left there would
      // stay held by an idle thread.
      if (kept) sqlite3_db_release_memory(kept->handle());
      std::optional<LedgerConnection> closing;
      lock.lock();
      if (recheck_after) {
        recheck_after = false;
        if (kept && !same_file(file_stamp(kept_path), kept_stamp)) {
          closing = std::move(kept);
          kept.reset();
          kept_path.clear();
        }
      }
      // Idle before the job is let go of, which is what tells its waiter that the work is done:
      // the work that waiter hands out next then finds this thread free instead of running inline.
      busy = false;
      p.idle.notify_all();
      lock.unlock();
      closing.reset();
      mine.reset();
      lock.lock();
    }
  }
};

// Under the pool's mutex: a new worker, or nullptr where its thread cannot be started.
Worker* start_worker(Pool& p) {
  if (++p.thread_attempts == p.failing_thread) return nullptr;
  auto worker = std::make_unique<Worker>();
  Worker* raw = worker.get();
  try {
    // The thread takes the mutex held here before it looks at its job.
    worker->thread = std::thread([raw] { raw->main(); });
  } catch (const std::system_error&) {
    return nullptr;  // never started, so never joinable
  }
  ++p.counts.threads_started;
  p.workers.push_back(std::move(worker));
  return raw;
}

}  // namespace

unsigned default_threads() { return MAX_THREADS; }

unsigned processors() { return std::max(std::thread::hardware_concurrency(), 1u); }

unsigned threads() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.limit;
}

void set_threads(unsigned count) {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.limit = std::min(count, MAX_THREADS);
}

Counts counts() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.counts;
}

void _set_faults_for_testing(Faults faults) {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.failing_thread = faults.thread_start == 0 ? 0 : p.thread_attempts + faults.thread_start;
  p.failing_reader = faults.reader_open == 0 ? 0 : p.reader_attempts + faults.reader_open;
}

void _restart_for_testing() {
  Pool& p = pool();
  std::vector<std::unique_ptr<Worker>> ending;
  {
    std::unique_lock<std::mutex> lock(p.mutex);
    p.idle.wait(lock, [&] {
      return std::none_of(p.workers.begin(), p.workers.end(), [](const auto& w) { return w->busy; });
    });
    ending = std::move(p.workers);
    p.workers.clear();
    for (auto& worker : ending) {
      worker->quit = true;
      worker->wake.notify_one();
    }
  }
  for (auto& worker : ending) worker->thread.join();
}

namespace {

struct Watch {
  // Recursive: ledger_version opens the watch through get_connection, which comes back here to
  // drop what is stale, the watch among it.
  std::recursive_mutex mutex;
  std::optional<LedgerConnection> conn;
  std::string path;
  FileStamp stamp;
  std::uint64_t number = 0;
};

Watch& the_watch() {
  // Never destroyed, like the pool: a request still at work when the process exits may ask it.
  static Watch* watch = new Watch;
  return *watch;
}

}  // namespace

void drop_stale_readers() {
  Pool& p = pool();
  std::vector<LedgerConnection> closing;  // closed once the mutex is let go of
  std::lock_guard<std::mutex> lock(p.mutex);
  // The watch too, unless another thread is asking it now: it looks at the file itself then.
  Watch& watch = the_watch();
  std::unique_lock<std::recursive_mutex> watching(watch.mutex, std::try_to_lock);
  if (watching.owns_lock() && watch.conn && !same_file(file_stamp(watch.path), watch.stamp)) {
    closing.push_back(std::move(*watch.conn));
    watch.conn.reset();
  }
  for (auto& worker : p.workers) {
    // A busy worker's reader is its thread's until the job ends: it looks at the file then.
    if (worker->busy) {
      worker->recheck_after = true;
      continue;
    }
    if (!worker->kept || same_file(file_stamp(worker->kept_path), worker->kept_stamp)) continue;
    closing.push_back(std::move(*worker->kept));
    worker->kept.reset();
    worker->kept_path.clear();
  }
}

std::optional<LedgerVersion> ledger_version_if_watched(const std::string& path) {
  Watch& watch = the_watch();
  std::unique_lock<std::recursive_mutex> lock(watch.mutex, std::try_to_lock);
  if (!lock.owns_lock() || !watch.conn || path != watch.path || !same_file(file_stamp(path), watch.stamp)) {
    return std::nullopt;
  }
  return LedgerVersion{watch.number, watch.conn->data_version()};
}

LedgerVersion ledger_version(const std::string& path) {
  Watch* watch = &the_watch();
  std::lock_guard<std::recursive_mutex> lock(watch->mutex);
  const FileStamp now = file_stamp(path);
  if (!watch->conn || path != watch->path || !same_file(now, watch->stamp)) {
    watch->conn.reset();
    watch->conn.emplace(get_connection(path));
    watch->path = path;
    watch->stamp = now;
    ++watch->number;
  }
  return {watch->number, watch->conn->data_version()};
}

namespace detail {

bool lease(std::unique_ptr<Job>& job, const std::string& path) {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  Worker* chosen = nullptr;
  const std::size_t usable = std::min<std::size_t>(p.workers.size(), p.limit);
  for (std::size_t i = 0; i < usable; ++i) {
    Worker* worker = p.workers[i].get();
    if (worker->busy) continue;
    if (chosen == nullptr) chosen = worker;
    // Keeping a reader open pays only where the next read of its ledger comes to it.
    if (worker->kept_path == path) {
      chosen = worker;
      break;
    }
  }
  if (chosen == nullptr && p.workers.size() < p.limit) chosen = start_worker(p);
  if (chosen == nullptr) return false;
  chosen->busy = true;
  chosen->job = std::move(job);
  chosen->wake.notify_one();
  return true;
}

std::string ledger_path(const LedgerConnection& conn) {
  const char* file = conn.is_open() ? sqlite3_db_filename(conn.handle(), "main") : nullptr;
  return file == nullptr ? std::string() : std::string(file);
}

std::optional<LedgerConnection> open_reader(const std::string& path) {
  if (path.empty()) return std::nullopt;
  {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (++p.reader_attempts == p.failing_reader) return std::nullopt;
  }
  try {
    LedgerConnection reader(path, 30.0);
    const auto mode = reader.query_one("PRAGMA journal_mode");
    if (!mode || !(*mode)[0].is_string() || (*mode)[0].get<std::string>() != "wal") return std::nullopt;
    reader.execute("PRAGMA query_only = ON");
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    ++p.counts.readers_opened;
    return reader;
  } catch (const DatabaseError&) {
    return std::nullopt;
  }
}

}  // namespace detail

}  // namespace db::beside
