/*
 * Performs one whole exchange on top of the streaming session and builds form-encoded queries.
 * Sending fixes a deadline, opens the response under it, then drains the body piece by piece into
 * the reply.
 */
#include "ledger_backend/net/request.h"

#include <cmath>

#include "ledger_backend/common/decimal.h"

namespace net {
namespace {

constexpr std::size_t READ_CHUNK_BYTES = 65536;

// A missing length, or one that gives no positive number, is not over; the cap is then enforced
// while the body arrives.
bool declared_length_over(const std::optional<std::string>& value, std::size_t cap) {
  if (!value) return false;
  auto n = common::parse_int_text(*value, false);
  return n && *n > 0 && static_cast<std::uint64_t>(*n) > cap;
}

}  // namespace

HttpClient::HttpClient(TestRoute route) : session_(HttpSession::create(std::move(route))) {}

HttpReply HttpClient::send(const HttpRequest& request) {
  // The finite check also catches NaN, which would pass the comparison with zero.
  if (!std::isfinite(request.timeout) || request.timeout <= 0) throw HttpClientError("请求时限必须是正数");
  const double deadline = monotonic_now() + request.timeout;
  StreamOptions options;
  options.method = request.method;
  options.body = request.body;
  options.headers = request.headers;
  // Each phase may use the full time, but the deadline taken above bounds their sum.
  options.connect_timeout = request.timeout;
  options.read_timeout = request.timeout;
  options.deadline = deadline;
  options.cancel = request.cancel;
  options.max_body_bytes = request.max_response_bytes;

  std::shared_ptr<HttpResponse> resp = session_->open(request.url, options);
  if (declared_length_over(resp->header("Content-Length"), request.max_response_bytes)) {
    throw HttpResponseTooLargeError("响应体超过 " + std::to_string(request.max_response_bytes) + " 字节上限");
  }
  HttpReply reply;
  reply.status = resp->status_code();
  reply.headers = resp->headers();
  // An empty piece marks the end. A failure throws instead, so a partial body is never returned.
  for (std::string chunk; !(chunk = resp->read_raw(READ_CHUNK_BYTES)).empty();) reply.body += chunk;
  return reply;
}

HttpReply send_request(const HttpRequest& request) { return HttpClient().send(request); }

std::string encode_query(const QueryParams& params) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view text) {
    // Unsigned, so that the shift below gives an index from 0 to 15: byte 0xE4 becomes "%E4".
    for (unsigned char c : text) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += HEX[c >> 4];
        out += HEX[c & 0x0f];
      }
    }
  };
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out += '&';
    encode(out, key);
    out += '=';
    encode(out, value);
  }
  return out;
}

std::string append_query(std::string url, const QueryParams& params) {
  if (params.empty()) return url;
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += encode_query(params);
  return url;
}

}  // namespace net
