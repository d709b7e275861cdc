#pragma once
// The serve loop shared by the engine's start-up and the server's stand-alone command line.

#include <string>

#include "ledger_backend/server/http_server.h"

namespace run {

// Serves on the calling thread until the terminal interrupt. Unless `open_browser` is false, a
// one-shot timer first arms the browser for `url` (0.8 seconds). When the interrupt ends the loop,
// writes a line feed and "正在关闭服务..." to standard output. The server is closed however the
// loop ends; a failure other than the interrupt propagates after the close. Returns (or throws)
// only once the browser timer has fired. Main thread, after defer_interrupts_to_serve_loop().
void serve_until_interrupt(server::LedgerHTTPServer& server, const std::string& url, bool open_browser);

}  // namespace run
