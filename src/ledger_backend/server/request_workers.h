#pragma once
// What the workers do with a complete request: a Job comes from the serve loop, the handler runs
// on a worker thread, and the connection goes back to the loop as Served, with what its client has
// not taken of the answer yet. Shared by the serve loop (event_loop.cpp), which feeds a
// WorkerPool<Job> with serve_job, and the workers.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "ledger_backend/server/http_connection.h"
#include "ledger_backend/server/request_parser.h"
#include "ledger_backend/server/route_table.h"

namespace server {

class LedgerHTTPServer;

// A complete request on its way to a worker. The body's share of the server's bound is held
// until the worker is done with the request.
struct Job {
  UniqueFd socket;
  std::string peer;
  ParsedRequest request;
  std::string pending;
  BudgetShare body_share;
  // A heavy request's route's test of whether it would be answered from an answer held already.
  ServedFromHeld served_from_held = nullptr;
};

// A connection whose request a worker has served, on its way back to the serve loop: what the
// client's socket has not taken of the answer yet, when the answer last made progress and what
// the socket held unsent then.
struct Served {
  UniqueFd socket;
  HeldAnswer unsent;
  std::chrono::steady_clock::time_point last_progress;
  std::size_t in_flight = 0;
};

// What the serve loop and its workers share besides the pool. Held by shared_ptr, so that a worker
// still inside a handler when the loop has given up on it keeps it alive.
struct Handback {
  Handback(std::size_t answer_limit, std::size_t body_limit) : answers(answer_limit), bodies(body_limit) {}

  // Answer bytes held for slow readers (see MAX_HELD_ANSWER_BYTES), and request-body bytes being
  // read or served. First, so that they outlive every answer and body below that counts on them.
  ByteBudget answers;
  ByteBudget bodies;
  std::mutex mutex;
  // Connections handed to workers (queued or being served), and those handed back.
  std::unordered_set<int> busy_fds;
  std::vector<Served> served;
  bool loop_running = true;
  int wake_fd = -1;
};

// Runs the handler for `job` on the calling worker, then hands the connection back through
// `handback`: to the serve loop while it runs (waking it), else it closes here. The body's share
// is given back before the client can see the end of the answer. Nothing escapes: an error that
// the dispatcher lets through ends only this request, with a note on standard error.
void serve_job(LedgerHTTPServer& server, Handback& handback, Job& job);

// Runs `run` (a worker thread's whole life) with a ledger connection kept for the thread, which
// worker_ledger_connection() hands out meanwhile.
void with_worker_ledger(const std::string& db_path, const std::function<void()>& run);

}  // namespace server
