#include "ledger_backend/server/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ledger_backend/common/log.h"
#include "ledger_backend/config/paths.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/server/http_connection.h"
#include "ledger_backend/server/request_handler.h"
#include "ledger_backend/server/worker_pool.h"

namespace server {
namespace {

constexpr common::Logger logger{"ledger_backend.server"};

using Clock = std::chrono::steady_clock;

// After the answer, unread request bytes are drained for at most this long (and this many bytes)
// so that closing does not reset the connection before the client has read an early answer.
constexpr auto LINGER_TIME = std::chrono::seconds(2);
constexpr std::size_t LINGER_BYTES = 16u << 20;
constexpr int LISTEN_BACKLOG = 1024;
// The descriptor limit the server asks for (never above the hard limit).
constexpr rlim_t DESCRIPTOR_TARGET = 65536;
constexpr std::size_t READ_CHUNK = 16384;
// Bytes read from one connection per wake-up, so one fast sender cannot starve the others.
constexpr std::size_t READ_BUDGET = 256 * 1024;
constexpr int ACCEPT_BATCH = 64;
constexpr int MAX_EVENTS = 256;

// Interrupt state shared with the SIGINT handler.
int g_interrupt_pipe[2] = {-1, -1};
volatile std::sig_atomic_t g_serving = 0;
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_interrupt(int) {
  int saved_errno = errno;
  if (g_serving > 0) {
    g_interrupted = 1;
    char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(g_interrupt_pipe[1], &byte, 1);
  } else {
    static const char note[] = "KeyboardInterrupt: 启动完成前收到中断，进程退出\n";
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, note, sizeof(note) - 1);
    ::_exit(130);
  }
  errno = saved_errno;
}

void drain_pipe(int fd) {
  char buffer[64];
  while (::read(fd, buffer, sizeof(buffer)) > 0) {
  }
}

std::system_error os_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// Raises the soft descriptor limit towards DESCRIPTOR_TARGET (once per process) and returns the
// limit in force.
rlim_t descriptor_limit() {
  static const rlim_t limit = [] {
    rlimit current{};
    if (::getrlimit(RLIMIT_NOFILE, &current) != 0) return static_cast<rlim_t>(1024);
    rlim_t wanted = std::min(current.rlim_max, DESCRIPTOR_TARGET);
    if (current.rlim_cur != RLIM_INFINITY && current.rlim_cur < wanted) {
      rlimit raised{wanted, current.rlim_max};
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) current.rlim_cur = wanted;
    }
    return current.rlim_cur == RLIM_INFINITY ? DESCRIPTOR_TARGET : current.rlim_cur;
  }();
  return limit;
}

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

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string peer_text(const sockaddr_in& peer) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

// A complete request on its way to a worker. The body's share of the server's bound is held
// until the worker is done with the request.
struct Job {
  UniqueFd socket;
  std::string peer;
  ParsedRequest request;
  std::string pending;
  BudgetShare body_share;
};

// A connection whose request a worker has served, on its way back to the serve loop: what the
// client's socket has not taken of the answer yet, and when the answer last made progress.
struct Served {
  UniqueFd socket;
  HeldAnswer unsent;
  Clock::time_point last_progress;
};

// What the serve loop and its workers share besides the pool. Held by shared_ptr, so that a worker
// still inside a handler when the loop has given up on it keeps it alive.
struct Handback {
  Handback(std::size_t answer_limit, std::size_t body_limit) : answers(answer_limit), bodies(body_limit) {}

  std::mutex mutex;
  // Connections handed to workers (queued or being served), and those handed back.
  std::unordered_set<int> busy_fds;
  std::vector<Served> served;
  bool loop_running = true;
  int wake_fd = -1;
  // Answer bytes waiting for slow readers, and request-body bytes being read or served.
  ByteBudget answers;
  ByteBudget bodies;
};

// Runs the handler for one complete request. Nothing escapes: an error that the dispatcher lets
// through ends only this request, with a note on standard error. What the socket has not taken of
// the answer comes back with the connection, for the serve loop to send.
Served serve_request(LedgerHTTPServer& server, Job& job, ByteBudget& answers) noexcept {
  HttpConnection conn;
  conn.fd = job.socket.get();
  conn.peer = std::move(job.peer);
  conn.request = std::move(job.request);
  conn.pending = std::move(job.pending);
  conn.unsent = HeldAnswer(&answers);
  conn.send_timeout = server.send_timeout;
  try {
    LedgerRequestHandler handler(server, conn);
    handler._dispatch(conn.request.method);
  } catch (...) {
    logger.warning("[ledger-server] 处理来自 " + conn.peer + " 的请求时出错: " +
                      describe(std::current_exception()));
  }
  Served served;
  served.socket = std::move(job.socket);
  served.unsent = std::move(conn.unsent);
  served.last_progress = conn.last_progress().value_or(Clock::now());
  return served;
}

thread_local db::KeptConnection* t_worker_ledger = nullptr;

// Every worker thread keeps one ledger connection for its whole life: opening a connection per
// request costs more than most requests, and every lease brings it up to date as a fresh one
// would be.
void with_worker_ledger(const std::string& db_path, const std::function<void()>& run) {
  db::KeptConnection ledger(db_path);
  t_worker_ledger = &ledger;
  struct Unset {
    ~Unset() { t_worker_ledger = nullptr; }
  } unset;
  run();
}

// Serves one job on a worker and hands the connection back to the serve loop.
void serve_job(LedgerHTTPServer& server, Handback& handback, Job& job) {
  const int fd = job.socket.get();
  Served served = serve_request(server, job, handback.answers);
  // The request is done with its body: its share is free before the client can see the end.
  job.body_share = {};
  std::lock_guard lock(handback.mutex);
  handback.busy_fds.erase(fd);
  // Once the loop has ended, the connection closes here as `served` goes.
  if (handback.loop_running) {
    handback.served.push_back(std::move(served));
    char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(handback.wake_fd, &byte, 1);
  }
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
      for (int fd : {listen_fd_, wake_fd_, g_interrupt_pipe[0]}) {
        if (fd >= 0 && !watch(EPOLL_CTL_ADD, fd, EPOLLIN)) throw os_error("epoll_ctl");
      }
      PoolLimits limits{static_cast<std::size_t>(WORKER_THREADS), static_cast<std::size_t>(MAX_WORKER_THREADS),
                        WORKER_IDLE_TIMEOUT};
      // The workers hold the server and the hand-back by shared_ptr: one left busy when the loop
      // ends keeps both alive until its request is done.
      pool_.emplace(
          limits,
          [server = server_, handback = handback_](Job& job) { serve_job(*server, *handback, job); },
          [db_path = server_->db_path](const std::function<void()>& run) { with_worker_ledger(db_path, run); });
    } catch (...) {
      finish();
      throw;
    }
  }

  ~ServeLoop() { finish(); }
  ServeLoop(const ServeLoop&) = delete;
  ServeLoop& operator=(const ServeLoop&) = delete;

  // Serves until `should_stop` says so, then stops as serve_forever describes.
  template <typename StopCheck>
  void run(StopCheck should_stop) {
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
        } else if (fd == wake_fd_ || fd == g_interrupt_pipe[0]) {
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

  void log_refusal(const Conn& conn, int status, std::string_view message) const {
    if (!server_->quiet) {
      logger.warning(conn.peer + " - code " + std::to_string(status) + ", message " +
                        std::string(message));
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
        log_refusal(conn, conn.head.error_status, conn.head.error_message);
        answer_and_linger(conn, base_error_answer(conn.head.error_status, conn.head.error_message, false));
        return false;
      case HeadState::Complete:
        break;
    }
    const ParsedRequest& request = conn.head.request;
    if (!is_served_method(request.method)) {
      std::string message = "Unsupported method ('" + request.method + "')";
      log_refusal(conn, 501, message);
      answer_and_linger(conn, base_error_answer(501, message, request.method == "HEAD"));
      return false;
    }
    const std::size_t body_length = body_length_to_await(request);
    if (body_length > 0) {
      // The body is counted before any of it is read: a request that would pass the bound is
      // refused unread and never reaches a handler.
      if (!handback_->bodies.take(body_length)) {
        log_refusal(conn, 503, BODIES_BUSY_MESSAGE);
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
    const int fd = conn.socket.get();
    timers_.erase({conn.deadline, fd});
    watch(EPOLL_CTL_DEL, fd, 0);
    Job job;
    job.socket = std::move(conn.socket);
    job.peer = std::move(conn.peer);
    job.request = std::move(conn.head.request);
    job.pending = conn.received.substr(conn.head.head_length);
    job.body_share = std::move(conn.body_share);
    conns_.erase(fd);
    ++checked_out_;
    {
      std::lock_guard lock(handback_->mutex);
      handback_->busy_fds.insert(fd);
    }
    pool_->submit(std::move(job));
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
        conn->in_flight = bytes_in_flight(conn->socket.get());
      }
    }
  }

  void expire(Clock::time_point now) {
    while (!timers_.empty() && timers_.begin()->first <= now) {
      Conn& conn = conns_.at(timers_.begin()->second);
      if (conn.phase == Phase::Send && still_reading(conn, now)) continue;
      if (conn.phase == Phase::Body) {
        log_refusal(conn, 400, BODY_TIMEOUT_MESSAGE);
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

const ServerOptions& module_defaults() {
  static const ServerOptions defaults = [] {
    ServerOptions o;
    o.host = std::string(config::DEFAULT_HOST);
    o.port = config::DEFAULT_PORT();
    o.db_path = config::STARTUP_DB_PATH();
    o.secrets_path = config::STARTUP_SECRETS_PATH();
    o.excel_path = config::DEFAULT_EXCEL_PATH();
    o.web_dir = config::WEB_DIR();
    return o;
  }();
  return defaults;
}

LedgerHTTPServer::LedgerHTTPServer(const std::string& host, std::int64_t port) {
  const rlim_t limit = descriptor_limit();
  max_connections = limit > RESERVED_DESCRIPTORS + 16
                        ? std::min<std::size_t>(MAX_OPEN_CONNECTIONS, limit - RESERVED_DESCRIPTORS)
                        : 16;
  // Members close what they hold should construction fail part way.
  listen_socket_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_socket_) throw os_error("socket");
  if (allow_reuse_address) {
    int on = 1;
    if (::setsockopt(listen_socket_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
      throw os_error("setsockopt(SO_REUSEADDR)");
    }
  }
  server_bind(host, port);
  if (::listen(listen_socket_.get(), LISTEN_BACKLOG) != 0) throw os_error("listen");
  // accept() must never block the loop when a queued connection went away meanwhile.
  if (::fcntl(listen_socket_.get(), F_SETFL, ::fcntl(listen_socket_.get(), F_GETFL) | O_NONBLOCK) != 0) {
    throw os_error("fcntl(O_NONBLOCK)");
  }
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) throw os_error("pipe");
  wake_read_.reset(pipe_ends[0]);
  wake_write_.reset(pipe_ends[1]);
}

LedgerHTTPServer::~LedgerHTTPServer() = default;

void LedgerHTTPServer::server_bind(const std::string& host, std::int64_t port) {
  if (port < 0 || port > 65535) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "bind(): port must be 0-65535, got " + std::to_string(port));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (host.empty()) {
    address.sin_addr.s_addr = htonl(INADDR_ANY);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
      throw std::system_error(std::make_error_code(std::errc::address_not_available),
                              "无法解析监听地址 " + host + ": " + ::gai_strerror(rc));
    }
    address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  }
  if (::bind(listen_socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    throw os_error("bind " + host + ":" + std::to_string(port));
  }
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  if (::getsockname(listen_socket_.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    throw os_error("getsockname");
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &bound.sin_addr, text, sizeof(text));
  server_address = {text, ntohs(bound.sin_port)};
  // The bound address as text; no reverse lookup of a fully qualified name.
  server_name = server_address.first;
  server_port = server_address.second;
}

void LedgerHTTPServer::serve_forever() {
  std::shared_ptr<LedgerHTTPServer> self = weak_from_this().lock();
  if (!self) throw std::logic_error("serve_forever needs a server owned by shared_ptr");
  if (!listen_socket_) throw std::logic_error("serve_forever after server_close");
  g_serving = g_serving + 1;
  struct ServingScope {
    ~ServingScope() { g_serving = g_serving - 1; }
  } serving_scope;

  if (shutdown_requested_) {
    // A shutdown asked for before the loop began also ends it; the next loop starts afresh.
    drain_pipe(wake_read_.get());
    shutdown_requested_ = false;
    return;
  }
  bool interrupted = false;
  {
    ServeLoop loop(self, listen_socket_.get(), wake_read_.get(), wake_write_.get());
    loop.run([&] {
      if (g_interrupted) {
        g_interrupted = 0;
        if (g_interrupt_pipe[0] >= 0) drain_pipe(g_interrupt_pipe[0]);
        interrupted = true;
      }
      return interrupted || shutdown_requested_.load();
    });
  }
  drain_pipe(wake_read_.get());
  shutdown_requested_ = false;
  if (interrupted) {
    g_interrupted = 0;  // a second interrupt while stopping says nothing new
    throw KeyboardInterrupt();
  }
}

void LedgerHTTPServer::shutdown() {
  shutdown_requested_ = true;
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wake_write_.get(), &byte, 1);
}

void LedgerHTTPServer::server_close() { listen_socket_.reset(); }

std::shared_ptr<LedgerHTTPServer> create_server(const ServerOptions& options) {
  auto server = std::make_shared<LedgerHTTPServer>(options.host, options.port);
  server->db_path = options.db_path;
  server->secrets_path = options.secrets_path;
  server->excel_path = options.excel_path;
  server->auth_token = options.auth_token;
  server->quiet = true;
  server->web_dir = options.web_dir;
  server->test_route = options.test_route;
  // Create or migrate the database before the first request; a failure discards the server.
  db::init_db(server->db_path).close();
  return server;
}

db::KeptConnection* worker_ledger_connection() { return t_worker_ledger; }

void install_interrupt_handler() {
  if (g_interrupt_pipe[0] < 0 && ::pipe2(g_interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw os_error("pipe");
  }
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the serve loop's poll wakes with EINTR
  if (::sigaction(SIGINT, &action, nullptr) != 0) throw os_error("sigaction");
}

void defer_interrupts_to_serve_loop() { g_serving = g_serving + 1; }

bool is_loopback_host(const std::string& host) {
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return true;
  bool loopback = true;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    auto ip = ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
    if ((ip >> 24) != 127) loopback = false;
  }
  ::freeaddrinfo(found);
  return loopback;
}

}  // namespace server
