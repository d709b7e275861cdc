#include "ledger_backend/server/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "ledger_backend/config/paths.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/server/http_connection.h"
#include "ledger_backend/server/request_handler.h"

namespace server {
namespace {

// A connection that sends nothing for this long gives its thread back.
constexpr int READ_TIMEOUT_SECONDS = 60;
// After the answer, unread request bytes are drained for at most this long (and this many bytes)
// so that closing does not reset the connection before the client has read an early answer.
constexpr auto LINGER_TIME = std::chrono::seconds(2);
constexpr std::size_t LINGER_BYTES = 16u << 20;
constexpr int LISTEN_BACKLOG = 128;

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

// The base's own answer to a request it cannot serve (unparsable head, unknown method).
void send_base_error(HttpConnection& conn, int status, const std::string& message, bool head_only) {
  std::string body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" +
                     std::to_string(status) + "</title></head>\n<body><h1>" +
                     std::to_string(status) + " " + std::string(reason_phrase(status)) +
                     "</h1><p>" + message + "</p></body></html>\n";
  std::string head = std::string(PROTOCOL_VERSION) + " " + std::to_string(status) + " " +
                     std::string(reason_phrase(status)) + "\r\nServer: " +
                     std::string(SERVER_VERSION) + " " + std::string(SERVER_RUNTIME_TOKEN) +
                     "\r\nDate: " + http_date_now() +
                     "\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  conn.answered = true;
  conn.write_all(head);
  if (!head_only) conn.write_all(body);
}

void linger_and_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + LINGER_TIME;
  std::size_t drained = 0;
  char buffer[16384];
  while (drained < LINGER_BYTES) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  ::close(fd);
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
  std::weak_ptr<LedgerHTTPServer> self = weak_from_this();
  if (self.expired()) throw std::logic_error("serve_forever needs a server owned by shared_ptr");
  g_serving = g_serving + 1;
  struct ServingScope {
    ~ServingScope() { g_serving = g_serving - 1; }
  } serving_scope;

  pollfd fds[3] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0},
                   {g_interrupt_pipe[0], POLLIN, 0}};
  const nfds_t count = g_interrupt_pipe[0] >= 0 ? 3 : 2;
  while (true) {
    if (g_interrupted) {
      g_interrupted = 0;
      if (g_interrupt_pipe[0] >= 0) drain_pipe(g_interrupt_pipe[0]);
      throw KeyboardInterrupt();
    }
    if (shutdown_requested_) {
      // A shutdown asked for before the loop began also ends it; the next loop starts afresh.
      drain_pipe(wake_pipe_[0]);
      shutdown_requested_ = false;
      return;
    }
    int ready = ::poll(fds, count, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw os_error("poll");
    }
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: give running connections a moment to finish instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    std::string peer_text = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
    try {
      std::thread([owner = self.lock(), fd, peer_text]() mutable {
        owner->serve_connection(fd, std::move(peer_text));
      }).detach();
    } catch (const std::system_error&) {
      ::close(fd);
    }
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

void LedgerHTTPServer::serve_connection(int fd, std::string peer) noexcept {
  HttpConnection conn;
  conn.fd = fd;
  conn.peer = std::move(peer);
  timeval timeout{READ_TIMEOUT_SECONDS, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  try {
    std::string received;
    char buffer[8192];
    HeadParse head;
    while (true) {
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The client went away (or stalled) before a whole head arrived: nothing to answer.
        linger_and_close(fd);
        return;
      }
      received.append(buffer, static_cast<std::size_t>(n));
      head = parse_request_head(received);
      if (head.state != HeadState::Incomplete) break;
    }
    if (head.state == HeadState::Empty) {
      linger_and_close(fd);
      return;
    }
    if (head.state == HeadState::Error) {
      if (!quiet) write_stderr_line(conn.peer + " - code " + std::to_string(head.error_status) +
                                    ", message " + head.error_message);
      send_base_error(conn, head.error_status, head.error_message, false);
      linger_and_close(fd);
      return;
    }
    conn.request = std::move(head.request);
    conn.pending = received.substr(head.head_length);
    if (!is_served_method(conn.request.method)) {
      std::string message = "Unsupported method ('" + conn.request.method + "')";
      if (!quiet) write_stderr_line(conn.peer + " - code 501, message " + message);
      send_base_error(conn, 501, message, conn.request.method == "HEAD");
    } else {
      LedgerRequestHandler handler(*this, conn);
      handler._dispatch(conn.request.method);
    }
  } catch (...) {
    write_stderr_line("[ledger-server] 处理来自 " + conn.peer + " 的请求时出错: " +
                      describe(std::current_exception()));
  }
  linger_and_close(fd);
}

std::shared_ptr<LedgerHTTPServer> create_server(const ServerOptions& options) {
  auto server = std::make_shared<LedgerHTTPServer>(options.host, options.port);
  server->db_path = options.db_path;
  server->secrets_path = options.secrets_path;
  server->excel_path = options.excel_path;
  server->auth_token = options.auth_token;
  server->quiet = true;
  server->web_dir = options.web_dir;
  // Create or migrate the database before the first request; a failure discards the server.
  db::init_db(server->db_path).close();
  return server;
}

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
