#include "ledger_backend/server/event_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ledger_backend/common/log.h"
#include "ledger_backend/server/http_connection.h"
#include "ledger_backend/server/http_server.h"
#include "ledger_backend/server/interrupts.h"
#include "ledger_backend/server/request_parser.h"
#include "ledger_backend/server/request_workers.h"
#include "ledger_backend/server/route_table.h"
#include "ledger_backend/server/worker_pool.h"

namespace server {
namespace {

constexpr common::Logger logger{"ledger_backend.server"};

using Clock = std::chrono::steady_clock;

// After the answer, unread request bytes are drained for at most this long (and this many bytes)
// so that closing does not reset the connection before the client has read an early answer.
constexpr auto LINGER_TIME = std::chrono::seconds(2);
constexpr std::size_t LINGER_BYTES = 16u << 20;
constexpr std::size_t READ_CHUNK = 16384;
// Bytes read from one connection per wake-up, so one fast sender cannot starve the others.
constexpr std::size_t READ_BUDGET = 256 * 1024;
constexpr int ACCEPT_BATCH = 64;
// How often heavy requests waiting are looked at (see wait_millis).
constexpr auto HEAVY_WAIT_LOOK = std::chrono::milliseconds(100);
constexpr int MAX_EVENTS = 256;

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

// The base's own answer to a request it cannot serve (unparsable head, unknown method). The
// message may quote the request, so it is escaped before it goes into the page.
std::string base_error_answer(int status, const std::string& message, bool head_only) {
  std::string body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" +
                     std::to_string(status) + "</title></head>\n<body><h1>" +
                     std::to_string(status) + " " + std::string(reason_phrase(status)) +
                     "</h1><p>" + html_escape(message) + "</p></body></html>\n";
  std::string answer = format_response_head(status, {{"Connection", "close"},
                                                     {"Content-Type", "text/html; charset=utf-8"},
                                                     {"Content-Length", std::to_string(body.size())}});
  if (!head_only) answer += body;
  return answer;
}

// Writes a small answer without waiting: a fresh connection's send buffer always holds it, and a
// peer that has gone simply does not get it.
void send_now(int fd, std::string_view data) { send_some(fd, data); }

std::string peer_text(const sockaddr_in& peer) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

// One run of serve_forever: the epoll loop over the listening socket, the wake-up pipes and every
// open connection, and the worker pool it feeds.
class ServeLoop {
 public:
  ServeLoop(std::shared_ptr<LedgerHTTPServer> server, int listen_fd, int wake_fd, int wake_write_fd)
      : server_(std::move(server)),
        handback_(std::make_shared<Handback>(server_->max_held_answer_bytes, server_->max_buffered_body_bytes)),
        listen_fd_(listen_fd),
        wake_fd_(wake_fd),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (!epoll_) throw os_error("epoll_create1");
    try {
      // A spare descriptor, given up to refuse a connection should the process run out.
      reserve_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      handback_->wake_fd = wake_write_fd;
      for (int fd : {listen_fd_, wake_fd_, interrupt_wake_fd()}) {
        if (fd >= 0 && !watch(EPOLL_CTL_ADD, fd, EPOLLIN)) throw os_error("epoll_ctl");
      }
      PoolLimits limits{static_cast<std::size_t>(WORKER_THREADS), static_cast<std::size_t>(MAX_WORKER_THREADS),
                        WORKER_IDLE_TIMEOUT,
                        std::clamp<std::size_t>(server_->max_heavy_workers, 1, MAX_WORKER_THREADS),
                        server_->max_waiting_heavy};
      // The workers hold the server and the hand-back by shared_ptr: one left busy when the loop
      // ends keeps both alive until its request is done. A heavy request starts only while the
      // answers held are below their bound: its answer may be large, and it must not be built
      // while there is no room to hold it. One that its route says would be answered from an
      // answer held already (another reader's page) holds nothing more and starts regardless.
      pool_.emplace(
          limits,
          [server = server_, handback = handback_](Job& job) { serve_job(*server, *handback, job); },
          [db_path = server_->db_path](const std::function<void()>& run) { with_worker_ledger(db_path, run); },
          [handback = handback_.get(), db_path = server_->db_path](const Job& job) {
            return handback->answers.has_room() ||
                   (job.served_from_held != nullptr && job.served_from_held(db_path, handback->answers));
          });
    } catch (...) {
      finish();
      throw;
    }
  }

  ~ServeLoop() { finish(); }
  ServeLoop(const ServeLoop&) = delete;
  ServeLoop& operator=(const ServeLoop&) = delete;

  // Serves until `should_stop` says so, then stops as run_event_loop describes.
  void run(const std::function<bool()>& should_stop) {
    epoll_event events[MAX_EVENTS];
    while (true) {
      if (!stopping_ && should_stop()) begin_stopping();
      if (stopping_ && (checked_out_ == 0 && conns_.empty())) break;
      if (stopping_ && Clock::now() >= grace_deadline_) break;
      int ready = ::epoll_wait(epoll_.get(), events, MAX_EVENTS, wait_millis());
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw os_error("epoll_wait");
      }
      for (int i = 0; i < ready; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listen_fd_) {
          if (!stopping_) accept_ready();
        } else if (fd == wake_fd_ || fd == interrupt_wake_fd()) {
          // Only a wake-up: its cause (a flag, a finished request) is looked at on every turn.
          drain_pipe(fd);
        } else if (auto it = conns_.find(fd); it != conns_.end()) {
          if (it->second.phase == Phase::Send) {
            on_writable(it->second);
          } else {
            on_readable(it->second);
          }
        }
      }
      take_back_served();
      pool_->reap();
      expire(Clock::now());
      refuse_waited_too_long(Clock::now());
      // What was sent or dropped this turn may have made room for a heavy request waiting.
      pool_->nudge();
    }
  }

 private:
  // A connection the loop holds: its request arriving (Head, Body), its answer going out to a
  // slow reader (Send), or the answer out and the connection closing (Linger).
  enum class Phase { Head, Body, Send, Linger };

  struct Conn {
    UniqueFd socket;
    std::string peer;
    Phase phase = Phase::Head;
    std::string received;
    HeadParse head;
    std::size_t complete_at = 0;  // size of head plus declared body
    std::size_t next_parse_at = MAX_REQUEST_LINE_BYTES + 1;
    BudgetShare body_share;
    HeldAnswer unsent;
    // When the phase ends; every connection held is on `timers_` under it.
    Clock::time_point deadline;
    // Sending: when the client last took some of the answer, and how much of it the socket held
    // then. While sending, the timer fires a few times per send timeout to look.
    Clock::time_point last_progress;
    std::size_t in_flight = 0;
    std::size_t drained = 0;
  };

  // The one place a descriptor's interest is set: EPOLL_CTL_ADD, _MOD or _DEL.
  bool watch(int op, int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    return ::epoll_ctl(epoll_.get(), op, fd, &event) == 0;
  }

  // Takes a connection into the loop in `phase` until `deadline`; false (and the socket closed)
  // when epoll refuses it.
  bool adopt(UniqueFd socket, Phase phase, Clock::time_point deadline, Conn** adopted = nullptr) {
    const int fd = socket.get();
    if (!watch(EPOLL_CTL_ADD, fd, phase == Phase::Send ? EPOLLOUT : EPOLLIN)) return false;
    Conn& conn = conns_[fd];
    conn.socket = std::move(socket);
    conn.phase = phase;
    conn.deadline = deadline;
    timers_.emplace(deadline, fd);
    if (adopted != nullptr) *adopted = &conn;
    return true;
  }

  void set_deadline(Conn& conn, Clock::time_point deadline) {
    timers_.erase({conn.deadline, conn.socket.get()});
    conn.deadline = deadline;
    timers_.emplace(deadline, conn.socket.get());
  }

  std::size_t open_connections() const { return conns_.size() + checked_out_; }

  int wait_millis() const {
    std::optional<Clock::time_point> next;
    if (!timers_.empty()) next = timers_.begin()->first;
    if (stopping_ && (!next || grace_deadline_ < *next)) next = grace_deadline_;
    // Heavy requests waiting are looked at a few times a second: for their wait limit, and for room
    // made meanwhile by what the workers handed back or dropped.
    if (pool_->heavy_waiting() > 0) {
      const Clock::time_point soon = Clock::now() + HEAVY_WAIT_LOOK;
      if (!next || soon < *next) next = soon;
    }
    if (!next) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  }

  void accept_ready() {
    for (int i = 0; i < ACCEPT_BATCH; ++i) {
      sockaddr_in peer{};
      socklen_t length = sizeof(peer);
      UniqueFd socket(::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                                SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!socket) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE) && reserve_) {
          // Out of descriptors after all: free the spare one to take the connection off the queue
          // and refuse it, rather than leave the queue to fill while the loop spins.
          reserve_.reset();
          UniqueFd spare(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
          if (spare) refuse_busy(std::move(spare), "");
          reserve_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        }
        return;
      }
      std::string text = peer_text(peer);
      if (open_connections() >= server_->max_connections) {
        refuse_busy(std::move(socket), text);
        continue;
      }
      Conn* conn = nullptr;
      if (adopt(std::move(socket), Phase::Head, Clock::now() + server_->request_deadline, &conn)) {
        conn->peer = std::move(text);
      }
    }
  }

  void refuse_busy(UniqueFd socket, const std::string& peer) {
    if (!server_->quiet) {
      logger.warning(peer + " - code 503, message " + std::string(SERVER_BUSY_MESSAGE));
    }
    // Whatever the client has sent already is read first, so that closing does not reset the
    // connection under the answer.
    char buffer[4096];
    for (int i = 0; i < 16 && ::recv(socket.get(), buffer, sizeof(buffer), MSG_DONTWAIT) > 0; ++i) {
    }
    send_now(socket.get(), json_error_answer(503, SERVER_BUSY_MESSAGE));
    ::shutdown(socket.get(), SHUT_WR);
  }

  // Closes the connection; what it held (body share, unsent answer) is given back with it.
  void close_conn(Conn& conn) {
    const int fd = conn.socket.get();
    timers_.erase({conn.deadline, fd});
    conns_.erase(fd);  // closing also leaves the epoll set
  }

  // The answer is out: close the sending side, then read what the client still sends for a moment.
  void start_linger(Conn& conn) {
    if (conn.phase == Phase::Send && !watch(EPOLL_CTL_MOD, conn.socket.get(), EPOLLIN)) return close_conn(conn);
    ::shutdown(conn.socket.get(), SHUT_WR);
    conn.phase = Phase::Linger;
    conn.received.clear();
    conn.received.shrink_to_fit();
    conn.body_share = {};
    set_deadline(conn, Clock::now() + LINGER_TIME);
  }

  void answer_and_linger(Conn& conn, const std::string& answer) {
    send_now(conn.socket.get(), answer);
    start_linger(conn);
  }

  void log_refusal(const std::string& peer, int status, std::string_view message) const {
    if (!server_->quiet) {
      logger.warning(peer + " - code " + std::to_string(status) + ", message " + std::string(message));
    }
  }

  void on_readable(Conn& conn) {
    if (conn.phase == Phase::Linger) return drain_linger(conn);
    std::size_t budget = READ_BUDGET;
    while (budget > 0) {
      std::size_t want = READ_CHUNK;
      if (conn.phase == Phase::Body) want = std::min(want, conn.complete_at - conn.received.size());
      const std::size_t before = conn.received.size();
      conn.received.resize(before + want);
      ssize_t n = ::recv(conn.socket.get(), conn.received.data() + before, want, 0);
      conn.received.resize(before + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return close_conn(conn);
      }
      if (n == 0) {
        // The client closed its side. A head cut short gets no answer; a body cut short is served
        // as far as it came, as a request whose stream ended early.
        if (conn.phase == Phase::Head) return close_conn(conn);
        return dispatch(conn);
      }
      budget -= static_cast<std::size_t>(n);
      if (conn.phase == Phase::Head) {
        std::string_view fresh(conn.received.data() + before, static_cast<std::size_t>(n));
        if (fresh.find('\n') == std::string_view::npos && conn.received.size() < conn.next_parse_at) {
          continue;
        }
        if (!on_head_progress(conn)) return;
      } else if (conn.received.size() >= conn.complete_at) {
        return dispatch(conn);
      }
    }
  }

  // Sends what the slow reader takes now; the connection lingers once all of it is out. Being
  // writable again means the client has taken some of what was sent: the deadline moves on.
  void on_writable(Conn& conn) {
    switch (conn.unsent.send_to(conn.socket.get())) {
      case SendState::Done: return start_linger(conn);
      case SendState::Blocked:
        conn.last_progress = Clock::now();
        conn.in_flight = bytes_in_flight(conn.socket.get());
        return;
      case SendState::Failed: return close_conn(conn);
    }
  }

  // Parses what has arrived; returns false when the connection left the reading phase.
  bool on_head_progress(Conn& conn) {
    conn.head = parse_request_head(conn.received);
    switch (conn.head.state) {
      case HeadState::Incomplete: {
        // The parser can only change its mind at a line end or when a size limit is crossed.
        std::size_t line_end = conn.received.find('\n');
        conn.next_parse_at = line_end == std::string::npos
                                 ? MAX_REQUEST_LINE_BYTES + 1
                                 : line_end + 1 + MAX_HEADER_BLOCK_BYTES + 1;
        return true;
      }
      case HeadState::Empty:
        close_conn(conn);
        return false;
      case HeadState::Error:
        log_refusal(conn.peer, conn.head.error_status, conn.head.error_message);
        answer_and_linger(conn, base_error_answer(conn.head.error_status, conn.head.error_message, false));
        return false;
      case HeadState::Complete:
        break;
    }
    const ParsedRequest& request = conn.head.request;
    if (!is_served_method(request.method)) {
      std::string message = "Unsupported method ('" + request.method + "')";
      log_refusal(conn.peer, 501, message);
      answer_and_linger(conn, base_error_answer(501, message, request.method == "HEAD"));
      return false;
    }
    const std::size_t body_length = body_length_to_await(request);
    if (body_length > 0) {
      // The body is counted before any of it is read: a request that would pass the bound is
      // refused unread and never reaches a handler.
      if (!handback_->bodies.take(body_length)) {
        log_refusal(conn.peer, 503, BODIES_BUSY_MESSAGE);
        answer_and_linger(conn, json_error_answer(503, BODIES_BUSY_MESSAGE));
        return false;
      }
      conn.body_share = BudgetShare(handback_->bodies, body_length);
    }
    conn.complete_at = conn.head.head_length + body_length;
    if (conn.received.size() >= conn.complete_at) {
      dispatch(conn);
      return false;
    }
    conn.phase = Phase::Body;
    return true;
  }

  void dispatch(Conn& conn) {
    ServedFromHeld served_from_held = nullptr;
    const bool heavy = is_heavy_request(conn.head.request.method, conn.head.request.target, &served_from_held);
    const Lane lane = heavy ? Lane::Heavy : Lane::Light;
    const int fd = conn.socket.get();
    timers_.erase({conn.deadline, fd});
    watch(EPOLL_CTL_DEL, fd, 0);
    Job job;
    job.socket = std::move(conn.socket);
    job.peer = std::move(conn.peer);
    job.request = std::move(conn.head.request);
    job.pending = conn.received.substr(conn.head.head_length);
    job.body_share = std::move(conn.body_share);
    job.served_from_held = served_from_held;
    conns_.erase(fd);
    ++checked_out_;
    {
      std::lock_guard lock(handback_->mutex);
      handback_->busy_fds.insert(fd);
    }
    // Past the bound on heavy requests waiting, the pool hands the job back.
    if (!pool_->submit(job, lane)) refuse_job(job, HEAVY_BUSY_MESSAGE);
  }

  // A job taken back unserved: its connection is answered 503 `message` and closes.
  void refuse_job(Job& job, std::string_view message) {
    --checked_out_;
    const int fd = job.socket.get();
    {
      std::lock_guard lock(handback_->mutex);
      handback_->busy_fds.erase(fd);
    }
    log_refusal(job.peer, 503, message);
    send_now(fd, json_error_answer(503, message));
    job.body_share = {};
    if (adopt(std::move(job.socket), Phase::Linger, Clock::now() + LINGER_TIME)) ::shutdown(fd, SHUT_WR);
  }

  // Heavy requests that have waited the whole limit without starting are answered 503: for want
  // of room to hold their answer when that is what keeps them, else for want of a heavy worker.
  void refuse_waited_too_long(Clock::time_point now) {
    std::vector<Job> expired = pool_->take_waiting_since(now - server_->heavy_wait_limit);
    const std::string_view message = handback_->answers.has_room() ? HEAVY_BUSY_MESSAGE : ANSWERS_BUSY_MESSAGE;
    for (Job& job : expired) refuse_job(job, message);
  }

  void drain_linger(Conn& conn) {
    char buffer[16384];
    while (true) {
      ssize_t n = ::recv(conn.socket.get(), buffer, sizeof(buffer), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return close_conn(conn);
      conn.drained += static_cast<std::size_t>(n);
      if (conn.drained >= LINGER_BYTES) return close_conn(conn);
    }
  }

  // Connections whose request a worker has served come back here: to send what their client has
  // not taken yet, for as long as the client keeps taking some of it, and then to close.
  void take_back_served() {
    std::vector<Served> served;
    {
      std::lock_guard lock(handback_->mutex);
      served.swap(handback_->served);
    }
    for (Served& done : served) {
      --checked_out_;
      Conn* conn = nullptr;
      if (done.unsent.empty()) {
        const int fd = done.socket.get();
        if (adopt(std::move(done.socket), Phase::Linger, Clock::now() + LINGER_TIME)) ::shutdown(fd, SHUT_WR);
      } else if (adopt(std::move(done.socket), Phase::Send, next_progress_check(done.last_progress), &conn)) {
        conn->unsent = std::move(done.unsent);
        conn->last_progress = done.last_progress;
        // Compared with what the socket held after the worker's last write, not with what it
        // holds now: a client that read while the worker finished up (or while this loop was
        // busy) has made progress, however late the first look comes.
        conn->in_flight = done.in_flight;
      }
    }
  }

  void expire(Clock::time_point now) {
    while (!timers_.empty() && timers_.begin()->first <= now) {
      Conn& conn = conns_.at(timers_.begin()->second);
      if (conn.phase == Phase::Send && still_reading(conn, now)) continue;
      if (conn.phase == Phase::Body) {
        log_refusal(conn.peer, 400, BODY_TIMEOUT_MESSAGE);
        answer_and_linger(conn, json_error_answer(400, BODY_TIMEOUT_MESSAGE));
      } else {
        // A head still arriving is dropped unanswered; an answer whose reader took nothing for the
        // send timeout is cut short.
        close_conn(conn);
      }
    }
  }

  // When a sending connection whose answer last made progress at `last_progress` is looked at
  // next: a quarter of the send timeout from now, or when the timeout runs out if that is sooner.
  Clock::time_point next_progress_check(Clock::time_point last_progress) const {
    const auto look = std::max(std::chrono::milliseconds(1), server_->send_timeout / 4);
    return std::min(last_progress + server_->send_timeout, Clock::now() + look);
  }

  // A sending connection's timer fired. The socket tells whether the client has taken anything
  // since the last look (being writable again tells it only once a good part of what the socket
  // holds is gone). True, with the next look set, while the client has not been silent for the
  // whole send timeout.
  bool still_reading(Conn& conn, Clock::time_point now) {
    const std::size_t in_flight = bytes_in_flight(conn.socket.get());
    if (in_flight < conn.in_flight) conn.last_progress = now;
    conn.in_flight = in_flight;
    if (now - conn.last_progress >= server_->send_timeout) return false;
    set_deadline(conn, next_progress_check(conn.last_progress));
    return true;
  }

  void begin_stopping() {
    stopping_ = true;
    grace_deadline_ = Clock::now() + SHUTDOWN_GRACE;
    watch(EPOLL_CTL_DEL, listen_fd_, 0);
    // Requests still arriving are dropped; those with the workers are finished.
    std::vector<int> reading;
    for (const auto& [fd, conn] : conns_) {
      if (conn.phase == Phase::Head || conn.phase == Phase::Body) reading.push_back(fd);
    }
    for (int fd : reading) close_conn(conns_.at(fd));
    pool_->wind_down();
  }

  // Ends the run: cuts what is still busy, closes every connection and lets the workers go.
  void finish() {
    if (finished_) return;
    finished_ = true;
    // Idle workers end at once; one still inside a handler ends with it, unwaited for.
    std::deque<Job> unserved = pool_ ? pool_->stop() : std::deque<Job>{};
    {
      std::lock_guard lock(handback_->mutex);
      handback_->loop_running = false;
      // Their descriptors are forgotten before they close, so that no number taken again later
      // is shut down below.
      for (Job& job : unserved) handback_->busy_fds.erase(job.socket.get());
      // A worker blocked writing to one of these fails at once and closes it itself.
      for (int fd : handback_->busy_fds) ::shutdown(fd, SHUT_RDWR);
      handback_->served.clear();
    }
    unserved.clear();
    timers_.clear();
    conns_.clear();
  }

  std::shared_ptr<LedgerHTTPServer> server_;
  std::shared_ptr<Handback> handback_;
  std::optional<WorkerPool<Job>> pool_;
  int listen_fd_;
  int wake_fd_;
  UniqueFd epoll_;
  UniqueFd reserve_;
  std::unordered_map<int, Conn> conns_;
  std::set<std::pair<Clock::time_point, int>> timers_;
  std::size_t checked_out_ = 0;
  bool stopping_ = false;
  bool finished_ = false;
  Clock::time_point grace_deadline_;
};

}  // namespace

void run_event_loop(const std::shared_ptr<LedgerHTTPServer>& server, int listen_fd, int wake_fd, int wake_write_fd,
                    const std::function<bool()>& should_stop) {
  ServeLoop loop(server, listen_fd, wake_fd, wake_write_fd);
  loop.run(should_stop);
}

}  // namespace server
