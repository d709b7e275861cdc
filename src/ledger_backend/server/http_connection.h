#pragma once
// One accepted connection and the request read from it (server core, shared with the handler).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger_backend/server/request_parser.h"

namespace server {

// How long writing one answer may take in all; a client that stops reading loses its answer
// then instead of holding a worker.
inline constexpr std::chrono::seconds SEND_TIMEOUT{15};

struct HttpConnection {
  int fd = -1;
  std::string peer;
  ParsedRequest request;
  // Bytes that arrived after the request head and have not been handed out yet. On a live server
  // this is the whole body (or all of it that came before the client closed its side).
  std::string pending;
  // True once the head of an answer has gone out.
  bool answered = false;

  // Reads up to `count` body bytes: what is pending first, then the socket. Fewer come back only
  // when the peer ends the stream first (or, on a non-blocking socket, when nothing more has
  // arrived). Never asks the socket for more than is still needed.
  std::string read_body(std::size_t count);
  // Writes all of `data` within SEND_TIMEOUT of the first write of the answer; throws
  // std::system_error when the peer has gone or stopped reading.
  void write_all(std::string_view data);

 private:
  std::optional<std::chrono::steady_clock::time_point> write_deadline_;
};

// "Thu, 17 Dec 2026 00:19:16 GMT" for the current time.
std::string http_date_now();
// The reason phrase of `status` ("Not Found", "Content Too Large"), or the empty text.
std::string_view reason_phrase(int status);

// The head of an answer: the HTTP/1.0 status line, the Server and Date lines, then `headers` in
// order and the blank line. The caller has checked the header texts.
std::string format_response_head(int status,
                                 const std::vector<std::pair<std::string, std::string>>& headers);
// A complete JSON error answer {"error": message}, as the dispatcher writes it.
std::string json_error_answer(int status, std::string_view message);

}  // namespace server
