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
#include <list>
#include <mutex>
#include <optional>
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
void send_now(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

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

// A complete request on its way to a worker.
struct Job {
  int fd = -1;
  std::string peer;
  ParsedRequest request;
  std::string pending;
};

// What the serve loop and its workers share. Held by shared_ptr, so that a worker still inside a
// handler when the loop has given up on it keeps it alive.
struct WorkQueue {
  std::mutex mutex;
  std::condition_variable work_ready;
  std::deque<Job> jobs;
  // Connections handed to workers (queued or being served), and those handed back for closing.
  std::unordered_set<int> busy_fds;
  std::vector<int> finished;
  int busy_workers = 0;
  bool stopping = false;
  bool loop_running = true;
  int wake_fd = -1;
};

struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> in_job = std::make_shared<std::atomic<bool>>(false);
};

// Runs the handler for one complete request. Nothing escapes: an error that the dispatcher lets
// through ends only this request, with a note on standard error.
void serve_request(LedgerHTTPServer& server, Job& job) noexcept {
  HttpConnection conn;
  conn.fd = job.fd;
  conn.peer = std::move(job.peer);
  conn.request = std::move(job.request);
  conn.pending = std::move(job.pending);
  try {
    LedgerRequestHandler handler(server, conn);
    handler._dispatch(conn.request.method);
  } catch (...) {
    logger.warning("[ledger-server] 处理来自 " + conn.peer + " 的请求时出错: " +
                      describe(std::current_exception()));
  }
}

thread_local db::KeptConnection* t_worker_ledger = nullptr;

void worker_main(std::shared_ptr<LedgerHTTPServer> server, std::shared_ptr<WorkQueue> queue,
                 std::shared_ptr<std::atomic<bool>> in_job) {
  // Opening a connection per request costs more than most requests: the worker keeps one, which
  // every lease brings up to date as a fresh one would be.
  db::KeptConnection ledger(server->db_path);
  t_worker_ledger = &ledger;
  struct Unset {
    ~Unset() { t_worker_ledger = nullptr; }
  } unset;
  while (true) {
    Job job;
    {
      std::unique_lock lock(queue->mutex);
      queue->work_ready.wait(lock, [&] { return queue->stopping || !queue->jobs.empty(); });
      if (queue->jobs.empty()) return;
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
      in_job->store(true);
    }
    const int fd = job.fd;
    serve_request(*server, job);
    std::lock_guard lock(queue->mutex);
    in_job->store(false);
    queue->busy_fds.erase(fd);
    if (queue->loop_running) {
      queue->finished.push_back(fd);
      char byte = 1;
      [[maybe_unused]] ssize_t ignored = ::write(queue->wake_fd, &byte, 1);
    } else {
      ::close(fd);
    }
  }
}

// One run of serve_forever: the epoll loop over the listening socket, the wake-up pipes and every
// open connection, and the worker pool it feeds.
class ServeLoop {
 public:
  ServeLoop(std::shared_ptr<LedgerHTTPServer> server, int listen_fd, int wake_fd, int wake_write_fd)
      : server_(std::move(server)), listen_fd_(listen_fd), wake_fd_(wake_fd) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) throw os_error("epoll_create1");
    try {
      // A spare descriptor, given up to refuse a connection should the process run out.
      reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      queue_->wake_fd = wake_write_fd;
      watch(listen_fd_);
      watch(wake_fd_);
      if (g_interrupt_pipe[0] >= 0) watch(g_interrupt_pipe[0]);
      workers_.reserve(WORKER_THREADS);
      for (int i = 0; i < WORKER_THREADS; ++i) {
        Worker worker;
        worker.thread = std::thread(worker_main, server_, queue_, worker.in_job);
        workers_.push_back(std::move(worker));
      }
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
      int ready = ::epoll_wait(epoll_fd_, events, MAX_EVENTS, wait_millis());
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
          on_readable(it->second);
        }
      }
      take_back_finished();
      expire(Clock::now());
    }
  }

 private:
  enum class Phase { Head, Body, Linger };

  struct Conn {
    int fd = -1;
    std::string peer;
    Phase phase = Phase::Head;
    std::string received;
    HeadParse head;
    std::size_t complete_at = 0;  // size of head plus declared body
    std::size_t next_parse_at = MAX_REQUEST_LINE_BYTES + 1;
    Clock::time_point deadline;
    std::list<int>::iterator timer;
    std::size_t drained = 0;
  };

  void watch(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) throw os_error("epoll_ctl");
  }

  std::list<int>& timers_of(Phase phase) { return phase == Phase::Linger ? linger_timers_ : read_timers_; }

  std::size_t open_connections() const { return conns_.size() + checked_out_; }

  int wait_millis() const {
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    if (!read_timers_.empty()) consider(conns_.at(read_timers_.front()).deadline);
    if (!linger_timers_.empty()) consider(conns_.at(linger_timers_.front()).deadline);
    if (stopping_) consider(grace_deadline_);
    if (!next) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  }

  void accept_ready() {
    for (int i = 0; i < ACCEPT_BATCH; ++i) {
      sockaddr_in peer{};
      socklen_t length = sizeof(peer);
      int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE) && reserve_fd_ >= 0) {
          // Out of descriptors after all: free the spare one to take the connection off the queue
          // and refuse it, rather than leave the queue to fill while the loop spins.
          ::close(reserve_fd_);
          int spare = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (spare >= 0) refuse_busy(spare, "");
          reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        return;
      }
      std::string text = peer_text(peer);
      if (open_connections() >= server_->max_connections) {
        refuse_busy(fd, text);
        continue;
      }
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
        ::close(fd);
        continue;
      }
      Conn& conn = conns_[fd];
      conn.fd = fd;
      conn.peer = std::move(text);
      conn.deadline = Clock::now() + server_->request_deadline;
      conn.timer = read_timers_.insert(read_timers_.end(), fd);
    }
  }

  void refuse_busy(int fd, const std::string& peer) {
    if (!server_->quiet) {
      logger.warning(peer + " - code 503, message " + std::string(SERVER_BUSY_MESSAGE));
    }
    // Whatever the client has sent already is read first, so that closing does not reset the
    // connection under the answer.
    char buffer[4096];
    for (int i = 0; i < 16 && ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0; ++i) {
    }
    send_now(fd, json_error_answer(503, SERVER_BUSY_MESSAGE));
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  void close_conn(Conn& conn) {
    timers_of(conn.phase).erase(conn.timer);
    ::close(conn.fd);  // also leaves the epoll set
    conns_.erase(conn.fd);
  }

  // The answer is out: close the sending side, then read what the client still sends for a moment.
  void start_linger(Conn& conn) {
    timers_of(conn.phase).erase(conn.timer);
    enter_linger(conn);
  }

  // As start_linger, for a connection on no timer list.
  void enter_linger(Conn& conn) {
    ::shutdown(conn.fd, SHUT_WR);
    conn.phase = Phase::Linger;
    conn.received.clear();
    conn.received.shrink_to_fit();
    conn.deadline = Clock::now() + LINGER_TIME;
    conn.timer = linger_timers_.insert(linger_timers_.end(), conn.fd);
  }

  void answer_and_linger(Conn& conn, const std::string& answer) {
    send_now(conn.fd, answer);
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
      ssize_t n = ::recv(conn.fd, conn.received.data() + before, want, 0);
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
    conn.complete_at = conn.head.head_length + body_length_to_await(request);
    if (conn.received.size() >= conn.complete_at) {
      dispatch(conn);
      return false;
    }
    conn.phase = Phase::Body;
    return true;
  }

  void dispatch(Conn& conn) {
    read_timers_.erase(conn.timer);
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, conn.fd, nullptr);
    Job job;
    job.fd = conn.fd;
    job.peer = std::move(conn.peer);
    job.request = std::move(conn.head.request);
    job.pending = conn.received.substr(conn.head.head_length);
    conns_.erase(conn.fd);
    ++checked_out_;
    {
      std::lock_guard lock(queue_->mutex);
      queue_->busy_fds.insert(job.fd);
      queue_->jobs.push_back(std::move(job));
    }
    queue_->work_ready.notify_one();
  }

  void drain_linger(Conn& conn) {
    char buffer[16384];
    while (true) {
      ssize_t n = ::recv(conn.fd, buffer, sizeof(buffer), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return close_conn(conn);
      conn.drained += static_cast<std::size_t>(n);
      if (conn.drained >= LINGER_BYTES) return close_conn(conn);
    }
  }

  // Connections whose answer a worker has written come back here to close.
  void take_back_finished() {
    std::vector<int> finished;
    {
      std::lock_guard lock(queue_->mutex);
      finished.swap(queue_->finished);
    }
    for (int fd : finished) {
      --checked_out_;
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
        ::close(fd);
        continue;
      }
      Conn& conn = conns_[fd];
      conn.fd = fd;
      enter_linger(conn);
    }
  }

  void expire(Clock::time_point now) {
    // Both lists are in deadline order: each phase's deadline is its start plus a fixed time.
    while (!read_timers_.empty()) {
      Conn& conn = conns_.at(read_timers_.front());
      if (conn.deadline > now) break;
      if (conn.phase == Phase::Head) {
        close_conn(conn);
      } else {
        log_refusal(conn, 400, BODY_TIMEOUT_MESSAGE);
        answer_and_linger(conn, json_error_answer(400, BODY_TIMEOUT_MESSAGE));
      }
    }
    while (!linger_timers_.empty()) {
      Conn& conn = conns_.at(linger_timers_.front());
      if (conn.deadline > now) break;
      close_conn(conn);
    }
  }

  void begin_stopping() {
    stopping_ = true;
    grace_deadline_ = Clock::now() + SHUTDOWN_GRACE;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
    // Requests still arriving are dropped; those with the workers are finished.
    std::vector<int> reading(read_timers_.begin(), read_timers_.end());
    for (int fd : reading) close_conn(conns_.at(fd));
    {
      std::lock_guard lock(queue_->mutex);
      queue_->stopping = true;
    }
    queue_->work_ready.notify_all();
  }

  // Ends the run: cuts what is still busy, closes every connection and lets the workers go.
  void finish() {
    if (finished_) return;
    finished_ = true;
    {
      std::lock_guard lock(queue_->mutex);
      queue_->stopping = true;
      queue_->loop_running = false;
      for (Job& job : queue_->jobs) {
        queue_->busy_fds.erase(job.fd);
        ::close(job.fd);
      }
      queue_->jobs.clear();
      // A worker blocked writing to one of these fails at once and closes it itself.
      for (int fd : queue_->busy_fds) ::shutdown(fd, SHUT_RDWR);
      for (int fd : queue_->finished) ::close(fd);
      queue_->finished.clear();
    }
    queue_->work_ready.notify_all();
    while (!conns_.empty()) close_conn(conns_.begin()->second);
    for (Worker& worker : workers_) {
      bool busy;
      {
        std::lock_guard lock(queue_->mutex);
        busy = worker.in_job->load();
      }
      // An idle worker ends at once; one still inside a handler ends with it, unwaited for.
      if (busy) {
        worker.thread.detach();
      } else {
        worker.thread.join();
      }
    }
    if (reserve_fd_ >= 0) ::close(reserve_fd_);
    ::close(epoll_fd_);
  }

  std::shared_ptr<LedgerHTTPServer> server_;
  std::shared_ptr<WorkQueue> queue_ = std::make_shared<WorkQueue>();
  std::vector<Worker> workers_;
  int listen_fd_;
  int wake_fd_;
  int epoll_fd_ = -1;
  int reserve_fd_ = -1;
  std::unordered_map<int, Conn> conns_;
  std::list<int> read_timers_;
  std::list<int> linger_timers_;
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
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw os_error("socket");
  try {
    if (allow_reuse_address) {
      int on = 1;
      if (::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        throw os_error("setsockopt(SO_REUSEADDR)");
      }
    }
    server_bind(host, port);
    if (::listen(listen_fd_, LISTEN_BACKLOG) != 0) throw os_error("listen");
    // accept() must never block the loop when a queued connection went away meanwhile.
    if (::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK) != 0) {
      throw os_error("fcntl(O_NONBLOCK)");
    }
    if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw os_error("pipe");
  } catch (...) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    throw;
  }
}

LedgerHTTPServer::~LedgerHTTPServer() {
  server_close();
  for (int& fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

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
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    throw os_error("bind " + host + ":" + std::to_string(port));
  }
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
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
  if (listen_fd_ < 0) throw std::logic_error("serve_forever after server_close");
  g_serving = g_serving + 1;
  struct ServingScope {
    ~ServingScope() { g_serving = g_serving - 1; }
  } serving_scope;

  if (shutdown_requested_) {
    // A shutdown asked for before the loop began also ends it; the next loop starts afresh.
    drain_pipe(wake_pipe_[0]);
    shutdown_requested_ = false;
    return;
  }
  bool interrupted = false;
  {
    ServeLoop loop(self, listen_fd_, wake_pipe_[0], wake_pipe_[1]);
    loop.run([&] {
      if (g_interrupted) {
        g_interrupted = 0;
        if (g_interrupt_pipe[0] >= 0) drain_pipe(g_interrupt_pipe[0]);
        interrupted = true;
      }
      return interrupted || shutdown_requested_.load();
    });
  }
  drain_pipe(wake_pipe_[0]);
  shutdown_requested_ = false;
  if (interrupted) {
    g_interrupted = 0;  // a second interrupt while stopping says nothing new
    throw KeyboardInterrupt();
  }
}

void LedgerHTTPServer::shutdown() {
  shutdown_requested_ = true;
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wake_pipe_[1], &byte, 1);
}

void LedgerHTTPServer::server_close() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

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
