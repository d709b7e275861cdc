/*
 * Runs the server inside the test process: the constructor points its files into a temporary
 * directory, creates it and starts its loop on a second thread, and the destructor stops that loop
 * before closing the server. Each request opens a socket of its own, sends the text, reads until
 * the connection ends and splits the bytes into a Response. Tests can also open the same database
 * file directly, to prepare rows or check what a request stored.
 */
#pragma once
// A real ledger server on a free loopback port with a fresh data directory, and a minimal HTTP/1.0
// client that speaks to it over a socket, for the records endpoints' tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/server/http_server.h"
#include "support/temp_dir.h"

namespace records_test {

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string head;                            // the raw header block
  std::string body;

  common::Json json() const { return common::parse_json(body); }
  // Only for replies whose body is a JSON object with a text under "error"; the body is parsed
  // anew on each call.
  std::string error() const { return json()["error"].get<std::string>(); }
};

class TestServer {
 public:
  // `route` sends the handlers' outbound HTTPS calls to the test's loopback fakes.
  explicit TestServer(net::TestRoute route = {}) {
    server::ServerOptions options;
    options.test_route = std::move(route);
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free one, so servers can run side by side; port() reads the
    // number from the server.
    options.port = 0;
    options.db_path = dir_.file("ledger.db");
    options.secrets_path = dir_.file("secrets.json");
    options.excel_path = dir_.file("missing.xlsx");
    options.web_dir = dir_.file("web");
    server_ = server::create_server(options);
    // The lambda holds its own shared pointer, so the server stays alive for as long as the loop
    // runs.
    loop_ = std::thread([s = server_] { s->serve_forever(); });
  }
  ~TestServer() {
    // The order matters: shutdown ends the loop, join waits until the thread has left it, and only
    // then is the server closed. Destroying a thread that was not joined would terminate the
    // program.
    server_->shutdown();
    loop_.join();
    server_->server_close();
  }

  int port() const { return server_->server_port; }
  std::string db_path() const { return dir_.file("ledger.db"); }
  std::string secrets_path() const { return dir_.file("secrets.json"); }
  std::string excel_path() const { return dir_.file("missing.xlsx"); }
  const server::LedgerHTTPServer& server() const { return *server_; }

  // A connection of the test's own to the same database, for fixtures and checks.
  db::LedgerConnection connect() const { return db::init_db(db_path()); }

  Response request(const std::string& method, const std::string& target, const std::string& body = {},
                   bool with_body = false) const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      throw std::runtime_error("connect");
    }
    std::string text = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n";
    // with_body lets an empty body still be announced with Content-Length: 0, which post, patch
    // and put rely on; get sends neither header.
    if (with_body || !body.empty()) {
      text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "\r\n" + body;
    for (std::size_t sent = 0; sent < text.size();) {
      // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed
      // connection into an error return instead of a signal that would kill the test, and the
      // reply is still read after such an error.
      ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buffer[65536];
    // The end of the reply is the end of the connection; Content-Length is not consulted.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);

    Response response;
    std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) throw std::runtime_error("no HTTP head in: " + raw);
    response.head = raw.substr(0, end);
    response.body = raw.substr(end + 4);
    // In "HTTP/1.0 200 OK" the first space is at index 8, so the three characters from 9 give 200.
    response.status = std::stoi(response.head.substr(response.head.find(' ') + 1, 3));
    // pos stays on the line break before the header to be read, so starting at the first break
    // skips the status line. The last header has no break after it and runs to the end of the
    // block.
    std::size_t pos = response.head.find("\r\n");
    while (pos != std::string::npos) {
      std::size_t next = response.head.find("\r\n", pos + 2);
      std::string line = response.head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Skips the colon and the one space expected after it; a repeated header keeps its last
        // value.
        response.headers[name] = line.substr(colon + 2);
      }
      pos = next;
    }
    return response;
  }

  Response get(const std::string& target) const { return request("GET", target); }
  Response post(const std::string& target, const std::string& body) const { return request("POST", target, body, true); }
  Response patch(const std::string& target, const std::string& body) const {
    return request("PATCH", target, body, true);
  }
  Response put(const std::string& target, const std::string& body) const { return request("PUT", target, body, true); }

 private:
  // Declared first so that it is destroyed last, after the server that uses its files.
  test_support::TempDir dir_;
  std::shared_ptr<server::LedgerHTTPServer> server_;
  std::thread loop_;
};

}  // namespace records_test
