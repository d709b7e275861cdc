/*
 * Answers HTTPS requests on loopback with bytes chosen by the test. TestPki makes the
 * certificates, and the TlsTestServer constructor loads the leaf, binds a socket and starts
 * accept_loop, which gives each connection a thread running serve. That thread does the handshake,
 * reads the request head, records the parsed Request, calls the handler and writes its Reply. The
 * thread, descriptor and request lists are shared under mu_, and the destructor wakes and joins
 * the threads before it frees what they use.
 */
#pragma once
// A small HTTPS server for the price-download tests: a test CA made at run time, one leaf
// certificate for the mirror hosts, and a listener on 127.0.0.1 with a port chosen by the system.
// Each connection is served on its own thread by a handler that returns the raw answer bytes.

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

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace refresh_test {

// A table of the OpenSSL calls the server makes. Taking the types with decltype keeps them in step
// with the headers.
struct SslApi {
  decltype(&TLS_server_method) server_method;
  decltype(&SSL_CTX_new) ctx_new;
  decltype(&SSL_CTX_free) ctx_free;
  decltype(&SSL_CTX_use_certificate) use_certificate;
  decltype(&SSL_CTX_use_PrivateKey) use_private_key;
  decltype(&SSL_new) ssl_new;
  decltype(&SSL_free) ssl_free;
  decltype(&SSL_set_fd) set_fd;
  decltype(&SSL_accept) accept;
  decltype(&SSL_read) read;
  decltype(&SSL_write) write;

  static const SslApi& get() {
    // The initialiser is positional, so its order must match the members above. A swap between
    // functions of the same type would still compile.
    static const SslApi api{&TLS_server_method, &SSL_CTX_new,  &SSL_CTX_free, &SSL_CTX_use_certificate,
                            &SSL_CTX_use_PrivateKey, &SSL_new, &SSL_free,     &SSL_set_fd,
                            &SSL_accept,        &SSL_read,     &SSL_write};
    return api;
  }
};

// A CA and a leaf certificate for `hosts`, signed by it.
struct TestPki {
  // The four pointers are owned by this object and freed in its destructor.
  EVP_PKEY* ca_key = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* leaf_key = nullptr;
  X509* leaf = nullptr;

  // Needs at least one host, because the first also becomes the leaf's common name. The hosts are
  // joined for the subject alternative name: a.test and b.test give "DNS:a.test,DNS:b.test".
  TestPki(const std::vector<std::string>& hosts, const std::string& ca_name) {
    ca_key = EVP_EC_gen("P-256");
    ca = make_cert(ca_key, ca_key, nullptr, ca_name, "critical,CA:TRUE", "");
    leaf_key = EVP_EC_gen("P-256");
    std::string san;
    for (const auto& h : hosts) san += (san.empty() ? "DNS:" : ",DNS:") + h;
    leaf = make_cert(leaf_key, ca_key, ca, hosts.front(), "CA:FALSE", san);
  }
  ~TestPki() {
    X509_free(leaf);
    EVP_PKEY_free(leaf_key);
    X509_free(ca);
    EVP_PKEY_free(ca_key);
  }
  // A copy would free the same keys and certificates twice.
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // Writes the CA certificate without its key; a client loads it as its trust root to accept the
  // leaf.
  void write_ca_pem(const std::string& path) const {
    BIO* bio = BIO_new_file(path.c_str(), "w");
    PEM_write_bio_X509(bio, ca);
    BIO_free(bio);
  }

 private:
  // Makes a certificate for key, signed by signer. A null issuer means self-signed: the subject is
  // used as the issuer name too, and the key usage for signing certificates is added. The caller
  // owns the result.
  static X509* make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const std::string& cn,
                         const char* constraints, const std::string& san) {
    // Certificates from one issuer need different serial numbers, so the counter is shared by all
    // calls and atomic.
    static std::atomic<long> serial{1};
    X509* x = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // Valid from an hour ago, to tolerate small clock differences, until a day from now.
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
      // X509_add_ext stores a copy, so the extension made here still has to be freed.
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    };
    add(NID_basic_constraints, constraints);
    if (issuer == nullptr) add(NID_key_usage, "critical,keyCertSign,cRLSign");
    if (!san.empty()) add(NID_subject_alt_name, san);
    // Signing comes last because the signature covers all fields set above; a later change would
    // invalidate it.
    X509_sign(x, signer, EVP_sha256());
    return x;
  }
};

// A parsed request head. If a header is repeated, the last value stays.
struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
};

struct Reply {
  std::string bytes;           // status line, headers and body exactly as sent
  bool stall_after = false;    // keep the connection open until the client closes it
};

// Pass content_length as false when the headers announce another framing, such as a body from
// chunked(), or when a test wants no length at all.
inline Reply http_reply(int status, const std::string& body, std::vector<std::string> headers = {},
                        bool content_length = true) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  if (content_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n" + body;
  return {out, false};
}

// Encodes body in HTTP chunks of at most piece bytes, with sizes in hex. "hello" with a piece of 2
// gives chunks of 2, 2 and 1 bytes and then the closing zero chunk. The piece must be above 0, or
// the loop would not advance.
inline std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  char size[32];
  for (std::size_t pos = 0; pos < body.size(); pos += piece) {
    std::size_t n = std::min(piece, body.size() - pos);
    snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + body.substr(pos, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

class TlsTestServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  TlsTestServer(const TestPki& pki, Handler handler) : handler_(std::move(handler)) {
    // Writing to a socket the client has closed would otherwise kill the test process; now the
    // write just fails. The setting applies to the whole process.
    signal(SIGPIPE, SIG_IGN);
    const SslApi& ssl = SslApi::get();
    ctx_ = ssl.ctx_new(ssl.server_method());
    ssl.use_certificate(ctx_, pki.leaf);
    ssl.use_private_key(ctx_, pki.leaf_key);
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 16) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t len = sizeof addr;
    // Binding to port 0 left the choice to the system, so the real number has to be read back.
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the context, socket and port are all set.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // The order matters. stopping_ is set first so that interrupted stalls are not counted as client
  // closes, then the shutdown wakes the blocked accept. Once the acceptor is joined, no new worker
  // can appear.
  ~TlsTestServer() {
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Wakes workers blocked in a read. They are joined after the lock is released, because serve
      // needs mu_ to finish.
      for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    close(listen_fd_);
    SslApi::get().ctx_free(ctx_);
  }

  int port() const { return port_; }

  // Returns a copy, since workers may still be adding requests.
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  // Connections whose client has gone away after a stalled answer.
  int closed_by_client() const { return closed_by_client_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      // Ends the loop when the destructor shuts the socket down, and equally on any other accept
      // error.
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      open_fds_.push_back(fd);
      // Finished threads stay in the list until the destructor joins them.
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    const SslApi& api = SslApi::get();
    SSL* ssl = api.ssl_new(ctx_);
    api.set_fd(ssl, fd);
    if (api.accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      // Reads until the blank line that ends the headers; the head may arrive in several pieces. A
      // client that closes earlier is neither recorded nor answered.
      while (head.find("\r\n\r\n") == std::string::npos) {
        int n = api.read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      if (head.find("\r\n\r\n") != std::string::npos) {
        Request req = parse(head);
        {
          std::lock_guard<std::mutex> lock(mu_);
          // Recorded before the handler runs, so a client that has its answer can rely on the
          // request being listed.
          requests_.push_back(req);
        }
        // Called without the lock and on the connection's own thread, so handlers can run at the
        // same time and must guard what they share.
        Reply reply = handler_(req);
        std::size_t sent = 0;
        while (sent < reply.bytes.size()) {
          // SSL_write takes an int length, so each call is limited to 1 MiB and the loop carries
          // on from what was sent.
          int n = api.write(ssl, reply.bytes.data() + sent,
                            static_cast<int>(std::min<std::size_t>(reply.bytes.size() - sent, 1 << 20)));
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        if (reply.stall_after) {
          // Discards whatever the client still sends and blocks until the connection ends.
          while (api.read(ssl, buf, sizeof buf) > 0) {
          }
          if (!stopping_) ++closed_by_client_;
        }
      }
    }
    api.ssl_free(ssl);
    std::lock_guard<std::mutex> lock(mu_);
    // The descriptor is removed and closed under one lock, so the destructor cannot shut down a
    // number that has already been closed and reused.
    std::erase(open_fds_, fd);
    close(fd);
  }

  // Expects a head with a complete request line, which serve has checked as far as the blank line.
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving the method "GET" and the path "/a".
  static Request parse(const std::string& head) {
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
      // An empty line, where the next line break is right at pos, ends the headers.
      if (end == std::string::npos || end == pos) break;
      std::string line = head.substr(pos, end - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Skips spaces after the colon; a header with nothing else gets an empty value.
        std::size_t v = line.find_first_not_of(' ', colon + 1);
        req.headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = end + 2;
    }
    return req;
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> closed_by_client_{0};
  std::thread acceptor_;
  // Guards workers_, open_fds_ and requests_. It is mutable so that the const requests() can lock
  // it.
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<Request> requests_;
};

}  // namespace refresh_test
