#pragma once
// A real server on an ephemeral loopback port with a temporary data directory, and a raw HTTP
// client that speaks to it over a socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/server/http_server.h"
#include "support/temp_dir.h"

namespace server_test {

struct Response {
  std::string raw;
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < key.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(key[i])) !=
            std::tolower(static_cast<unsigned char>(name[i]))) {
          same = false;
          break;
        }
      }
      if (same) return value;
    }
    return std::nullopt;
  }
};

// The "error" of an answer's JSON body; the whole body where there is none, so that a failed
// comparison shows what came instead.
inline std::string error_of(const Response& answer) {
  const common::Json body = common::parse_json(answer.body);
  return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : answer.body;
}

inline Response parse_response(std::string raw) {
  Response r;
  r.raw = std::move(raw);
  std::size_t head_end = r.raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return r;
  std::string head = r.raw.substr(0, head_end);
  r.body = r.raw.substr(head_end + 4);
  std::size_t line_end = head.find("\r\n");
  r.status_line = head.substr(0, line_end);
  if (r.status_line.size() >= 12) r.status = std::stoi(r.status_line.substr(9, 3));
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    std::size_t colon = line.find(": ");
    if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = end + 2;
  }
  return r;
}

// A socket connected to the server on loopback. A small `receive_buffer` (set before connecting,
// so that the window follows it) keeps what the kernel takes for a client that does not read far
// below the answers sent to it.
inline int connect_loopback(int port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  return fd;
}

// A client socket connected to the server, closed with the object. Reads give up after
// `read_timeout`, so a server that never answers fails the test instead of hanging it.
class Client {
 public:
  explicit Client(int port, std::chrono::seconds read_timeout = std::chrono::seconds(10), int receive_buffer = 0)
      : fd_(connect_loopback(port, receive_buffer)) {
    timeval timeout{static_cast<time_t>(read_timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool send(std::string_view text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  void close_sending_side() { ::shutdown(fd_, SHUT_WR); }

  // The first `count` bytes of the answer (fewer when the server closes or the read times out
  // first); the rest stays for later reads.
  std::string read_some(std::size_t count) {
    std::string received(count, '\0');
    std::size_t got = 0;
    while (got < count) {
      ssize_t n = ::recv(fd_, received.data() + got, count - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    received.resize(got);
    return received;
  }

  // Everything until the server closes; `timed_out` tells whether the read timeout ended it.
  // With a `pause`, at most `chunk` bytes are taken at a time and the client waits `pause` after
  // each take: a reader at a low, steady rate.
  std::string read_all(bool* timed_out = nullptr, std::size_t chunk = 65536,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    std::string received;
    std::vector<char> buffer(std::min<std::size_t>(chunk, 65536));
    while (true) {
      if (pause.count() > 0 && !received.empty()) std::this_thread::sleep_for(pause);
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (timed_out) *timed_out = true;
        return received;
      }
      if (n <= 0) break;
      received.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (timed_out) *timed_out = false;
    return received;
  }

 private:
  int fd_ = -1;
};

// Sends `request` as it is and reads until the server closes the connection.
inline std::string exchange_raw(int port, std::string_view request) {
  int fd = connect_loopback(port);
  std::string_view rest = request;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may answer and stop reading early
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string received;
  char buffer[65536];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return received;
}

inline Response exchange(int port, std::string_view request) {
  return parse_response(exchange_raw(port, request));
}

// A request with the given extra header lines (each without CR LF) and body.
inline std::string request_text(const std::string& method, const std::string& target,
                                const std::vector<std::string>& headers = {},
                                const std::string& body = "") {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& h : headers) text += h + "\r\n";
  return text + "\r\n" + body;
}

class LiveServer {
 public:
  // `configure` may change the server's attributes before the serve loop starts.
  explicit LiveServer(const std::string& token = "",
                      const std::function<void(server::LedgerHTTPServer&)>& configure = {}) {
    server::ServerOptions options = server::module_defaults();
    options.host = "127.0.0.1";
    options.port = 0;
    options.db_path = dir_.file("data/ledger.db");
    options.secrets_path = dir_.file("data/secrets.json");
    options.excel_path = dir_.file("missing.xlsx");
    options.web_dir = dir_.file("web");
    options.auth_token = token;
    server_ = server::create_server(options);
    if (configure) configure(*server_);
    loop_ = std::thread([s = server_] { s->serve_forever(); });
  }
  ~LiveServer() {
    server_->shutdown();
    loop_.join();
    server_->server_close();
  }

  int port() const { return server_->server_port; }
  server::LedgerHTTPServer& server() { return *server_; }
  const test_support::TempDir& dir() const { return dir_; }
  std::filesystem::path web_dir() const { return dir_.path() / "web"; }

  Response get(const std::string& target, const std::vector<std::string>& headers = {}) const {
    return exchange(port(), request_text("GET", target, headers));
  }

 private:
  test_support::TempDir dir_;
  std::shared_ptr<server::LedgerHTTPServer> server_;
  std::thread loop_;
};

// How many periods named `name` the live server's ledger holds.
inline std::int64_t period_count(const LiveServer& live, const std::string& name) {
  db::LedgerConnection conn = db::init_db(live.dir().file("data/ledger.db"));
  auto row = conn.query_one("SELECT COUNT(*) AS c FROM periods WHERE name = ?", {name});
  std::int64_t count = (*row)["c"].get<std::int64_t>();
  conn.close();
  return count;
}

}  // namespace server_test
