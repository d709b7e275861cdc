#pragma once
// One accepted connection and the request read from it (server core, shared with the handler).

#include <cstddef>
#include <string>
#include <string_view>

#include "ledger_backend/server/request_parser.h"

namespace server {

struct HttpConnection {
  int fd = -1;
  std::string peer;
  ParsedRequest request;
  // Bytes that arrived after the request head and have not been handed out yet.
  std::string pending;
  // True once the head of an answer has gone out.
  bool answered = false;

  // Reads up to `count` body bytes: what is pending first, then the socket. Fewer come back only
  // when the peer ends the stream first. Never asks the socket for more than is still needed.
  std::string read_body(std::size_t count);
  // Writes all of `data`; throws std::system_error when the peer has gone.
  void write_all(std::string_view data);
};

// "Thu, 17 Dec 2026 00:19:16 GMT" for the current time.
std::string http_date_now();
// The reason phrase of `status` ("Not Found", "Content Too Large"), or the empty text.
std::string_view reason_phrase(int status);
// Writes `line` plus a line feed to standard error in one write.
void write_stderr_line(std::string_view line);

}  // namespace server
