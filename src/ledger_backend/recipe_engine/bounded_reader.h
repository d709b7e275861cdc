#pragma once
// Reading one streamed price-dataset response within size caps, a deadline and a cancel signal.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/json.h"

namespace recipe_engine {

inline constexpr std::size_t PRICE_STREAM_CHUNK_BYTES = 65536;
inline constexpr std::size_t MAX_COMPRESSED_PRICE_BYTES = 33554432;    // 32 MiB, inclusive
inline constexpr std::size_t MAX_DECOMPRESSED_PRICE_BYTES = 67108864;  // 64 MiB, inclusive

// The one failure text of a refresh that ran out of time.
inline constexpr std::string_view PRICE_REFRESH_TIMEOUT_MESSAGE =
    "刷新皮肤价格表超时（已保留现有数据，未写入事务）";

// A failed step of the price download or refresh (size caps, encodings, status, all mirrors
// failed, the refresh's own time-out). The HTTP layer answers these with 502.
class PriceRefreshError : public common::LedgerError {
 public:
  using LedgerError::LedgerError;
};

// The download gave up at its deadline or on its cancel signal.
class RefreshTimeoutError : public common::LedgerError {
 public:
  RefreshTimeoutError() : LedgerError(std::string(PRICE_REFRESH_TIMEOUT_MESSAGE)) {}
};

// The HTTPS client's own connect or read time-out.
class HttpTimeoutError : public common::LedgerError {
 public:
  using LedgerError::LedgerError;
};

// Any other failure of the HTTPS client (DNS, TLS, connection reset, closed by another thread).
class HttpClientError : public common::LedgerError {
 public:
  using LedgerError::LedgerError;
};

// An inflate failure reported by zlib.
class ZlibError : public common::LedgerError {
 public:
  using LedgerError::LedgerError;
};

// Seconds on the process's monotonic clock: the clock of every refresh deadline.
double monotonic_now();

// A one-shot signal set by one thread and read by others.
class CancelEvent {
 public:
  void set() { flag_.store(true, std::memory_order_release); }
  bool is_set() const { return flag_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> flag_{false};
};

// What the reader needs of a streamed response whose status line and headers are in.
class StreamedResponse {
 public:
  virtual ~StreamedResponse() = default;
  // The first header named `name` (ASCII case-insensitive), or nullopt.
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  // True when read_raw is available: the body after transfer framing, before content decoding.
  virtual bool has_raw_stream() const = 0;
  // Up to `max_bytes` of the raw body; empty at the end. Blocks; throws the client's errors.
  virtual std::string read_raw(std::size_t max_bytes) = 0;
  // Without a raw stream: the next piece (at most `max_bytes`) of the decoded body, nullopt at
  // the end.
  virtual std::optional<std::string> next_decoded_piece(std::size_t max_bytes) {
    (void)max_bytes;
    return std::nullopt;
  }
};

// A zlib inflate stream for one content encoding.
class Decompressor {
 public:
  explicit Decompressor(int window_bits);
  ~Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  // Inflates `input`, producing at most `max_output` bytes; input not consumed stays in
  // unconsumed_tail(), bytes after the end of the stream in unused_data(). Throws ZlibError.
  std::string decompress(std::string_view input, std::size_t max_output);
  // Any output still held, after all input was given.
  std::string flush();
  bool eof() const { return eof_; }
  const std::string& unconsumed_tail() const { return unconsumed_tail_; }
  const std::string& unused_data() const { return unused_data_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool eof_ = false;
  std::string unconsumed_tail_;
  std::string unused_data_;
};

// nullptr for "" and "identity" (after trimming and lower-casing), gzip (window bits 31) or
// deflate (window bits 15); PriceRefreshError "不支持的响应编码：<encoding>" otherwise.
std::unique_ptr<Decompressor> _make_decompressor(std::string_view content_encoding);

// Reads the whole body of `resp` and decodes it as one JSON document. `deadline` is a
// monotonic_now() instant or nullopt; `cancel_event` may be null. Throws PriceRefreshError for a
// cap, encoding or damaged compressed stream, RefreshTimeoutError when cancelled or past the
// deadline once reading stops, and passes the client's, zlib's and the JSON reader's errors on.
// Does not close the response.
common::Json _read_bounded_json_sync(StreamedResponse& resp, std::optional<double> deadline,
                                     const CancelEvent* cancel_event = nullptr);

}  // namespace recipe_engine
