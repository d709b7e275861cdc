#include "ledger_backend/server/request_workers.h"

#include <unistd.h>

#include <exception>
#include <utility>

#include "ledger_backend/common/log.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/server/http_server.h"
#include "ledger_backend/server/request_handler.h"

namespace server {
namespace {

constexpr common::Logger logger{"ledger_backend.server"};

using Clock = std::chrono::steady_clock;

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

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
  served.in_flight = conn.in_flight_after_write();
  return served;
}

thread_local db::KeptConnection* t_worker_ledger = nullptr;

}  // namespace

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

db::KeptConnection* worker_ledger_connection() { return t_worker_ledger; }

}  // namespace server
