#include "ledger_backend/run/serve_loop.h"

#include <iostream>
#include <thread>

#include "ledger_backend/server/browser.h"

namespace run {

void serve_until_interrupt(server::LedgerHTTPServer& server, const std::string& url, bool open_browser) {
  std::thread timer;
  if (open_browser) timer = server::open_browser_later(url);
  // The timer is an ordinary thread: the program does not end before it has fired.
  struct JoinTimer {
    std::thread& timer;
    ~JoinTimer() {
      if (timer.joinable()) timer.join();
    }
  } join_timer{timer};

  try {
    server.serve_forever();
  } catch (const server::KeyboardInterrupt&) {
    std::cout << "\n正在关闭服务...\n" << std::flush;
    server.server_close();
    return;
  } catch (...) {
    server.server_close();
    throw;
  }
  server.server_close();
}

}  // namespace run
