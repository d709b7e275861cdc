/*
 * Runs a TLS server on loopback with certificates generated in memory. An acceptor thread starts
 * one worker per connection, which reads a single request, logs it, calls the handler and writes
 * the returned bytes. mu_ guards the log, the open sockets and the adding of workers; the
 * destructor relies on a fixed order to wake and join these threads.
 */
#include "support/tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace test_support {
namespace {

// With a null issuer the certificate names itself as issuer and gets the CA key usage; otherwise
// it takes the issuer's subject name. The caller owns the result.
X509* make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const std::string& cn, const char* constraints,
                const std::string& san) {
  static std::atomic<long> serial{1};
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Valid from an hour ago until a day from now, so a small clock difference does not reject it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, constraints);
  if (issuer == nullptr) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!san.empty()) add(NID_subject_alt_name, san);
  // Signed last, because the signature covers the names, dates and extensions set above.
  X509_sign(x, signer, EVP_sha256());
  return x;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Expects the head with the line break of its last header but without the blank line. For "GET
// /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the path is the 6 characters from 4.
Request parse_head(const std::string& head) {
  Request req;
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  std::size_t sp1 = first.find(' ');
  std::size_t sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string line = head.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::size_t v = line.find_first_not_of(' ', colon + 1);
      std::string value = v == std::string::npos ? "" : line.substr(v);
      req.header_list.emplace_back(name, value);
      req.headers[lower(name)] = value;
    }
    pos = end + 2;
  }
  return req;
}

}  // namespace

TestPki::TestPki(const std::vector<std::string>& hosts, const std::string& ca_name) : hosts_(hosts) {
  ca_key_ = EVP_EC_gen("P-256");
  ca_ = make_cert(ca_key_, ca_key_, nullptr, ca_name, "critical,CA:TRUE", "");
  leaf_key_ = EVP_EC_gen("P-256");
  std::string san;
  // Two hosts a.test and b.test give "DNS:a.test,DNS:b.test". Clients match the host name against
  // this list, so each host must be in it.
  for (const auto& h : hosts) san += (san.empty() ? "DNS:" : ",DNS:") + h;
  leaf_ = make_cert(leaf_key_, ca_key_, ca_, hosts.front(), "CA:FALSE", san);
}

TestPki::~TestPki() {
  X509_free(leaf_);
  EVP_PKEY_free(leaf_key_);
  X509_free(ca_);
  EVP_PKEY_free(ca_key_);
}

void TestPki::write_ca_pem(const std::string& path) const {
  BIO* bio = BIO_new_file(path.c_str(), "w");
  if (bio == nullptr) throw std::runtime_error("cannot write " + path);
  PEM_write_bio_X509(bio, ca_);
  BIO_free(bio);
}

Reply http_reply(int status, const std::string& body, std::vector<std::string> headers, bool content_length) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  if (content_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n" + body;
  return {out, false};
}

// "hello" with piece 2 gives chunks of 2, 2 and 1 bytes and then the closing zero chunk; an empty
// body gives the closing chunk alone. Sizes are in hex, so 16 bytes are announced as "10". `piece`
// must be at least 1, as the loop advances by it.
std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  char size[32];
  for (std::size_t pos = 0; pos < body.size(); pos += piece) {
    std::size_t n = std::min(piece, body.size() - pos);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + body.substr(pos, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TlsTestServer::TlsTestServer(const TestPki& pki, Handler handler) : handler_(std::move(handler)), hosts_(pki.hosts()) {
  // Process-wide: writing to a connection the client has closed then returns an error instead of
  // killing the test program.
  signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx_, pki.leaf_);
  SSL_CTX_use_PrivateKey(ctx_, pki.leaf_key_);
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one, which getsockname reads back below.
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket listens and the context and port are set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsTestServer::~TlsTestServer() {
  // Set before the sockets are shut down, so that serve() does not count a stalled connection
  // ended here as closed by its client.
  stopping_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  // Joined first, since only the acceptor adds workers and sockets; after this neither list can
  // grow.
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Wakes workers blocked in a read. The lock is released before the joins because serve() takes
    // it to finish.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  close(listen_fd_);
  SSL_CTX_free(ctx_);
}

net::TestRoute TlsTestServer::route(const std::string& ca_pem_path) const {
  net::TestRoute route;
  for (const auto& h : hosts_) route.connect_to.push_back(h + ":443:127.0.0.1:" + std::to_string(port_));
  route.ca_bundle = ca_pem_path;
  return route;
}

std::vector<Request> TlsTestServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void TlsTestServer::accept_loop() {
  while (!stopping_) {
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    // Held until the socket is listed and its worker started, so serve() cannot try to remove the
    // socket before it is there.
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TlsTestServer::serve(int fd) {
  constexpr std::size_t MAX_BODY = 64u << 20;
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string data;
    char buf[16384];
    while (data.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      // The + 2 keeps the last header's line break, which parse_head needs to find the end of that
      // line.
      Request req = parse_head(data.substr(0, head_end + 2));
      std::size_t want = 0;
      if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
        want = std::min<std::size_t>(std::stoull(it->second), MAX_BODY);
      }
      // The reads above may have taken in part of the body already; only the rest is read below.
      req.body = data.substr(head_end + 4);
      while (req.body.size() < want) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        req.body.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Logged before the handler runs, so requests() shows a request whose handler is still
        // blocked.
        requests_.push_back(req);
      }
      Reply reply = handler_(req);
      std::size_t sent = 0;
      while (sent < reply.bytes.size()) {
        int n = SSL_write(ssl, reply.bytes.data() + sent,
                          static_cast<int>(std::min<std::size_t>(reply.bytes.size() - sent, 1 << 20)));
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      if (reply.stall_after) {
        // Discards input until the read fails, which happens when the client leaves or the
        // destructor shuts the socket down.
        while (SSL_read(ssl, buf, sizeof buf) > 0) {
        }
        if (!stopping_) ++closed_by_client_;
      }
    }
  }
  SSL_free(ssl);
  std::lock_guard<std::mutex> lock(mu_);
  // Removed and closed under one lock, so the destructor cannot shut down a descriptor number that
  // has been closed and reused.
  std::erase(open_fds_, fd);
  close(fd);
}

}  // namespace test_support
