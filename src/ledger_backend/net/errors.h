#pragma once
// Failures of the HTTPS client itself, as opposed to an answer the server gave: callers that
// wrap platform answers in their own error types let these pass unchanged.

#include "ledger_backend/common/errors.h"

namespace net {

// Any failure of the client: DNS, TLS, connection reset, a refused request, closed by another
// thread.
class HttpClientError : public common::LedgerError {
 public:
  using LedgerError::LedgerError;
};

// The connect, read or whole-exchange time-out ran out.
class HttpTimeoutError : public HttpClientError {
 public:
  using HttpClientError::HttpClientError;
};

// The caller's cancel signal ended the exchange.
class HttpCancelledError : public HttpClientError {
 public:
  using HttpClientError::HttpClientError;
};

// The answer's body would exceed the cap the caller set.
class HttpResponseTooLargeError : public HttpClientError {
 public:
  using HttpClientError::HttpClientError;
};

}  // namespace net
