/*
 * Routes SIGINT by the counter g_serving: above zero the handler sets a flag and writes one byte
 * to a pipe, at zero it exits with status 130. The serve loop watches the pipe's read end and
 * calls take_interrupt(), which clears the flag and drains the pipe together.
 */
#include "ledger_backend/server/interrupts.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "ledger_backend/server/http_connection.h"
#include "ledger_backend/server/http_server.h"

namespace server {
namespace {

// Interrupt state shared with the SIGINT handler.
int g_interrupt_pipe[2] = {-1, -1};
// A counter, not a switch: defer_interrupts_to_serve_loop() adds one that is never taken back, so
// when a later ServingScope ends it falls from 2 to 1 and interrupts are still kept.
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

}  // namespace

int interrupt_wake_fd() { return g_interrupt_pipe[0]; }

bool take_interrupt() {
  if (!g_interrupted) return false;
  g_interrupted = 0;
  if (g_interrupt_pipe[0] >= 0) drain_pipe(g_interrupt_pipe[0]);
  return true;
}

void forget_interrupt() { g_interrupted = 0; }

ServingScope::ServingScope() { g_serving = g_serving + 1; }
ServingScope::~ServingScope() { g_serving = g_serving - 1; }

void install_interrupt_handler() {
  // Created once; non-blocking, so a full pipe cannot stall the handler's write.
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

}  // namespace server
