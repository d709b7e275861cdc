/*
 * Carries an answer to the client's socket and accounts for what the socket does not take.
 * write_all sends what earlier writes left in HeldAnswer, then the new data through send_some, and
 * hands the remainder to HeldAnswer::hold; without a budget it polls until the reader catches up.
 * Held copies are counted byte by byte in a ByteBudget, while bytes inside a SharedAnswerBytes
 * scope are charged once per owner. Those scopes form a thread-local chain, so one must be open
 * around the write it serves. The remaining functions read request bodies and build response heads
 * and JSON errors.
 */
#include "ledger_backend/server/http_connection.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

#include "ledger_backend/common/json.h"
#include "ledger_backend/server/http_server.h"

namespace server {

// The result may be shorter than `count`, so its size tells whether the body was complete. With
// count 100 and 30 bytes pending, those 30 are taken first and recv is asked for at most 70.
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

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) {
    // Closing on the way out of a failed call must not hide why that call failed.
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

// Reads errno at the time of the call, so it has to come before anything else that may change it.
std::system_error os_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// Stops at the first read that brings nothing. An empty non-blocking pipe fails with EAGAIN; a
// blocking one would hang here while a writer is still open.
void drain_pipe(int fd) {
  char buffer[64];
  while (::read(fd, buffer, sizeof(buffer)) > 0) {
  }
}

bool ByteBudget::take(std::size_t bytes) {
  std::size_t held = held_.load();
  do {
    // Testing `bytes` against the limit first keeps the subtraction from wrapping. With limit 100
    // and 70 held, 30 more fit (70 > 70 is false) but 31 do not (70 > 69). A failed exchange
    // reloads `held`, so the test runs again on the fresh count.
    if (bytes > limit_ || held > limit_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

// One owner's count: it keeps the owner alive and gives its bytes back when the last holder of
// the charge lets go.
struct ByteBudget::SharedCharge {
  SharedCharge(ByteBudget& b, std::shared_ptr<const void> o, std::size_t n) : budget(b), owner(std::move(o)), bytes(n) {
    budget.charge(bytes);
  }
  ~SharedCharge() {
    {
      // `owner` is a member and outlives this body, so its address cannot be reused by another
      // object before the entry is gone. The lock is released before the bytes are given back.
      std::lock_guard lock(budget.shared_mutex_);
      // A charge made for the same owner after this one expired has taken its place: it stays.
      auto it = budget.shared_.find(owner.get());
      if (it != budget.shared_.end() && it->second.second == this) budget.shared_.erase(it);
    }
    budget.give_back(bytes);
  }
  SharedCharge(const SharedCharge&) = delete;
  SharedCharge& operator=(const SharedCharge&) = delete;

  ByteBudget& budget;
  const std::shared_ptr<const void> owner;
  const std::size_t bytes;
};

ByteBudget::~ByteBudget() = default;

std::shared_ptr<const void> ByteBudget::charge_shared(std::shared_ptr<const void> owner, std::size_t bytes) {
  std::lock_guard lock(shared_mutex_);
  auto& entry = shared_[owner.get()];
  // The weak pointer fails to lock once the last holder has let go, even if that charge's
  // destructor is still waiting for the mutex. A new charge then replaces the entry, and the raw
  // pointer stored beside it lets the old destructor see that the entry is no longer its own.
  if (std::shared_ptr<const void> live = entry.first.lock()) return live;
  // The charge is counted before the lock is let go, so that nobody sees the owner uncounted.
  auto charge = std::make_shared<const SharedCharge>(*this, std::move(owner), bytes);
  entry = {charge, charge.get()};
  return charge;
}

bool ByteBudget::holds_shared(const void* owner) const {
  std::lock_guard lock(shared_mutex_);
  auto it = shared_.find(owner);
  // An entry can outlast its charge until the destructor gets the lock, so being in the map is not
  // enough.
  return it != shared_.end() && !it->second.first.expired();
}

// MSG_DONTWAIT avoids waiting even on a blocking socket, and MSG_NOSIGNAL turns a lost peer into
// an error instead of SIGPIPE. Empty `data` is Done without a system call, which
// HeldAnswer::send_to relies on to move on to its pieces.
SendState send_some(int fd, std::string_view& data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      return errno == EAGAIN || errno == EWOULDBLOCK ? SendState::Blocked : SendState::Failed;
    }
  }
  return SendState::Done;
}

namespace {
thread_local const SharedAnswerBytes* innermost_shared_answer = nullptr;
}  // namespace

SharedAnswerBytes::SharedAnswerBytes(std::shared_ptr<const void> owner, std::string_view bytes)
    : owner_(std::move(owner)), bytes_(bytes), outer_(innermost_shared_answer) {
  innermost_shared_answer = this;
}

SharedAnswerBytes::~SharedAnswerBytes() { innermost_shared_answer = outer_; }

const SharedAnswerBytes* SharedAnswerBytes::covering(std::string_view data) {
  for (const SharedAnswerBytes* scope = innermost_shared_answer; scope != nullptr; scope = scope->outer_) {
    // Matches by address, not content, so a copy of the same text is not covered. In a 100-byte
    // scope, 30 bytes starting at offset 70 are covered and at offset 71 are not. The size test
    // comes first so that the subtraction cannot wrap.
    const char* begin = scope->bytes_.data();
    if (data.data() >= begin && data.size() <= scope->bytes_.size() &&
        static_cast<std::size_t>(data.data() - begin) <= scope->bytes_.size() - data.size()) {
      return scope;
    }
  }
  return nullptr;
}

HeldAnswer& HeldAnswer::operator=(HeldAnswer&& other) noexcept {
  if (this != &other) {
    // Gives back this object's own bytes while budget_ still names the budget they were counted
    // in. The charges of `other` move along with its bytes, so nothing is counted again.
    drop();
    budget_ = other.budget_;
    bytes_ = std::exchange(other.bytes_, {});
    sent_ = std::exchange(other.sent_, 0);
    shared_ = std::exchange(other.shared_, {});
  }
  return *this;
}

bool HeldAnswer::hold(std::string_view data) {
  if (budget_ == nullptr) return false;
  if (const SharedAnswerBytes* scope = SharedAnswerBytes::covering(data)) {
    // The whole scope is charged even if only its tail is left to send, because the reference
    // keeps all of the owner in memory.
    shared_.push_back({budget_->charge_shared(scope->owner(), scope->size()), data, false});
    return true;
  }
  budget_->charge(data.size());
  if (!shared_.empty()) {
    // After bytes held by reference, a copy queues behind them.
    auto copy = std::make_shared<const std::string>(data);
    shared_.push_back({copy, *copy, true});
    return true;
  }
  // What went out is dropped only once it is most of the buffer, so that holding piece after
  // piece behind a slow reader does not move the rest each time.
  if (sent_ > 0 && sent_ >= bytes_.size() / 2) {
    bytes_.erase(0, sent_);
    sent_ = 0;
  }
  bytes_.append(data);
  return true;
}

// Sends in the order held: bytes_ first, then the pieces. hold keeps that order valid by appending
// to bytes_ only while there are no pieces.
SendState HeldAnswer::send_to(int fd) {
  std::string_view rest = std::string_view(bytes_).substr(sent_);
  const std::size_t before = rest.size();
  SendState state = send_some(fd, rest);
  const std::size_t sent = before - rest.size();
  sent_ += sent;
  if (budget_ != nullptr) budget_->give_back(sent);
  if (sent_ == bytes_.size()) {
    bytes_ = {};
    sent_ = 0;
  }
  while (state == SendState::Done && !shared_.empty()) {
    Piece& piece = shared_.front();
    const std::size_t left = piece.rest.size();
    state = send_some(fd, piece.rest);
    // Only copies are returned byte by byte. A piece held by reference gives up its share of the
    // owner's charge when it is popped, and the budget gets those bytes back once no other answer
    // holds it.
    if (piece.counted && budget_ != nullptr) budget_->give_back(left - piece.rest.size());
    if (piece.rest.empty()) shared_.pop_front();
  }
  return state;
}

void HeldAnswer::drop() noexcept {
  if (budget_ != nullptr) {
    // send_to has already given back the first sent_ bytes: of 100 held with 60 sent, only 40 are
    // returned here.
    budget_->give_back(bytes_.size() - sent_);
    for (const Piece& piece : shared_) {
      if (piece.counted) budget_->give_back(piece.rest.size());
    }
  }
  bytes_ = {};
  sent_ = 0;
  shared_.clear();
}

void HttpConnection::write_all(std::string_view data) {
  using Clock = std::chrono::steady_clock;
  // The time the handler spent making the answer is not the reader's: the wait counts from here.
  last_progress_ = Clock::now();
  SendState state = unsent.send_to(fd);
  // New data may go out only after everything held has left; otherwise the client would get the
  // answer out of order.
  if (state == SendState::Done) state = send_some(fd, data);
  if (state == SendState::Failed) throw std::system_error(errno, std::generic_category(), "写入响应失败");
  if (data.empty() || unsent.hold(data)) {
    // The rest is the serve loop's to send; the worker goes on at once.
    in_flight_after_write_ = bytes_in_flight(fd);
    return;
  }
  // No budget, so nothing can be held: wait for the reader.
  // The socket reports room only once the client has taken a good part of what it holds; its
  // queue, looked at a few times per timeout, shows a slower reader's progress too.
  const std::chrono::milliseconds look = std::max(send_timeout / 4, std::chrono::milliseconds(1));
  std::size_t in_flight = bytes_in_flight(fd);
  while (!data.empty()) {
    const auto now = Clock::now();
    const auto until = *last_progress_ + send_timeout;
    if (now >= until) throw std::system_error(ETIMEDOUT, std::generic_category(), "写入响应超时");
    // Rounding up keeps a remainder such as 0.3 ms from becoming a zero wait, which would spin
    // until the deadline.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(until - now, look));
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "写入响应失败");
    // poll also returns here on an error or hang-up; the send that follows then reports it as
    // Failed.
    if (ready > 0) {
      last_progress_ = Clock::now();
      if (send_some(fd, data) == SendState::Failed) {
        throw std::system_error(errno, std::generic_category(), "写入响应失败");
      }
      in_flight = bytes_in_flight(fd);
      continue;
    }
    const std::size_t still = bytes_in_flight(fd);
    // A shrinking queue means the client took something, so the deadline moves on although the
    // socket has no room to report yet.
    if (still < in_flight) last_progress_ = Clock::now();
    in_flight = still;
  }
  in_flight_after_write_ = bytes_in_flight(fd);
}

std::size_t bytes_in_flight(int fd) {
  int queued = 0;
  // An answer of 0 on failure makes write_all see no shrinking, leaving POLLOUT as its only sign
  // of progress.
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

std::string http_date_now() {
  // Fixed English names, since HTTP dates must not follow the locale. tm_wday counts from Sunday
  // as 0, tm_mon from January as 0 and tm_year from 1900, so 126 prints as 2026.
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
    // format_response_head then writes the status line with the number, a space and no phrase,
    // which HTTP allows.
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
  // Content-Length is the byte size of the serialised body, so the body has to be built before the
  // head.
  return format_response_head(status, {{"Content-Type", "application/json; charset=utf-8"},
                                       {"Content-Length", std::to_string(body.size())},
                                       {"Cache-Control", "no-store"}}) +
         body;
}

}  // namespace server
