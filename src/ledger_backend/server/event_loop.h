#pragma once
// The serve loop of LedgerHTTPServer::serve_forever: one epoll loop on the calling thread over the
// listening socket, the wake-up pipes and every open connection, and the worker pool it feeds.

#include <functional>
#include <memory>

namespace server {

class LedgerHTTPServer;

// Accepts on `listen_fd` and serves as LedgerHTTPServer describes, using the server's attributes
// as they are now, until `should_stop` (asked on every turn) says so; `wake_fd` is the read end of
// a non-blocking pipe whose write end `wake_write_fd` wakes the loop (a shutdown, a finished
// request). Then it stops accepting, drops the connections whose request is still arriving and
// waits up to SHUTDOWN_GRACE for the requests already handed to workers; connections still busy
// after that are cut, and their workers are left to end on their own. Throws std::system_error
// when epoll fails; the loop's connections and idle workers are gone then too.
void run_event_loop(const std::shared_ptr<LedgerHTTPServer>& server, int listen_fd, int wake_fd, int wake_write_fd,
                    const std::function<bool()>& should_stop);

}  // namespace server
