#pragma once
// Work beside a ledger connection: the one owner of the engine's helper threads and of the reader
// connections they keep. Business code says what may run beside its connection (a read, a
// computation, a stream of items, a list cut in stretches, letting go of a large read); this module
// decides where it runs.
//
// - The pool: at most threads() helper threads, started when first wanted and kept. Each keeps
//   one reader of the ledger it last read (db::open_reader_beside), opened once per ledger file and
//   reopened only when the path names another file or the reader broke.
// - One policy for every shortage: where no thread is idle, none can be started or no reader can be
//   had (an in-memory ledger, a file not in write-ahead-log mode, a failed open), the work runs
//   inline, on the thread that asks for its result and on the caller's connection, with the same
//   result. A shortage never fails the work and never ends the process.
// - The snapshot rule: a read beside takes its snapshot on its reader before read() returns. A
//   snapshot the caller's connection takes afterwards holds the same commit or a later one, and
//   while the caller holds the write lock, the very state it found, without its own uncommitted
//   writes. A caller that reads beside before its own snapshot or lock confirms afterwards, with
//   Confirm, that no commit came in between.
// - Work handed out is waited for: destroying an Ahead, a Stream or a Relay asks the work to stop
//   and waits until it has, so work may refer to the caller's locals.
//
// Inline work runs on the thread that calls get() (take(), push()): get an Ahead on the thread
// that owns the connection it was given, never on another piece of work beside.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ledger_backend/common/heap.h"
#include "ledger_backend/common/transaction.h"
#include "ledger_backend/db/connection.h"

namespace db::beside {

// The setting: how many helper threads the pool may have, 0 (everything inline) to MAX_THREADS,
// which is also the default. A reconcile whose read ahead went stale has about that many pieces of
// work beside at its peak (the sources read again, the matching planned ahead with its slot readers
// and picks, the sell plan, the records' chunks, the parted reads, letting go of the stale read),
// most of them waiting on their reader or on a window rather than computing; with fewer, the rest
// runs inline on the connection's thread and the write lock is held longer. So the count is not
// the processors': work that only computes is cut in at most as many stretches as there are
// processors (fan_out).
inline constexpr unsigned MAX_THREADS = 16;
unsigned default_threads();
unsigned threads();
// The machine's processors (at least 1).
unsigned processors();
// Takes effect for work handed out afterwards; threads already started beyond it stay idle.
void set_threads(unsigned count);

// Since the process began: helper threads started and readers opened (db::open_reader_beside).
struct Counts {
  std::uint64_t threads_started = 0;
  std::uint64_t readers_opened = 0;
};
Counts counts();

// Test seam: the k-th helper thread start and the k-th reader open counted from this call fail (1
// is the next one; 0 none), as a process out of threads or file handles would make them fail.
struct Faults {
  std::uint64_t thread_start = 0;
  std::uint64_t reader_open = 0;
};
void _set_faults_for_testing(Faults faults);
// Waits until every helper thread is idle, then ends them and closes their readers: the next work
// starts threads and opens readers afresh. For tests that count or fail them.
void _restart_for_testing();

// Closes the kept readers and the ledger watch whose file is no longer at its path, replaced or
// removed (busy readers once their work ends): a connection about to open the file that replaced it
// must not share its log with a reader of the old one. Every ledger connection's open calls it.
void drop_stale_readers();

// Where the ledger file at `path` stands: a value that changes with every commit to it by any
// connection, and with every replacement of the file. It is read from a connection kept for this
// alone, which never writes: values of one connection compare with each other, values of two
// different connections do not. A new path or another file at the path starts a new watch, whose
// values differ from every earlier one. Throws what opening the ledger throws.
struct LedgerVersion {
  std::uint64_t watch = 0;
  std::int64_t data_version = 0;
  bool operator==(const LedgerVersion&) const = default;
};
LedgerVersion ledger_version(const std::string& path);
// ledger_version without waiting and without opening anything, for a thread that must not block:
// nullopt where the watch is busy or not open on the file now at `path`.
std::optional<LedgerVersion> ledger_version_if_watched(const std::string& path);

// What work beside is told when its result is no longer wanted; long work looks at it between
// steps and returns what it has.
class Stop {
 public:
  bool requested() const noexcept { return flag_.load(std::memory_order_relaxed); }
  void request() noexcept { flag_.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<bool> flag_{false};
};

namespace detail {

// A helper thread leased for one job: what the job may use of it.
class Hand {
 public:
  // The thread's reader of the ledger file at `path`, opened or reopened as needed, in no
  // transaction; nullptr where none can be had.
  virtual LedgerConnection* reader(const std::string& path) = 0;
  // Closes the thread's reader (one that failed is not kept).
  virtual void drop_reader() = 0;

 protected:
  ~Hand() = default;
};

// Work run once by a helper thread. It is destroyed on that thread once run.
struct Job {
  virtual ~Job() = default;
  virtual void run(Hand& hand) = 0;
};

// Hands `job` to an idle helper thread, starting one if the setting allows; one that keeps a reader
// of `path` first. False, `job` left as it was, where none can be had.
bool lease(std::unique_ptr<Job>& job, const std::string& path = {});

// The file `conn` has open, empty for an in-memory or temporary database.
std::string ledger_path(const LedgerConnection& conn);

// A reader of the ledger file at `path` (see db::open_reader_beside), counted; nullopt where none
// can be opened, and for the open the test seam makes fail.
std::optional<LedgerConnection> open_reader(const std::string& path);

template <typename Work>
decltype(auto) call_read(Work& work, LedgerConnection& conn, const Stop& stop) {
  if constexpr (std::is_invocable_v<Work&, LedgerConnection&, const Stop&>) {
    return work(conn, stop);
  } else {
    return work(conn);
  }
}

template <typename Work>
decltype(auto) call_run(Work& work, const Stop& stop) {
  if constexpr (std::is_invocable_v<Work&, const Stop&>) {
    return work(stop);
  } else {
    return work();
  }
}

template <typename Work>
using ReadResult = std::decay_t<decltype(call_read(std::declval<Work&>(), std::declval<LedgerConnection&>(),
                                                   std::declval<const Stop&>()))>;
template <typename Work>
using RunResult = std::decay_t<decltype(call_run(std::declval<Work&>(), std::declval<const Stop&>()))>;

// The state one piece of work beside shares with its Ahead.
template <typename T>
struct Shared {
  Stop stop;
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;  // the snapshot is taken (a read) or the work began
  bool refused = false;  // a read whose reader or snapshot could not be had: it runs inline
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;

  void finish() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    changed.notify_all();
  }
};

}  // namespace detail

// The result of one piece of work handed out beside; get() hands it back (or rethrows what the
// work threw). Work no thread could take runs inline in get(). Never invalid until got.
template <typename T>
class Ahead {
 public:
  Ahead() = default;
  Ahead(Ahead&&) noexcept = default;
  Ahead& operator=(Ahead&& other) noexcept {
    if (this != &other) {
      abandon();
      shared_ = std::move(other.shared_);
      inline_ = std::move(other.inline_);
      inline_stop_ = std::move(other.inline_stop_);
    }
    return *this;
  }
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;
  // Asks the work to stop and waits for it; inline work not got yet never runs.
  ~Ahead() { abandon(); }

  // Whether there is a result to get (false once got, and for a default-made Ahead).
  bool valid() const { return shared_ != nullptr || inline_ != nullptr; }
  // Whether the work runs on a thread of its own (false: it runs inline in get()).
  bool beside() const { return shared_ != nullptr; }
  // Whether get() would not wait: work beside that has ended.
  bool ready() const {
    if (!shared_) return false;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->done;
  }
  // Asks the work to stop where it is; get() still hands back what it returned.
  void stop() {
    if (shared_) shared_->stop.request();
    if (inline_stop_) inline_stop_->request();
  }
  T get() {
    if (inline_) {
      std::function<T(const Stop&)> work = std::move(inline_);
      inline_ = nullptr;
      return work(*inline_stop_);
    }
    std::shared_ptr<detail::Shared<T>> shared = std::move(shared_);
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->changed.wait(lock, [&] { return shared->done; });
    if (shared->error) std::rethrow_exception(shared->error);
    if constexpr (!std::is_void_v<T>) return std::move(*shared->value);
  }

 private:
  template <typename Work>
  friend auto read(LedgerConnection& conn, Work work) -> Ahead<detail::ReadResult<Work>>;
  template <typename Work>
  friend auto run(Work work) -> Ahead<detail::RunResult<Work>>;

  void abandon() {
    inline_ = nullptr;
    if (!shared_) return;
    shared_->stop.request();
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return shared_->done; });
    lock.unlock();
    shared_.reset();
  }

  std::shared_ptr<detail::Shared<T>> shared_;
  // Shared so that a move-only work fits; called once.
  std::function<T(const Stop&)> inline_;
  std::unique_ptr<Stop> inline_stop_ = std::make_unique<Stop>();
};

namespace detail {

// The work is done only once the job is gone: what the work held is let go of before anyone
// waiting for it goes on.
template <typename T, typename Body>
struct BodyJob final : Job {
  std::shared_ptr<Shared<T>> shared;
  std::optional<Body> body;
  bool ran = false;
  BodyJob(std::shared_ptr<Shared<T>> s, Body b) : shared(std::move(s)), body(std::move(b)) {}
  ~BodyJob() override {
    body.reset();
    if (ran) shared->finish();
  }
  void run(Hand& hand) override {
    ran = true;
    (*body)(hand, *shared);
  }
};

// Runs `call` and keeps its result or exception in `shared`.
template <typename T, typename Call>
void keep_result(Shared<T>& shared, Call&& call) {
  try {
    if constexpr (std::is_void_v<T>) {
      call();
      shared.value.emplace(true);
    } else {
      shared.value.emplace(call());
    }
  } catch (...) {
    shared.error = std::current_exception();
  }
}

}  // namespace detail

// Runs `work(reader)` (or `work(reader, stop)`) on a reader of `conn`'s ledger beside it, in a read
// snapshot taken before this returns (the snapshot rule above). Where no thread or reader can be
// had, get() runs it on `conn`, inside a read snapshot of its own or the transaction `conn` is in.
template <typename Work>
auto read(LedgerConnection& conn, Work work) -> Ahead<detail::ReadResult<Work>> {
  using T = detail::ReadResult<Work>;
  Ahead<T> ahead;
  // The work is shared between the job and the inline path: only one of them ever calls it.
  auto held = std::make_shared<Work>(std::move(work));
  const std::string path = detail::ledger_path(conn);
  if (!path.empty()) {
    auto shared = std::make_shared<detail::Shared<T>>();
    auto body = [held, path](detail::Hand& hand, detail::Shared<T>& state) {
      LedgerConnection* reader = hand.reader(path);
      std::optional<ReadSnapshot> snapshot;
      if (reader != nullptr) {
        try {
          snapshot.emplace(*reader);
          reader->data_version();  // the first read takes the snapshot
        } catch (const std::exception&) {
          snapshot.reset();
          reader = nullptr;
          hand.drop_reader();  // a reader that cannot take a snapshot is not kept
        }
      }
      {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.started = reader != nullptr;
        state.refused = reader == nullptr;
      }
      state.changed.notify_all();
      if (reader == nullptr) return;
      detail::keep_result(state, [&]() -> T { return detail::call_read(*held, *reader, state.stop); });
    };
    std::unique_ptr<detail::Job> job = std::make_unique<detail::BodyJob<T, decltype(body)>>(shared, std::move(body));
    if (detail::lease(job, path)) {
      std::unique_lock<std::mutex> lock(shared->mutex);
      // Done unstarted: its body failed before it could say either way, so it runs inline.
      shared->changed.wait(lock, [&] { return shared->started || shared->refused || shared->done; });
      if (shared->started) {
        ahead.shared_ = std::move(shared);
        return ahead;
      }
    }
  }
  ahead.inline_ = [held, conn = &conn](const Stop& stop) -> T {
    ReadSnapshot snapshot(*conn);
    return detail::call_read(*held, *conn, stop);
  };
  return ahead;
}

// Runs `work()` (or `work(stop)`), which reads no ledger, on a helper thread; where none is idle or
// can be started, get() runs it.
template <typename Work>
auto run(Work work) -> Ahead<detail::RunResult<Work>> {
  using T = detail::RunResult<Work>;
  Ahead<T> ahead;
  auto held = std::make_shared<Work>(std::move(work));
  auto shared = std::make_shared<detail::Shared<T>>();
  auto body = [held](detail::Hand&, detail::Shared<T>& state) {
    detail::keep_result(state, [&]() -> T { return detail::call_run(*held, state.stop); });
  };
  std::unique_ptr<detail::Job> job = std::make_unique<detail::BodyJob<T, decltype(body)>>(shared, std::move(body));
  if (detail::lease(job)) {
    ahead.shared_ = std::move(shared);
    return ahead;
  }
  ahead.inline_ = [held](const Stop& stop) -> T { return detail::call_run(*held, stop); };
  return ahead;
}

// Lets go of `held` (its destructor run) and hands the freed heap back to the system
// (common::return_freed_heap), off the caller's thread: freeing a large read takes tens of
// milliseconds the caller need not wait for. Done here where no thread can be had. Waiting for the
// returned Ahead (or destroying it) waits until it is done.
template <typename T>
Ahead<void> let_go(T held);

// The state of `conn`'s ledger that reads beside it saw: taken before the first of them starts,
// from a connection in no transaction of its own (one in a transaction could not be read beside
// at all: its readers would not see what it holds uncommitted, and its own commit does not move
// its data version).
class Confirm {
 public:
  explicit Confirm(LedgerConnection& conn)
      : usable_(!conn.in_transaction()), version_(usable_ ? conn.data_version() : 0) {}
  // Whether reads beside can stand for `conn`: outside a transaction of its own when constructed,
  // and, called inside `conn`'s snapshot or write lock, no other connection committed since.
  // Decided at the first call.
  bool holds(LedgerConnection& conn) {
    if (!checked_) {
      holds_ = usable_ && conn.data_version() == version_;
      checked_ = true;
    }
    return holds_;
  }
  bool usable() const { return usable_; }

 private:
  bool usable_;
  std::int64_t version_;
  bool checked_ = false;
  bool holds_ = false;
};

// An ordered stream of the items 0 .. count - 1, made beside the consumer on `lanes` lanes (lane l
// makes the items l, l + lanes, ... in that order), at most `window` items ahead of the consumer,
// and taken in ascending order with take(). Each lane makes its items with a maker of its own
// (`lane()` returns it; a maker keeps what it prepares, a statement for instance). A lane no thread
// (or reader) can take makes its items inline in take(). Items the consumer passes over are
// dropped, unmade where their lane has not reached them. Cancelled by its destructor, which waits
// for the lanes.
template <typename T>
class Stream {
 public:
  using Maker = std::function<T(std::size_t)>;

  // Lanes reading `conn`'s ledger: `lane(reader)` on each lane's reader, in a snapshot taken before
  // this returns (the snapshot rule), or `lane(conn)` for an inline lane, on the caller's
  // connection as it stands.
  static Stream reading(LedgerConnection& conn, std::size_t count, unsigned lanes, std::size_t window,
                        std::function<Maker(LedgerConnection&)> lane) {
    Stream stream(count, lanes, window);
    State* state = stream.state_.get();
    for (unsigned k = 0; k < state->lanes.size(); ++k) {
      state->lanes[k].ahead = read(conn, [state, k, lane](LedgerConnection& reader, const Stop& stop) {
        state->make_lane(k, [&] { return lane(reader); }, stop);
      });
      if (!state->lanes[k].ahead.beside()) {
        state->lanes[k].ahead = {};
        state->lanes[k].inline_maker = [&conn, lane] { return lane(conn); };
      }
    }
    return stream;
  }
  // One lane that reads no ledger: `make(i)` in order.
  static Stream making(std::size_t count, std::size_t window, Maker make) {
    Stream stream(count, 1, window);
    State* state = stream.state_.get();
    state->lanes[0].ahead = run([state, make](const Stop& stop) { state->make_lane(0, [&] { return make; }, stop); });
    if (!state->lanes[0].ahead.beside()) {
      state->lanes[0].ahead = {};
      state->lanes[0].inline_maker = [make] { return make; };
    }
    return stream;
  }

  Stream(Stream&&) noexcept = default;
  // Assigning would end the stream it replaces without stopping its lanes.
  Stream& operator=(Stream&&) = delete;
  ~Stream() {
    if (!state_) return;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->stopped = true;
    }
    state_->changed.notify_all();
    for (auto& lane : state_->lanes) lane.ahead = {};
  }

  std::size_t size() const { return state_->items.size(); }
  // Item `index` (at or after the last one taken); rethrows what making it threw.
  T take(std::size_t index) { return state_->take(index); }

 private:
  struct Item {
    std::optional<T> value;
    std::exception_ptr error;
  };
  struct Lane {
    Ahead<void> ahead;                      // the lane's work beside, if it has a thread
    std::function<Maker()> inline_maker;    // how an inline lane gets its maker
    std::optional<Maker> maker;             // an inline lane's maker, made at its first take
    std::size_t done_below = 0;             // under the mutex: its items below this are made
    std::exception_ptr failed;              // what ended the lane before its last item
  };
  struct State {
    std::vector<Item> items;  // items[i] belongs to its lane until made, then to the consumer
    std::vector<Lane> lanes;
    std::size_t window;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;  // the first item the consumer has not taken
    bool stopped = false;
    // While the consumer waits: the lane it waits for wakes it once that lane's items below
    // `wake_below` are made (or it has ended).
    bool consumer_waits = false;
    std::size_t wake_below = 0;
    unsigned lanes_waiting = 0;

    // Makes lane k's items with the maker `start()` gives; what ends the lane early (`start()`
    // throwing among it) is handed to the consumer for every item it did not make.
    template <typename Start>
    void make_lane(std::size_t k, Start start, const Stop& stop) {
      const std::size_t step = lanes.size();
      try {
        Maker maker = start();
        for (std::size_t i = k; i < items.size(); i += step) {
          {
            std::unique_lock<std::mutex> lock(mutex);
            if (!stopped && !stop.requested() && i >= next + window) {
              ++lanes_waiting;
              changed.wait(lock, [&] { return stopped || stop.requested() || i < next + window; });
              --lanes_waiting;
            }
            if (stopped || stop.requested()) return;
            if (i < next) {  // passed over: not made
              lanes[k].done_below = i + step;
              continue;
            }
          }
          Item made;
          try {
            made.value.emplace(maker(i));
          } catch (...) {
            made.error = std::current_exception();
          }
          bool wake = false;
          {
            std::lock_guard<std::mutex> lock(mutex);
            if (i >= next) items[i] = std::move(made);
            lanes[k].done_below = i + step;
            wake = consumer_waits && (lanes[k].done_below >= wake_below || i + step >= items.size());
          }
          if (wake) changed.notify_all();
        }
      } catch (...) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          lanes[k].failed = std::current_exception();
          lanes[k].done_below = items.size() + step;
        }
        changed.notify_all();
      }
    }

    T take(std::size_t index) {
      Lane& lane = lanes[index % lanes.size()];
      std::unique_lock<std::mutex> lock(mutex);
      // Items passed over are dropped, and the window moves before this waits for it.
      for (std::size_t skipped = next; skipped < index; ++skipped) {
        if (lanes[skipped % lanes.size()].done_below > skipped) items[skipped] = {};
      }
      next = index;
      if (!lane.ahead.valid()) {
        next = index + 1;
        if (lanes_waiting != 0) changed.notify_all();
        lock.unlock();
        if (!lane.maker) lane.maker.emplace(lane.inline_maker());
        return (*lane.maker)(index);
      }
      if (lane.done_below <= index) {
        if (lanes_waiting != 0) changed.notify_all();
        // A consumer that waits waits until its lane is a step ahead (within the window), not for
        // the one item: handing items over one at a time would cost a wake-up each.
        const std::size_t ahead = std::min(WAKE_STEP * lanes.size(), window);
        wake_below = index + std::max<std::size_t>(ahead, 1);
        consumer_waits = true;
        changed.wait(lock, [&] {
          return lane.done_below > index && (lane.done_below >= wake_below || lane.done_below >= items.size());
        });
        consumer_waits = false;
      }
      next = index + 1;
      if (lanes_waiting != 0) changed.notify_all();
      Item item = std::move(items[index]);
      items[index] = {};
      lock.unlock();
      if (!item.value && !item.error) std::rethrow_exception(lane.failed);
      if (item.error) std::rethrow_exception(item.error);
      return std::move(*item.value);
    }
  };

  static constexpr std::size_t WAKE_STEP = 64;

  Stream(std::size_t count, unsigned lanes, std::size_t window) : state_(std::make_unique<State>()) {
    state_->items.resize(count);
    state_->lanes.resize(std::max(1u, lanes));
    state_->window = std::max<std::size_t>(1, window);
  }

  std::unique_ptr<State> state_;
};

// Stretches of one fan_out at most. Its lists (the candidates' offers, the page's picks) take a
// fraction of their pass: past four, more stretches shorten it little, while each thread that
// allocates takes a heap arena of its own, which the process keeps.
inline constexpr unsigned MAX_STRETCHES = 4;

// The list [0, count) cut in equal stretches, one per thread and processor at most (MAX_STRETCHES)
// and none shorter than `least` items (one stretch for a list shorter than twice that),
// `make(begin, end)` run on each at once, the first on the caller's thread; returns their results
// in list order. Rethrows the first stretch's exception in list order.
template <typename Make>
auto fan_out(std::size_t count, std::size_t least, Make make)
    -> std::vector<std::invoke_result_t<Make&, std::size_t, std::size_t>> {
  using R = std::invoke_result_t<Make&, std::size_t, std::size_t>;
  const std::size_t stretches = std::clamp<std::size_t>(std::min({threads(), processors(), MAX_STRETCHES}), 1,
                                                        count / std::max<std::size_t>(least, 1) + 1);
  const std::size_t per = (count + stretches - 1) / stretches;
  std::vector<Ahead<R>> others;
  others.reserve(stretches);
  for (std::size_t s = 1; s < stretches; ++s) {
    const std::size_t begin = std::min(count, s * per);
    const std::size_t end = std::min(count, begin + per);
    others.push_back(run([&make, begin, end] { return make(begin, end); }));
  }
  std::vector<R> results;
  results.reserve(stretches);
  results.push_back(make(0, std::min(count, per)));
  for (Ahead<R>& other : others) results.push_back(other.get());
  return results;
}

// Pieces of work handed in one after another, done beside the caller at most `window` at a time,
// their results handed to `take` on the caller's thread in the order the pieces were given. A
// piece no thread can take is done in push() itself.
template <typename T>
class Relay {
 public:
  Relay(std::size_t window, std::function<void(T&&)> take)
      : window_(std::max<std::size_t>(1, window)), take_(std::move(take)) {}
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  // Waits for the pieces still in flight (their results are not taken).
  ~Relay() = default;

  // Hands `work()` out, then takes every result that is ready in order, waiting for the oldest while
  // `window` pieces are in flight.
  template <typename Work>
  void push(Work work) {
    Ahead<T> ahead = run(std::move(work));
    if (!ahead.beside()) {
      // Done here, after the pieces before it.
      finish();
      take_(ahead.get());
      return;
    }
    flight_.push_back(std::move(ahead));
    while (!flight_.empty() && (flight_.size() > window_ || flight_.front().ready())) take_first();
  }
  // Takes every result still to come.
  void finish() {
    while (!flight_.empty()) take_first();
  }

 private:
  void take_first() {
    Ahead<T> first = std::move(flight_.front());
    flight_.erase(flight_.begin());
    take_(first.get());
  }

  std::size_t window_;
  std::function<void(T&&)> take_;
  std::vector<Ahead<T>> flight_;
};

template <typename T>
Ahead<void> let_go(T held) {
  auto kept = std::make_shared<std::optional<T>>(std::move(held));
  Ahead<void> ahead = run([kept] {
    kept->reset();
    common::return_freed_heap();
  });
  if (!ahead.beside()) ahead.get();
  return ahead;
}

}  // namespace db::beside
