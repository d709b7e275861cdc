/*
 * Runs the HTTP server from its own command line. Options fall back to the server's module
 * defaults, the host must pass the loopback test, and only then is a server built and handed to
 * the shared serve loop. The engine's start-up reuses the refusal text when it has no token.
 */
#include "ledger_backend/run/server_main.h"

#include <iostream>

#include "ledger_backend/run/option_parser.h"
#include "ledger_backend/run/serve_loop.h"
#include "ledger_backend/server/http_server.h"

namespace run {

std::string non_loopback_refusal(const std::string& host) {
  return "拒绝启动：未提供能力令牌时只允许监听本机回环地址（127.0.0.1 或 localhost），当前监听地址为 \"" +
         host + "\"";
}

void server_main(const std::vector<std::string>& args) {
  const server::ServerOptions& defaults = server::module_defaults();
  OptionParser parser("quenlo-server", "Quenlo HTTP 服务");
  parser.add_value("--host", "host", defaults.host, "监听地址");
  parser.add_value("--port", "port", defaults.port, "监听端口", true);
  parser.add_value("--db", "db", defaults.db_path, "数据库路径");
  parser.add_flag("--no-browser", "no_browser", "启动后不自动打开浏览器");
  ParsedOptions options = parser.parse(args);

  std::string host = options.text("host");
  // This server never checks a capability token, so it must not be reachable from the network.
  if (!server::is_loopback_host(host)) {
    std::cerr << non_loopback_refusal(host) << std::endl;
    throw ParserExit(2);
  }
  // Starting from a copy keeps the default of every setting that has no option here.
  server::ServerOptions server_options = defaults;
  server_options.host = host;
  server_options.port = options.integer("port");
  server_options.db_path = options.text("db");
  // Whatever token the defaults hold, this command line serves without one.
  server_options.auth_token.clear();
  auto server = server::create_server(server_options);

  server::defer_interrupts_to_serve_loop();
  // The port is taken from the created server, because a requested port of 0 is replaced by the
  // one the system assigns.
  std::string url = "http://" + host + ":" + std::to_string(server->server_address.second) + "/";
  std::cout << "Quenlo已就绪: " << url << std::endl;
  serve_until_interrupt(*server, url, !options.flag("no_browser"));
}

}  // namespace run
