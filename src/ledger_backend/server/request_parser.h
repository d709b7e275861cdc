#pragma once
// Parsing of one HTTP/1.x request head (request line and header block), bounded in size.
//
// The parser works on the bytes received so far and never looks past the blank line that ends the
// head, so the body that follows is left to the reader of Content-Length. Text is taken byte for
// byte (ISO-8859-1 on the wire); nothing is decoded here.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

// Bounds on what one request head may hold.
inline constexpr std::size_t MAX_REQUEST_LINE_BYTES = 8192;
inline constexpr std::size_t MAX_HEADER_BLOCK_BYTES = 65536;
inline constexpr std::size_t MAX_HEADER_COUNT = 100;

struct ParsedRequest {
  std::string method;
  // The request target as received, with a leading run of slashes reduced to one.
  std::string target;
  std::string version;
  // Header lines in arrival order; names as sent, values without surrounding blanks and tabs.
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header named `name` (ASCII case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

enum class HeadState {
  Incomplete,  // more bytes are needed
  Complete,    // `request` and `head_length` are set
  Empty,       // the client sent an empty request line: close without an answer
  Error,       // answer `error_status` with `error_message`, then close
};

struct HeadParse {
  HeadState state = HeadState::Incomplete;
  std::size_t head_length = 0;  // bytes of the head, its final blank line included
  ParsedRequest request;
  int error_status = 0;
  std::string error_message;
};

// Parses the head at the start of `received`. Over-long request lines answer 400, over-long or
// too many header lines 431, malformed lines 400, HTTP versions from 2.0 on 505.
HeadParse parse_request_head(std::string_view received);

// True for the methods the server has an entry for (GET, POST, PATCH, PUT, DELETE).
bool is_served_method(std::string_view method);

// How many body bytes the connection reader waits for before it hands the request on: the
// declared Content-Length when it is integer text from 1 to MAX_BODY_BYTES, else 0 (no body, or a
// length that _json_body refuses before reading any of it).
std::size_t body_length_to_await(const ParsedRequest& request);

}  // namespace server
