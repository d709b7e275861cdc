#pragma once
// LedgerHTTPServer: the engine's threaded HTTP/1.0 server on one IPv4 loopback socket.
//
// The socket is bound and listening once the object exists. serve_forever() accepts connections
// on the calling thread and serves each one on a detached thread of its own: one request, one
// answer, then the connection closes. The server holds no lock and no database connection; its
// attributes are written before serving starts and only read afterwards.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace server {

// The server's version text; the Server header of every answer begins with it.
inline constexpr std::string_view SERVER_VERSION = "Quenlo/1.0";
// What follows the version in the Server header.
inline constexpr std::string_view SERVER_RUNTIME_TOKEN = "C++/20";
inline constexpr std::string_view PROTOCOL_VERSION = "HTTP/1.0";

// Raised by serve_forever when the terminal interrupt (SIGINT) ends the loop.
class KeyboardInterrupt : public std::exception {
 public:
  const char* what() const noexcept override { return "KeyboardInterrupt"; }
};

// The paths and token a server carries. The defaults are the configuration's values as they stood
// when the server module took them (see module_defaults()).
struct ServerOptions {
  std::string host;
  std::int64_t port = 0;
  std::string db_path;
  std::string secrets_path;
  std::string excel_path;
  std::string auth_token;
  // The static panel's directory; the configuration's WEB_DIR unless a test points it elsewhere.
  std::string web_dir;
};

// The defaults of create_server, taken from the configuration once, on the first call (the entry
// program makes that call before anything can rebind the configuration's paths).
const ServerOptions& module_defaults();

class LedgerHTTPServer : public std::enable_shared_from_this<LedgerHTTPServer> {
 public:
  // Creates the socket with address reuse, binds it to (host, port) through server_bind() and
  // listens. Throws std::system_error when the host is no IPv4 address or name, the port lies
  // outside 0..65535 or the address cannot be bound.
  LedgerHTTPServer(const std::string& host, std::int64_t port);
  ~LedgerHTTPServer();
  LedgerHTTPServer(const LedgerHTTPServer&) = delete;
  LedgerHTTPServer& operator=(const LedgerHTTPServer&) = delete;

  // The server must be owned by a std::shared_ptr (create_server does that): every connection
  // thread keeps it alive until its request is done.
  // Accepts connections until shutdown() is called (returns normally) or the terminal interrupt
  // arrives while install_interrupt_handler() is in force (throws KeyboardInterrupt). Each
  // accepted connection is served on a new detached thread.
  void serve_forever();
  // Asks a running serve_forever to return; any thread.
  void shutdown();
  // Closes the listening socket. Connection threads still running are not waited for.
  void server_close();

  // --- attributes (written before serving, read-only afterwards) ---
  static constexpr bool daemon_threads = true;
  static constexpr bool allow_reuse_address = true;
  std::string db_path;
  std::string secrets_path;
  std::string excel_path;
  std::string auth_token;
  bool quiet = false;
  std::string web_dir;
  std::string server_name;
  int server_port = 0;
  std::pair<std::string, int> server_address;

 private:
  void server_bind(const std::string& host, std::int64_t port);
  void serve_connection(int fd, std::string peer) noexcept;

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> shutdown_requested_{false};
};

// Builds a bound, listening server carrying `options`' paths and token, with quiet logging, and
// creates or migrates the database once (db::init_db) before returning. Bind errors and database
// errors propagate; no server is handed out then.
std::shared_ptr<LedgerHTTPServer> create_server(const ServerOptions& options = module_defaults());

// Installs the process's SIGINT handling: while a serve loop runs, the interrupt ends it with
// KeyboardInterrupt; before that, it ends the process with status 130 and a note on standard
// error. Call once, from the main thread, at process start.
void install_interrupt_handler();

// False when `host` is empty (all interfaces) or resolves to any IPv4 address outside
// 127.0.0.0/8. A host that does not resolve is not refused here: the bind reports it.
bool is_loopback_host(const std::string& host);

// From now on an interrupt no longer ends the process: it is kept for the serve loop, which then
// ends at once with KeyboardInterrupt. Called once the server is bound and about to announce
// itself, so that an interrupt right after the announcement still closes cleanly.
void defer_interrupts_to_serve_loop();

}  // namespace server
