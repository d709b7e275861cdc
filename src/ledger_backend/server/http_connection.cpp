#include "ledger_backend/server/http_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "ledger_backend/common/json.h"
#include "ledger_backend/server/http_server.h"

namespace server {

std::string HttpConnection::read_body(std::size_t count) {
  std::string body;
  std::size_t from_pending = std::min(count, pending.size());
  body.assign(pending, 0, from_pending);
  pending.erase(0, from_pending);
  char buffer[65536];
  while (body.size() < count) {
    std::size_t want = std::min(sizeof(buffer), count - body.size());
    ssize_t n = ::recv(fd, buffer, want, 0);
    if (n < 0 && errno == EINTR) continue;
    // The peer ended the stream, or (non-blocking) the reader already waited for all there is.
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  return body;
}

void HttpConnection::write_all(std::string_view data) {
  using Clock = std::chrono::steady_clock;
  if (!write_deadline_) write_deadline_ = Clock::now() + SEND_TIMEOUT;
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw std::system_error(errno, std::generic_category(), "写入响应失败");
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*write_deadline_ - Clock::now());
    if (left.count() <= 0) {
      throw std::system_error(ETIMEDOUT, std::generic_category(), "写入响应超时");
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "写入响应失败");
    }
  }
}

std::string http_date_now() {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[40];
  std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
                utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

std::string format_response_head(int status,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head;
  head.reserve(256);
  head.append(PROTOCOL_VERSION).append(" ").append(std::to_string(status)).append(" ");
  head.append(reason_phrase(status)).append("\r\n");
  head.append("Server: ").append(SERVER_VERSION).append(" ").append(SERVER_RUNTIME_TOKEN).append("\r\n");
  head.append("Date: ").append(http_date_now()).append("\r\n");
  for (const auto& [name, value] : headers) head.append(name).append(": ").append(value).append("\r\n");
  head.append("\r\n");
  return head;
}

std::string json_error_answer(int status, std::string_view message) {
  common::Json payload = common::Json::object();
  payload["error"] = std::string(message);
  std::string body = common::dump_json(payload);
  return format_response_head(status, {{"Content-Type", "application/json; charset=utf-8"},
                                       {"Content-Length", std::to_string(body.size())},
                                       {"Cache-Control", "no-store"}}) +
         body;
}

}  // namespace server
