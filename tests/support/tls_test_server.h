#pragma once
// A small HTTPS server for tests of the real client path: a test CA made at run time, one leaf
// certificate for the host names the test pretends to be, and a listener on 127.0.0.1 with a
// port chosen by the system. Each connection is served on its own thread: the request head and a
// Content-Length body are read, logged, and answered with the raw bytes a handler returns; then
// the connection closes.
//
// Clients reach it under a real host name through a net::TestRoute (route()): libcurl's
// connect-to mapping of "host:443" to the loopback port, and the test CA as the trusted bundle.

#include <openssl/ossl_typ.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ledger_backend/net/https_setup.h"

namespace test_support {

// A CA and a leaf certificate for `hosts`, signed by it.
class TestPki {
 public:
  TestPki(const std::vector<std::string>& hosts, const std::string& ca_name);
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  void write_ca_pem(const std::string& path) const;
  const std::vector<std::string>& hosts() const { return hosts_; }

 private:
  friend class TlsTestServer;
  std::vector<std::string> hosts_;
  EVP_PKEY* ca_key_ = nullptr;
  X509* ca_ = nullptr;
  EVP_PKEY* leaf_key_ = nullptr;
  X509* leaf_ = nullptr;
};

struct Request {
  std::string method;
  std::string path;                                              // the request target, query included
  std::map<std::string, std::string> headers;                    // lower-case names, last value wins
  std::vector<std::pair<std::string, std::string>> header_list;  // as sent, in order
  std::string body;
};

struct Reply {
  std::string bytes;         // status line, headers and body exactly as sent
  bool stall_after = false;  // keep the connection open until the client closes it
};

// An answer with "Content-Length" (unless `content_length` is false) and "Connection: close".
Reply http_reply(int status, const std::string& body, std::vector<std::string> headers = {},
                 bool content_length = true);

// `body` in chunked transfer framing, `piece` bytes per chunk.
std::string chunked(const std::string& body, std::size_t piece);

class TlsTestServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  TlsTestServer(const TestPki& pki, Handler handler);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int port() const { return port_; }

  // Maps every host of `pki` to this server and trusts the CA written at `ca_pem_path`.
  net::TestRoute route(const std::string& ca_pem_path) const;

  std::vector<Request> requests() const;

  // Connections whose client has gone away after a stalled answer.
  int closed_by_client() const { return closed_by_client_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  std::vector<std::string> hosts_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> closed_by_client_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<Request> requests_;
};

}  // namespace test_support
