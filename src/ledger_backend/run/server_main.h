#pragma once
// The server's stand-alone command line (--host, --port, --db, --no-browser). The engine's
// start-up does not use it.

#include <string>
#include <vector>

namespace run {

// The refusal when a server without a capability token is asked to listen beyond loopback.
std::string non_loopback_refusal(const std::string& host);

// Parses `args` (without the program name), builds a server without a capability token on the
// given database, prints "Quenlo已就绪: " and the panel URL, opens the browser unless
// --no-browser, and serves until the terminal interrupt (then prints "正在关闭服务..."). The
// server is closed however the loop ends; other errors propagate. Throws ParserExit for --help
// (0), a usage error (2) and a host that is not loopback (2, after the refusal on standard error).
void server_main(const std::vector<std::string>& args);

}  // namespace run
