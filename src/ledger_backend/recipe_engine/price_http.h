#pragma once
// A small HTTPS client for the price download on top of libcurl: a GET that returns once the
// status line and headers are in, a raw body stream read in pieces, and closes that work from
// another thread.
//
// Nothing is taken from the process environment: no proxy, no netrc, no CA override; the peer is
// verified against the shipped CA bundle (mirrors.h). Redirects are never followed. The body is
// delivered after the transfer framing and before any content decoding.
//
// Threads: one thread drives a session and its response (get, read_raw); close() on either may be
// called from any thread at any time, also twice, and makes a blocked get or read fail promptly.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledger_backend/recipe_engine/bounded_reader.h"

namespace recipe_engine {

class HttpResponse;

struct HttpGetOptions {
  double connect_timeout = 5.0;  // seconds
  double read_timeout = 5.0;     // seconds without any byte from the server
  std::string user_agent;
  std::vector<std::string> extra_headers;
  // Called once the final status line and headers are in, before any body byte is read; an
  // exception it throws ends the GET and propagates from get().
  std::function<void(HttpResponse&)> response_hook;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  static std::shared_ptr<HttpSession> create();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Sends the GET and returns with the headers in and the body unread. Throws HttpTimeoutError
  // for a connect or read time-out, HttpClientError for other client failures, or what the hook
  // threw.
  std::shared_ptr<HttpResponse> get(const std::string& url, const HttpGetOptions& options);

  // Any thread; idempotent.
  void close() noexcept;
  bool closed() const { return closed_.load(); }

 private:
  friend class HttpResponse;
  HttpSession();
  void* multi_ = nullptr;  // CURLM*
  std::atomic<bool> closed_{false};
};

class HttpResponse : public StreamedResponse {
 public:
  ~HttpResponse() override;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int status_code() const { return status_; }
  // Repeated headers are joined with ", ".
  std::optional<std::string> header(std::string_view name) const override;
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
  std::vector<std::pair<std::string, std::string>> headers_;
  int status_ = 0;
  bool headers_done_ = false;
  bool done_ = false;
  int result_ = 0;
  std::string pending_;
  std::size_t pending_pos_ = 0;
  double read_timeout_ = 5.0;
  double last_activity_ = 0.0;
  std::function<void(HttpResponse&)> hook_;
  std::exception_ptr callback_error_;
  std::atomic<bool> closed_{false};
};

}  // namespace recipe_engine
