#pragma once
// The process's SIGINT handling as the serve loop sees it. install_interrupt_handler() and
// defer_interrupts_to_serve_loop() (http_server.h) set it up: while a serve loop runs (or once
// interrupts are deferred to it), an interrupt is kept for the loop and wakes it through a pipe;
// before that it ends the process. Main thread, except where said.

namespace server {

// The read end of the pipe an interrupt writes to, for the loop to watch; -1 before
// install_interrupt_handler(). Any thread.
int interrupt_wake_fd();

// True once for an interrupt kept since the last call; empties the pipe.
bool take_interrupt();

// Forgets an interrupt that came while the loop was already stopping: it says nothing new.
void forget_interrupt();

// While one exists, interrupts are kept for the serve loop.
class ServingScope {
 public:
  ServingScope();
  ~ServingScope();
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;
};

}  // namespace server
