#pragma once
// LedgerHTTPServer: the engine's HTTP/1.0 server on one IPv4 loopback socket.
//
// The socket is bound and listening once the object exists. serve_forever() runs one event loop on
// the calling thread: it accepts connections and reads each one until its request head and body
// are complete, then hands the complete request to a worker thread, which runs the handler and
// writes the one answer as far as the client's socket takes it at once. A light request goes to a
// worker at once; when every worker is busy the pool grows, up to MAX_WORKER_THREADS. A heavy one
// (HEAVY_ROUTES) runs on one of at most MAX_HEAVY_WORKERS of them, and only while the answers held
// for slow readers are below their bound; otherwise it waits, up to HEAVY_WAIT_LIMIT and
// MAX_WAITING_HEAVY of them, and is answered 503 past either. So a light request never waits
// behind a heavy one. What the socket did not take goes back to the loop with the connection, and
// the worker to the pool, never waiting for the reader: the loop sends it as the client reads,
// counted against the bound on held answers (a page shared by many readers once); the connection
// closes after it. An answer whose client takes none of it for the send timeout is dropped, and so
// is a request that takes longer than the request deadline to arrive; connections beyond a fixed
// bound are refused at once, and so are request bodies beyond a bound on those held at once, so
// slow, idle or silent clients hold neither threads nor the memory and descriptors others need. The server object holds
// no lock and no database connection; its attributes are written before serving starts and only
// read afterwards. Each worker thread keeps one ledger connection of its own for the requests it
// serves (see worker_ledger_connection).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ledger_backend/net/https_setup.h"
#include "ledger_backend/server/http_connection.h"

namespace db {
class KeptConnection;
}

namespace server {

// The server's version text; the Server header of every answer begins with it.
inline constexpr std::string_view SERVER_VERSION = "Quenlo/1.0";
// What follows the version in the Server header.
inline constexpr std::string_view SERVER_RUNTIME_TOKEN = "C++/20";
inline constexpr std::string_view PROTOCOL_VERSION = "HTTP/1.0";

// Threads that run handlers; every request is served by one of them. WORKER_THREADS start with the
// serve loop and stay; more are started while every one is busy, up to MAX_WORKER_THREADS, and
// those leave again after WORKER_IDLE_TIMEOUT without a request.
inline constexpr int WORKER_THREADS = 8;
inline constexpr int MAX_WORKER_THREADS = 64;
inline constexpr std::chrono::seconds WORKER_IDLE_TIMEOUT{30};
// Heavy requests (the routes route_table.h lists in HEAVY_ROUTES: the whole ledger read, or a
// platform waited on) run on at most MAX_HEAVY_WORKERS of those threads at once, so that the
// other MAX_WORKER_THREADS - MAX_HEAVY_WORKERS always serve the light ones, which then never queue
// behind a heavy one. Eight keep about half of a desktop's cores busy with whole-ledger reads: more
// at once finish no sooner on the cores there are, but each holds its working set and its answer
// meanwhile, and the held-answer bound can be passed by at most this many answers being built.
inline constexpr std::size_t MAX_HEAVY_WORKERS = 8;
// Heavy requests waiting for one of those workers (or for room to hold their answer) at most; one
// more is answered 503 HEAVY_BUSY_MESSAGE at once. A waiting request holds only its connection
// and its body (both bounded on their own), so the queue may be long: 256 cover a panel's burst
// of hundreds of reports, and at a few hundred milliseconds per whole-ledger read on eight workers
// the last one still starts within seconds.
inline constexpr std::size_t MAX_WAITING_HEAVY = 256;
// A heavy request that has not started after waiting this long is answered 503 instead: then
// its answer could not be held (ANSWERS_BUSY_MESSAGE, slow readers hold the room) or the heavy
// workers stayed busy (HEAVY_BUSY_MESSAGE). Twice the send timeout: time enough for readers that
// are merely slow to make room, far less than a client gives up after.
inline constexpr std::chrono::seconds HEAVY_WAIT_LIMIT{30};
inline constexpr std::string_view HEAVY_BUSY_MESSAGE = "服务器繁忙：耗时较长的请求过多，请稍后重试";
inline constexpr std::string_view ANSWERS_BUSY_MESSAGE = "服务器繁忙：待发送的响应数据过多，请稍后重试";
// Time from accepting a connection until its request head and body must be complete. A head that
// is still incomplete then is dropped without an answer; a body that is still short is refused
// with 400 BODY_TIMEOUT_MESSAGE.
inline constexpr std::chrono::seconds REQUEST_DEADLINE{15};
// Open connections at most (being read, waiting for or in a worker, or closing); connections
// beyond are answered 503 SERVER_BUSY_MESSAGE at once. Also kept RESERVED_DESCRIPTORS below the
// process's descriptor limit, which the server raises to its hard limit when it is built.
inline constexpr std::size_t MAX_OPEN_CONNECTIONS = 2048;
inline constexpr std::size_t RESERVED_DESCRIPTORS = 256;
// How long a stopping serve loop waits for the requests already handed to workers.
inline constexpr std::chrono::seconds SHUTDOWN_GRACE{5};
inline constexpr std::string_view SERVER_BUSY_MESSAGE = "服务器连接数已满，请稍后重试";
// Request-body bytes held at once across all connections, counted by declared length from the
// end of the head until the worker is done with the request. A request whose body would pass the
// bound is answered 503 BODIES_BUSY_MESSAGE at once, its body unread.
inline constexpr std::size_t MAX_BUFFERED_BODY_BYTES = std::size_t{256} << 20;
inline constexpr std::string_view BODIES_BUSY_MESSAGE = "服务器繁忙：待处理的请求数据过多，请稍后重试";
inline constexpr std::string_view BODY_TIMEOUT_MESSAGE = "请求体不完整，读取超时";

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
  // Where the handlers' outbound HTTPS calls (platform clients, price mirrors) connect. Only tests
  // fill it, to reach their loopback fakes; production leaves it empty, so every call resolves
  // the real host and trusts the shipped CA bundle.
  net::TestRoute test_route;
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

  // The server must be owned by a std::shared_ptr (create_server does that): the workers keep it
  // alive until their request is done.
  // Serves until shutdown() is called (returns normally) or the terminal interrupt arrives while
  // install_interrupt_handler() is in force (throws KeyboardInterrupt). Either way it first stops
  // accepting, drops connections whose request is still arriving, and waits up to SHUTDOWN_GRACE
  // for the requests already handed to workers; connections still busy after that are cut, and
  // their workers are left to end on their own.
  void serve_forever();
  // Asks a running serve_forever to stop as above; any thread.
  void shutdown();
  // Closes the listening socket (after serve_forever has returned).
  void server_close();

  // --- attributes (written before serving, read-only afterwards) ---
  // A worker still inside a handler when serving ends is not waited for beyond SHUTDOWN_GRACE.
  static constexpr bool daemon_threads = true;
  static constexpr bool allow_reuse_address = true;
  std::string db_path;
  std::string secrets_path;
  std::string excel_path;
  std::string auth_token;
  bool quiet = false;
  std::string web_dir;
  // Handed by the handlers to every outbound HTTPS client they build (see ServerOptions).
  net::TestRoute test_route;
  std::string server_name;
  int server_port = 0;
  std::pair<std::string, int> server_address;
  // REQUEST_DEADLINE, SEND_TIMEOUT, MAX_OPEN_CONNECTIONS capped by the descriptor limit found at
  // construction, MAX_BUFFERED_BODY_BYTES, MAX_HELD_ANSWER_BYTES, MAX_HEAVY_WORKERS (at most
  // MAX_WORKER_THREADS), MAX_WAITING_HEAVY and HEAVY_WAIT_LIMIT; a caller may change them before
  // serving.
  std::chrono::milliseconds request_deadline = REQUEST_DEADLINE;
  std::chrono::milliseconds send_timeout = SEND_TIMEOUT;
  std::size_t max_connections = MAX_OPEN_CONNECTIONS;
  std::size_t max_buffered_body_bytes = MAX_BUFFERED_BODY_BYTES;
  std::size_t max_held_answer_bytes = MAX_HELD_ANSWER_BYTES;
  std::size_t max_heavy_workers = MAX_HEAVY_WORKERS;
  std::size_t max_waiting_heavy = MAX_WAITING_HEAVY;
  std::chrono::milliseconds heavy_wait_limit = HEAVY_WAIT_LIMIT;

 private:
  void server_bind(const std::string& host, std::int64_t port);

  UniqueFd listen_socket_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::atomic<bool> shutdown_requested_{false};
};

// Builds a bound, listening server carrying `options`' paths and token, with quiet logging, and
// creates or migrates the database once (db::init_db) before returning. Bind errors and database
// errors propagate; no server is handed out then.
std::shared_ptr<LedgerHTTPServer> create_server(const ServerOptions& options = module_defaults());

// The ledger connection kept by the worker thread that calls it, or nullptr on any other thread.
// Its leases are what LedgerRequestHandler::_connect hands to handlers.
db::KeptConnection* worker_ledger_connection();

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
