/*
 * Turns the bytes received so far into a request line and headers in one forward pass. No state is
 * kept between calls: after an Incomplete result the next call starts again from the first byte,
 * so the caller passes the whole buffer each time, not just the new part. Bad input comes back as
 * a HeadParse with a status instead of an exception. Once the head is complete, its headers decide
 * how many body bytes to wait for.
 */
#include "ledger_backend/server/request_parser.h"

#include <cstdint>

#include "ledger_backend/common/ascii.h"
#include "ledger_backend/server/guards.h"
#include "ledger_backend/server/responses.h"

namespace server {
namespace {

// White space that separates the words of a request line, read as ISO-8859-1 text.
bool is_line_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xa0;
}

// Setting bit 0x20 folds upper case onto lower, so 'A' (0x41) tests as 'a' (0x61). Bytes from 0x80
// up stay above 'z' and are refused.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// The words are views into the text behind `line`, which must outlive them. Runs of white space,
// also at either end, give no empty words.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_line_space(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_line_space(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trim_ows(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

// The limit of 10 digits and the refusal of empty text let check_version call std::stoull without
// it throwing: 9999999999 fits easily in 64 bits.
bool is_digits(std::string_view text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

HeadParse fail(int status, std::string message) {
  HeadParse result;
  result.state = HeadState::Error;
  result.error_status = status;
  result.error_message = std::move(message);
  return result;
}

// Checks "HTTP/major.minor"; returns 0 when acceptable, else the status to answer.
int check_version(std::string_view version) {
  constexpr std::string_view prefix = "HTTP/";
  if (version.substr(0, prefix.size()) != prefix) return 400;
  std::string_view number = version.substr(prefix.size());
  std::size_t dot = number.find('.');
  if (dot == std::string_view::npos) return 400;
  std::string_view major = number.substr(0, dot);
  // The split is at the first dot, so "1.1.1" leaves "1.1" as the minor part, which is_digits
  // refuses.
  std::string_view minor = number.substr(dot + 1);
  if (!is_digits(major) || !is_digits(minor)) return 400;
  std::uint64_t major_value = std::stoull(std::string(major));
  // Only the major number decides: "HTTP/1.7" passes and "HTTP/2.0" gives 505.
  return major_value >= 2 ? 505 : 0;
}

}  // namespace

std::optional<std::string> ParsedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (common::ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

bool is_served_method(std::string_view method) {
  return method == "GET" || method == "POST" || method == "PATCH" || method == "PUT" ||
         method == "DELETE";
}

std::size_t body_length_to_await(const ParsedRequest& request) {
  std::optional<std::string> declared = request.header("Content-Length");
  if (!declared) return 0;
  std::optional<std::int64_t> length = parse_header_integer(*declared);
  // _json_body reads the same header with the same parser and upper bound, so the length awaited
  // here is the one it later reads. Change both together.
  if (!length || *length <= 0 || *length > MAX_BODY_BYTES) return 0;
  return static_cast<std::size_t>(*length);
}

HeadParse parse_request_head(std::string_view received) {
  std::size_t line_end = received.find('\n');
  if (line_end == std::string_view::npos) {
    // Bounds a client that sends no newline: 8192 bytes still wait for more, 8193 fail.
    if (received.size() > MAX_REQUEST_LINE_BYTES) return fail(400, "Request line too long");
    return {};
  }
  // The newline counts towards the limit, so it may sit at index 8191 at the latest.
  if (line_end + 1 > MAX_REQUEST_LINE_BYTES) return fail(400, "Request line too long");

  std::string_view request_line = without_cr(received.substr(0, line_end));
  std::vector<std::string_view> words = split_words(request_line);
  if (words.empty()) {
    HeadParse empty;
    empty.state = HeadState::Empty;
    return empty;
  }
  if (words.size() != 3) return fail(400, "Bad request syntax");
  if (int status = check_version(words[2]); status != 0) {
    return fail(status, status == 505 ? "Invalid HTTP version" : "Bad request version");
  }

  HeadParse result;
  result.request.method = std::string(words[0]);
  std::string_view target = words[1];
  // "///a//b" becomes "/a//b": only the leading run shrinks, and one slash always remains.
  if (target.size() >= 2 && target[0] == '/' && target[1] == '/') {
    while (target.size() > 1 && target[0] == '/' && target[1] == '/') target.remove_prefix(1);
  }
  result.request.target = std::string(target);
  result.request.version = std::string(words[2]);

  std::size_t pos = line_end + 1;
  // The header block's size is counted from here, so the request line does not use up any of its
  // allowance.
  const std::size_t head_start = pos;
  while (true) {
    std::size_t nl = received.find('\n', pos);
    if (nl == std::string_view::npos) {
      // Without this check a header line that never ends would be buffered without bound, because
      // the size test further down needs a newline to be reached.
      if (received.size() - head_start > MAX_HEADER_BLOCK_BYTES) {
        return fail(431, "Request header fields too large");
      }
      // Drops what was parsed so far; the next call builds it again.
      return {};
    }
    if (nl + 1 - head_start > MAX_HEADER_BLOCK_BYTES) {
      return fail(431, "Request header fields too large");
    }
    std::string_view line = without_cr(received.substr(pos, nl - pos));
    pos = nl + 1;
    // `pos` has already moved past this blank line, so the head length set after the loop includes
    // it.
    if (line.empty()) break;
    // Tested after the blank-line check, so exactly 100 headers are accepted and the 101st fails.
    if (result.request.headers.size() >= MAX_HEADER_COUNT) return fail(431, "Too many headers");
    // Folded continuation lines are obsolete; refusing them keeps one header per line.
    if (line.front() == ' ' || line.front() == '\t') return fail(400, "Bad header line");
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail(400, "Bad header line");
    std::string_view name = line.substr(0, colon);
    // A blank before the colon, as in "Host : x", is refused here, since a space is no token
    // character.
    for (char c : name) {
      if (!is_token_char(static_cast<unsigned char>(c))) return fail(400, "Bad header line");
    }
    // Only the first colon separates, so "Host: a:80" keeps the value "a:80". Repeated names are
    // all stored, and header() returns the first.
    result.request.headers.emplace_back(std::string(name),
                                        std::string(trim_ows(line.substr(colon + 1))));
  }
  result.state = HeadState::Complete;
  result.head_length = pos;
  return result;
}

}  // namespace server
