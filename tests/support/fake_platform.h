#pragma once
// A local stand-in for an outside platform's HTTPS JSON API, for tests that drive a platform
// client through the real client path.
//
// The fake listens on loopback behind a certificate for the platform's real host names, signed
// by a CA made at run time; route() (or sender()) sends a client there through libcurl's
// connect-to mapping. Answers are registered per method and exact path (the query is not part of
// the match): a handler, or a script of answers given in turn. Every request is logged for
// assertions, with its query, headers (in order) and body. An unregistered route answers 404.
//
// Threads: register routes before the client runs; requests() may be read at any time.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/net/https_setup.h"
#include "ledger_backend/net/request.h"
#include "support/temp_dir.h"
#include "support/tls_test_server.h"

namespace test_support {

// One request as the fake saw it.
struct PlatformRequest {
  std::string method;
  std::string path;                                          // without the query
  std::string query;                                         // raw, without "?"
  std::vector<std::pair<std::string, std::string>> params;   // the query decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  // The first header / query parameter of that name (header names ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> param(std::string_view name) const;
  // The body parsed as JSON (throws when it is not).
  common::Json json() const;
};

// One scripted answer.
struct PlatformAnswer {
  int status = 200;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;

  // `value` written as JSON text with "application/json".
  static PlatformAnswer json(int status, const common::Json& value);
  // A body given as raw text with "application/json" (for "null", broken JSON, ...).
  static PlatformAnswer json_text(int status, std::string text);
  static PlatformAnswer html(int status, std::string html);
  static PlatformAnswer empty(int status);
  // `status` (301, 302, ...) with a Location header.
  static PlatformAnswer redirect(int status, std::string location);
};

// A Spring-style page: {"content": [...], "number": n, "size": s, "totalElements": t}.
common::Json spring_page(common::Json content, std::int64_t number, std::int64_t size, std::int64_t total_elements);

class FakePlatform {
 public:
  using Handler = std::function<PlatformAnswer(const PlatformRequest&)>;

  // Answers for `hosts` (the first one names the certificate).
  explicit FakePlatform(std::vector<std::string> hosts);
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // A later registration of the same method and path replaces the earlier one.
  void on(const std::string& method, const std::string& path, Handler handler);
  // The answers in turn, one per request; the last one repeats.
  void script(const std::string& method, const std::string& path, std::vector<PlatformAnswer> answers);

  std::vector<PlatformRequest> requests() const;
  // The logged requests of one method and path, in order.
  std::vector<PlatformRequest> requests_to(const std::string& method, const std::string& path) const;

  // Where a client must connect, and the CA it must trust.
  net::TestRoute route() const;
  // A libcurl sender on route(): the transport a client under test is given.
  std::shared_ptr<net::HttpSender> sender() const;

 private:
  PlatformAnswer answer(const PlatformRequest& request);

  TempDir dir_;
  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<TlsTestServer> server_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<PlatformRequest> log_;
};

}  // namespace test_support
