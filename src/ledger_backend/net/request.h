#pragma once
// A blocking HTTPS request for JSON APIs: one method, URL, ordered headers and body in; status,
// headers and the whole (capped) body out. Redirects are never followed: a 302 comes back as a
// 302 for the caller to judge. Transport rules as in stream.h (no proxy, no environment, the
// trusted CA bundle only, HTTPS only).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledger_backend/net/clock.h"
#include "ledger_backend/net/errors.h"
#include "ledger_backend/net/headers.h"
#include "ledger_backend/net/https_setup.h"
#include "ledger_backend/net/stream.h"

namespace net {

inline constexpr std::size_t DEFAULT_MAX_RESPONSE_BYTES = 16 * 1024 * 1024;

struct HttpRequest {
  std::string method = "GET";
  // An https URL, query included (see append_query).
  std::string url;
  // Sent in this order, with Host and the body framing; libcurl adds nothing else.
  HttpHeaders headers;
  // Absent sends no body.
  std::optional<std::string> body;
  // Seconds for the whole exchange: connecting, sending and receiving the answer.
  double timeout = 20.0;
  // The longest body accepted.
  std::size_t max_response_bytes = DEFAULT_MAX_RESPONSE_BYTES;
  // Optional; when set, the exchange ends within about 50 ms.
  const CancelEvent* cancel = nullptr;
};

struct HttpReply {
  int status = 0;
  HttpHeaders headers;  // the final answer's fields, in their order
  std::string body;     // as sent, after the transfer framing
};

// What a platform client sends its requests through. The engine's one implementation is
// HttpClient; a client that takes a sender lets tests route it to a loopback fake.
class HttpSender {
 public:
  virtual ~HttpSender() = default;
  // Performs one exchange. Throws HttpTimeoutError, HttpCancelledError,
  // HttpResponseTooLargeError or HttpClientError; any status, 3xx and 5xx included, is an answer.
  virtual HttpReply send(const HttpRequest& request) = 0;
};

// The libcurl sender. Connections are kept for reuse between requests of one client. One thread
// at a time.
class HttpClient : public HttpSender {
 public:
  // `route` is for tests; production code passes none.
  explicit HttpClient(TestRoute route = {});
  HttpReply send(const HttpRequest& request) override;

 private:
  std::shared_ptr<HttpSession> session_;
};

// One exchange on a fresh HttpClient without a route: the production path.
HttpReply send_request(const HttpRequest& request);

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The parameters as an HTML form would send them: "k=v&k2=v2", a blank as "+", every byte other
// than ASCII letters, digits and "-._~" as %XX.
std::string encode_query(const QueryParams& params);

// `url` followed by "?" (or "&" when it already has a query) and the encoded parameters; `url`
// unchanged when there are none.
std::string append_query(std::string url, const QueryParams& params);

}  // namespace net
