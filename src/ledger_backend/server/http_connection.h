#pragma once
// One accepted connection and the request read from it (server core, shared with the handler).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ledger_backend/server/request_parser.h"

namespace server {

// How long an answer may wait for its client without progress: a client that takes none of it for
// this long loses the rest, one that keeps reading gets all of it however long that takes.
inline constexpr std::chrono::seconds SEND_TIMEOUT{15};
// Answer bytes that may be held, across all connections, for clients that read slower than their
// answers are made. A worker never waits for a reader: it leaves what the socket did not take to
// the serve loop, counted here, and moves on. The bound is kept before an answer is built, not
// after: a request whose answer may be large starts only while what is held is below it, so one
// answer larger than the whole bound is still served, and only beside nothing else of its size.
// A request that would be served a shared answer counted already (a page another reader holds)
// adds nothing to what is held, and starts regardless.
inline constexpr std::size_t MAX_HELD_ANSWER_BYTES = std::size_t{256} << 20;

// Owns one descriptor and closes it with the object, leaving errno as it was.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the descriptor held (if any) and takes `fd` instead.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// The error of the system call that just failed (errno), described by `what`.
std::system_error os_error(const std::string& what);

// Reads everything a non-blocking pipe holds (wake-up bytes).
void drain_pipe(int fd);

// A count of bytes held at once against a fixed limit, shared by threads.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  ~ByteBudget();
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Counts `bytes` more if the total stays within the limit; nothing is counted otherwise.
  bool take(std::size_t bytes);
  // Counts `bytes` more, past the limit if need be: for what is in memory already, so that those
  // who wait for room (has_room) see it.
  void charge(std::size_t bytes) { held_.fetch_add(bytes); }
  void give_back(std::size_t bytes) { held_.fetch_sub(bytes); }
  std::size_t held() const { return held_.load(); }
  // Whether anything more may begin: what is held is below the limit.
  bool has_room() const { return held_.load() < limit_; }
  // `bytes` of `owner`, counted once however many hold them: the result keeps `owner` alive, and
  // its count lasts until the last copy of the result (from this call or any other one for the
  // same owner while one lives) is gone. The budget must outlive every result.
  std::shared_ptr<const void> charge_shared(std::shared_ptr<const void> owner, std::size_t bytes);
  // Whether `owner` is counted now, held by some answer through charge_shared: one more answer
  // that holds it costs nothing more.
  bool holds_shared(const void* owner) const;

 private:
  struct SharedCharge;

  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  // The owners counted now, by address, with the charge that counts each one.
  mutable std::mutex shared_mutex_;
  std::unordered_map<const void*, std::pair<std::weak_ptr<const void>, const SharedCharge*>> shared_;
};

// Bytes taken from a ByteBudget, given back when the share ends.
class BudgetShare {
 public:
  BudgetShare() = default;
  BudgetShare(ByteBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {}
  ~BudgetShare() {
    if (budget_ != nullptr) budget_->give_back(bytes_);
  }
  BudgetShare(BudgetShare&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  BudgetShare& operator=(BudgetShare&& other) noexcept {
    BudgetShare gone(std::move(*this));
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    return *this;
  }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

 private:
  ByteBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

enum class SendState { Done, Blocked, Failed };

// Bytes sent on the socket that its peer has not taken yet; 0 when the socket cannot tell. Falls
// as the peer reads, long before the socket reports room for more.
std::size_t bytes_in_flight(int fd);

// Sends what the socket takes of `data` without waiting and drops it from `data`. Blocked when
// the socket is full; Failed when the peer has gone (errno tells why).
SendState send_some(int fd, std::string_view& data);

// Answer bytes that stay in memory anyway (a shared, immutable answer, or one the handler hands
// over whole): while one of these lives on a thread, what the socket does not take at once of an
// answer written on that thread from inside `bytes` is held as a reference to `owner` instead of
// a copy, and `owner` counts once against the budget, however many answers hold it (see
// ByteBudget::charge_shared). Scopes nest; each ends on the thread that began it.
class SharedAnswerBytes {
 public:
  SharedAnswerBytes(std::shared_ptr<const void> owner, std::string_view bytes);
  ~SharedAnswerBytes();
  SharedAnswerBytes(const SharedAnswerBytes&) = delete;
  SharedAnswerBytes& operator=(const SharedAnswerBytes&) = delete;

  // The innermost scope of this thread whose bytes hold all of `data`, or null.
  static const SharedAnswerBytes* covering(std::string_view data);
  const std::shared_ptr<const void>& owner() const { return owner_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view bytes_;
  const SharedAnswerBytes* outer_;
};

// The part of an answer a client's socket has not taken yet, counted against a ByteBudget until
// it is sent or dropped: copies byte for byte as they go, bytes held by reference to a
// SharedAnswerBytes owner as that owner's one charge.
class HeldAnswer {
 public:
  HeldAnswer() = default;
  explicit HeldAnswer(ByteBudget* budget) : budget_(budget) {}
  ~HeldAnswer() { drop(); }
  HeldAnswer(HeldAnswer&& other) noexcept { *this = std::move(other); }
  HeldAnswer& operator=(HeldAnswer&& other) noexcept;
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;

  bool empty() const { return sent_ == bytes_.size() && shared_.empty(); }
  // Keeps `data` after what is held and counts it, past the budget's limit if need be (what the
  // budget bounds is what may begin, see MAX_HELD_ANSWER_BYTES): by reference when a
  // SharedAnswerBytes scope covers it, else a copy. False, holding nothing, without a budget.
  bool hold(std::string_view data);
  // Sends what the socket takes without waiting; Failed when the peer has gone (errno tells why).
  SendState send_to(int fd);
  // Forgets what is still held and gives its bytes back.
  void drop() noexcept;

 private:
  // Bytes held after the copies in bytes_: by reference, or copies made while such were held.
  struct Piece {
    std::shared_ptr<const void> owner;  // keeps `rest` alive; a shared charge when by reference
    std::string_view rest;              // what is left to send
    bool counted = false;               // a copy, counted byte for byte against the budget
  };

  ByteBudget* budget_ = nullptr;
  std::string bytes_;
  std::size_t sent_ = 0;
  std::deque<Piece> shared_;
};

struct HttpConnection {
  // The accepted socket; the serve loop or the worker serving it owns the descriptor.
  int fd = -1;
  std::string peer;
  ParsedRequest request;
  // Bytes that arrived after the request head and have not been handed out yet. On a live server
  // this is the whole body (or all of it that came before the client closed its side).
  std::string pending;
  // True once the head of an answer has gone out.
  bool answered = false;
  // What the socket has not taken of the answer yet, for the serve loop to send as the client
  // reads. Its budget is the server's (MAX_HELD_ANSWER_BYTES); without one (a connection served
  // outside the serve loop), nothing is held and every write waits for the reader, up to
  // send_timeout without progress.
  HeldAnswer unsent;

  // How long the answer may go without progress (the server's send_timeout).
  std::chrono::milliseconds send_timeout = SEND_TIMEOUT;

  // Reads up to `count` body bytes: what is pending first, then the socket. Fewer come back only
  // when the peer ends the stream first (or, on a non-blocking socket, when nothing more has
  // arrived). Never asks the socket for more than is still needed.
  std::string read_body(std::size_t count);
  // Sends `data` after everything written before: what the socket takes at once, the rest held in
  // `unsent`; it never waits for the reader then. Without a budget it waits for the reader
  // instead. Throws std::system_error when the peer has gone, or (without a budget) took nothing
  // for send_timeout.
  void write_all(std::string_view data);
  // The answer's last progress: its latest write, or the client taking some of it while a write
  // waited. Unset before the first write.
  std::optional<std::chrono::steady_clock::time_point> last_progress() const { return last_progress_; }
  // What the socket held unsent when the latest write returned: whoever watches the answer next
  // sees by this whether the client has taken some of it since, however late it looks.
  std::size_t in_flight_after_write() const { return in_flight_after_write_; }

 private:
  std::optional<std::chrono::steady_clock::time_point> last_progress_;
  std::size_t in_flight_after_write_ = 0;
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
