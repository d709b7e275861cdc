#pragma once
// Reading one streamed price-dataset response within size caps, a deadline and a cancel signal.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/net/clock.h"
#include "ledger_backend/net/stream.h"

namespace recipe_engine {

// The refresh's deadlines are instants of the client's monotonic clock; callers of the refresh
// name it here.
using net::monotonic_now;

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

// An inflate failure reported by zlib.
class ZlibError : public common::LedgerError {
 public:
  using LedgerError::LedgerError;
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
common::Json _read_bounded_json_sync(net::StreamedResponse& resp, std::optional<double> deadline,
                                     const net::CancelEvent* cancel_event = nullptr);

}  // namespace recipe_engine
