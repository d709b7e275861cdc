#include "ledger_backend/server/browser.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace server {

std::thread open_browser_later(const std::string& url) {
  return std::thread([url] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // The shell only puts the opener in the background and returns, so nothing here waits for a
    // browser; the URL travels as an argument, never as shell text.
    const char* argv[] = {"/bin/sh", "-c",
                          "xdg-open \"$0\" </dev/null >/dev/null 2>&1 &", url.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  });
}

}  // namespace server
