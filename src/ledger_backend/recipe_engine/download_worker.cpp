/*
 * Runs one download on a detached thread while the caller waits on a one-place slot until the
 * deadline. The caller and the threads hold their shared state through shared_ptr, so nobody has
 * to join anybody. On a timeout the caller sets the cancel signal, hands session and response to a
 * second detached thread for closing, and throws; the worker looks at the signal between its
 * steps. A process-wide count of both kinds of thread lets an exiting program wait for them.
 */
#include "ledger_backend/recipe_engine/download_worker.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>
#include <variant>

namespace recipe_engine {
namespace {

// The detached threads this module started that have not finished yet.
struct BackgroundThreads {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
};

BackgroundThreads& background() {
  static auto* threads = new BackgroundThreads();  // never destroyed: a thread may outlive the statics
  return *threads;
}

// Counts one thread from before it starts until its body has run.
class Running {
 public:
  // Runs in the spawning thread, as a lambda capture, so the count is already raised when
  // _wait_for_background_threads is called right after a spawn.
  Running() {
    std::lock_guard<std::mutex> lock(background().mutex);
    ++background().running;
  }
  // Moving the lambda into the thread moves this token too; the source gives up its claim, so one
  // thread is subtracted exactly once.
  Running(Running&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  Running& operator=(Running&&) = delete;
  ~Running() {
    if (!counted_) return;
    {
      std::lock_guard<std::mutex> lock(background().mutex);
      --background().running;
    }
    background().idle.notify_all();
  }

 private:
  bool counted_ = true;
};

// A queue of capacity one: one put by the worker, at most one timed take by the caller.
class ResultSlot {
 public:
  using Result = std::variant<common::Json, std::exception_ptr>;

  void put(Result r) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // While a result is still waiting, a second one is dropped.
      if (value_) return;
      value_ = std::move(r);
    }
    cv_.notify_one();
  }

  std::optional<Result> take(double wait_seconds) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers a result put before the wait began as well as spurious wake-ups.
    cv_.wait_for(lock, std::chrono::duration<double>(wait_seconds), [&] { return value_.has_value(); });
    if (!value_) return std::nullopt;
    auto out = std::move(value_);
    // A moved-from optional still counts as holding a value, so it must be emptied explicitly.
    value_.reset();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result> value_;
};

// Everything one attempt shares between the caller, the worker and the cleanup thread; it lives
// until the last of them lets go.
struct Attempt {
  std::string url;
  double effective_deadline = 0;
  double connect_timeout = 0;
  double read_timeout = 0;
  net::TestRoute route;
  net::CancelEvent cancel_event;
  ResultSlot result_queue;
  std::shared_ptr<std::mutex> state_lock = std::make_shared<std::mutex>();
  std::shared_ptr<DownloadHolder> state = std::make_shared<DownloadHolder>();
};

void _fetch_worker(const std::shared_ptr<Attempt>& a) {
  std::shared_ptr<net::HttpSession> session;
  std::shared_ptr<net::HttpResponse> resp;
  std::optional<ResultSlot::Result> result;
  bool stopped_at_checkpoint = false;
  try {
    session = net::HttpSession::create(a->route);
    {
      // Publish first, check the signal second. The caller sets the signal before cleanup reads
      // the holder, so either cleanup finds this session or the check below sees the signal.
      std::lock_guard<std::mutex> lock(*a->state_lock);
      a->state->session = session;
    }
    if (a->cancel_event.is_set()) {
      stopped_at_checkpoint = true;
    } else {
      net::StreamOptions options;
      options.connect_timeout = a->connect_timeout;
      options.read_timeout = a->read_timeout;
      options.headers = {{"User-Agent", std::string(PRICE_USER_AGENT)},
                         {"Accept-Encoding", "gzip, deflate"},
                         {"Accept", "*/*"}};
      options.response_hook = [](net::HttpResponse& r) { _reject_non_200_response_hook(r); };
      resp = session->open(a->url, options);
      {
        std::lock_guard<std::mutex> lock(*a->state_lock);
        a->state->resp = resp;
      }
      if (a->cancel_event.is_set()) {
        stopped_at_checkpoint = true;
      } else {
        if (resp->status_code() != 200) {
          throw PriceRefreshError("元数据接口返回非 200 状态码：" + std::to_string(resp->status_code()));
        }
        result = _read_bounded_json_sync(*resp, a->effective_deadline, &a->cancel_event);
      }
    }
  } catch (...) {
    // Nothing may escape a thread's body, or the process would terminate; the failure travels to
    // the caller as the result instead.
    result = std::current_exception();
  }
  // Closing comes before the put, so a caller that receives a result finds the connection already
  // closed. Either pointer is null if the failure came early.
  _force_close_response(resp.get(), session.get());
  if (!stopped_at_checkpoint && result) a->result_queue.put(std::move(*result));
}

// Rethrows the stored exception to sort it by type: the module's own time-out and the HTTP
// client's both count.
bool is_timeout(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const RefreshTimeoutError&) {
    return true;
  } catch (const net::HttpTimeoutError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

void _reject_non_200_response_hook(net::HttpResponse& resp) {
  if (resp.status_code() == 200) return;
  _force_close_response(&resp, nullptr);
  throw PriceRefreshError("元数据接口返回非 200 状态码：" + std::to_string(resp.status_code()));
}

void _force_close_response(net::HttpResponse* resp, net::HttpSession* session) noexcept {
  // The transport under the response is libcurl's connection; closing the response stops its
  // transfer, closing the session stops anything still driven through it.
  if (resp) resp->close();
  if (session) session->close();
}

void _spawn_nonblocking_cleanup(std::shared_ptr<std::mutex> state_lock,
                                std::shared_ptr<DownloadHolder> state) {
  std::thread([running = Running(), state_lock = std::move(state_lock), state = std::move(state)] {
    std::shared_ptr<net::HttpResponse> resp;
    std::shared_ptr<net::HttpSession> session;
    {
      // Only the pointers are copied under the lock; closing happens outside it, so the worker is
      // not held up when it stores an entry.
      std::lock_guard<std::mutex> lock(*state_lock);
      resp = state->resp;
      session = state->session;
    }
    _force_close_response(resp.get(), session.get());
  }).detach();
}

common::Json _default_fetch_json(const std::string& url, double timeout, std::optional<double> deadline,
                                 const net::TestRoute& route) {
  const double effective_deadline = deadline ? *deadline : monotonic_now() + timeout;
  const double rem = effective_deadline - monotonic_now();
  // Written as a negation so that a NaN remainder is refused as well.
  if (!(rem > 0)) throw RefreshTimeoutError();

  auto attempt = std::make_shared<Attempt>();
  attempt->url = url;
  attempt->route = route;
  attempt->effective_deadline = effective_deadline;
  // With 20 s left, connecting gets 5 s and reading 20 s; with 0.02 s left, both are raised to
  // 0.05 s.
  attempt->connect_timeout = std::min(5.0, std::max(0.05, rem));
  attempt->read_timeout = std::max(0.05, rem);

  std::thread([running = Running(), attempt] { _fetch_worker(attempt); }).detach();

  // Measured again because starting the thread took time; at least 0.01 s is waited.
  const double wait_sec = std::max(0.01, effective_deadline - monotonic_now());
  auto taken = attempt->result_queue.take(wait_sec);
  if (!taken) {
    // The signal must be set before the cleanup thread starts, since the worker may still be about
    // to store its session or response.
    attempt->cancel_event.set();
    _spawn_nonblocking_cleanup(attempt->state_lock, attempt->state);
    throw RefreshTimeoutError();
  }
  if (auto* value = std::get_if<common::Json>(&*taken)) {
    // A value that arrives at or past the deadline is discarded and reported as a time-out.
    if (monotonic_now() >= effective_deadline) throw RefreshTimeoutError();
    return std::move(*value);
  }
  auto failure = std::get<std::exception_ptr>(*taken);
  if (is_timeout(failure) || monotonic_now() >= effective_deadline) throw RefreshTimeoutError();
  std::rethrow_exception(failure);
}

bool _wait_for_background_threads(double seconds) {
  std::unique_lock<std::mutex> lock(background().mutex);
  return background().idle.wait_for(lock, std::chrono::duration<double>(seconds),
                                    [] { return background().running == 0; });
}

}  // namespace recipe_engine
