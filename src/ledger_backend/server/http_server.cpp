#include "ledger_backend/server/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "ledger_backend/config/paths.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/server/event_loop.h"
#include "ledger_backend/server/interrupts.h"

// Start-up and shutdown of the server: the listening socket, the serve loop's run and stop, and
// the server's creation with its paths and schema. The loop itself is event_loop.cpp's, what the
// workers do request_workers.cpp's, the interrupt handling interrupts.cpp's.

namespace server {
namespace {

constexpr int LISTEN_BACKLOG = 1024;
// The descriptor limit the server asks for (never above the hard limit).
constexpr rlim_t DESCRIPTOR_TARGET = 65536;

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
  ServingScope serving_scope;

  if (shutdown_requested_) {
    // A shutdown asked for before the loop began also ends it; the next loop starts afresh.
    drain_pipe(wake_read_.get());
    shutdown_requested_ = false;
    return;
  }
  bool interrupted = false;
  run_event_loop(self, listen_socket_.get(), wake_read_.get(), wake_write_.get(), [&] {
    if (take_interrupt()) interrupted = true;
    return interrupted || shutdown_requested_.load();
  });
  drain_pipe(wake_read_.get());
  shutdown_requested_ = false;
  if (interrupted) {
    forget_interrupt();  // a second interrupt while stopping says nothing new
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
