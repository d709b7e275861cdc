#pragma once
// Streamed HTTPS exchanges over libcurl: open() returns once the status line and headers are in,
// the raw body is then read in pieces, and close() ends that work from another thread.
//
// Nothing is taken from the process environment: no proxy, no netrc, no CA override; the peer is
// verified against the trusted bundle (https_setup.h). Redirects are never followed: a 302 is an
// answer like any other. The body is delivered after the transfer framing and before any content
// decoding. The request carries Host, the caller's headers in their order and the body framing,
// nothing that libcurl would add on its own.
//
// Threads: one thread drives a session and its response (open, read_raw); close() on either may
// be called from any thread at any time, also twice, and makes a blocked open or read fail
// promptly.

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ledger_backend/net/clock.h"
#include "ledger_backend/net/errors.h"
#include "ledger_backend/net/headers.h"
#include "ledger_backend/net/https_setup.h"

namespace net {

class HttpResponse;

// What a body reader needs of a streamed response whose status line and headers are in.
class StreamedResponse {
 public:
  virtual ~StreamedResponse() = default;
  // The values of the headers named `name` (ASCII case-insensitive) joined with ", ", or nullopt.
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  // True when read_raw is available: the body after transfer framing, before content decoding.
  virtual bool has_raw_stream() const = 0;
  // Up to `max_bytes` of the raw body; empty at the end. Blocks; throws the client's errors.
  virtual std::string read_raw(std::size_t max_bytes) = 0;
  // Without a raw stream: the next piece (at most `max_bytes`) of the decoded body, nullopt at
  // the end.
  virtual std::optional<std::string> next_decoded_piece(std::size_t max_bytes) {
    (void)max_bytes;
    return std::nullopt;
  }
};

struct StreamOptions {
  std::string method = "GET";
  // Sent as the request body when present (also with GET); absent sends none.
  std::optional<std::string> body;
  // Sent in this order. Names and values must not hold CR, LF or NUL (HttpClientError).
  HttpHeaders headers;
  double connect_timeout = 5.0;  // seconds
  double read_timeout = 5.0;     // seconds without any byte from the server
  // A monotonic_now() instant that ends the whole exchange with HttpTimeoutError.
  std::optional<double> deadline;
  // Checked at least every 50 ms while waiting; ends the exchange with HttpCancelledError.
  const CancelEvent* cancel = nullptr;
  // A body longer than this ends the exchange with HttpResponseTooLargeError as soon as the
  // bytes arrive (nothing beyond one network read is held).
  std::optional<std::size_t> max_body_bytes;
  // Called once the final status line and headers are in, before any body byte is read; an
  // exception it throws ends the exchange and propagates from open().
  std::function<void(HttpResponse&)> response_hook;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // A session whose connections follow `route` (tests only; production passes none).
  static std::shared_ptr<HttpSession> create(TestRoute route = {});
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Sends the request and returns with the headers in and the body unread. Throws
  // HttpTimeoutError for a connect, read or deadline time-out, HttpCancelledError,
  // HttpClientError for other client failures, or what the hook threw.
  std::shared_ptr<HttpResponse> open(const std::string& url, const StreamOptions& options);

  // Any thread; idempotent.
  void close() noexcept;
  bool closed() const { return closed_.load(); }

 private:
  friend class HttpResponse;
  explicit HttpSession(TestRoute route);
  void* multi_ = nullptr;  // CURLM*
  TestRoute route_;
  std::atomic<bool> closed_{false};
};

class HttpResponse : public StreamedResponse {
 public:
  ~HttpResponse() override;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int status_code() const { return status_; }
  const HttpHeaders& headers() const { return headers_; }
  std::optional<std::string> header(std::string_view name) const override { return headers_.get(name); }
  bool has_raw_stream() const override { return true; }
  std::string read_raw(std::size_t max_bytes) override;

  // Any thread; idempotent.
  void close() noexcept;
  bool closed() const { return closed_.load(); }

 private:
  friend class HttpSession;
  explicit HttpResponse(std::shared_ptr<HttpSession> session);
  void drive();
  void throw_if_failed();
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self);

  std::shared_ptr<HttpSession> session_;
  void* easy_ = nullptr;  // CURL*
  bool attached_ = false;
  void* header_list_ = nullptr;
  void* connect_to_list_ = nullptr;
  char error_buffer_[256] = {};
  std::string body_;  // kept alive for libcurl while the request is sent
  HttpHeaders headers_;
  int status_ = 0;
  bool headers_done_ = false;
  bool done_ = false;
  int result_ = 0;
  std::string pending_;
  std::size_t pending_pos_ = 0;
  std::size_t body_bytes_ = 0;
  std::optional<std::size_t> max_body_bytes_;
  double read_timeout_ = 5.0;
  std::optional<double> deadline_;
  const CancelEvent* cancel_ = nullptr;
  double last_activity_ = 0.0;
  std::function<void(HttpResponse&)> hook_;
  std::exception_ptr callback_error_;
  std::atomic<bool> closed_{false};
};

}  // namespace net
