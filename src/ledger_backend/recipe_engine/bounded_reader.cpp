/*
 * Pulls one price-dataset response through size caps and an optional inflate stage, then parses
 * the collected text as JSON. Chunks from read_raw() are counted as wire bytes, inflated within
 * what is left of the decoded budget and kept in a list; a response without a raw stream supplies
 * decoded pieces that skip inflating. The pieces are joined, checked and parsed only once reading
 * has ended in time and a compressed stream has reached its end marker. Decompressor keeps its
 * zlib state between calls, so chunks must go in by arrival order.
 */
#include "ledger_backend/recipe_engine/bounded_reader.h"

#include <zlib.h>

#include <vector>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"

namespace recipe_engine {

// ---------------------------------------------------------------------------------------------
// Decompressor

struct Decompressor::State {
  // Zeroed so that zlib sees null allocator hooks and uses its own.
  z_stream zs{};
};

namespace {

[[noreturn]] void throw_zlib(int code, const z_stream& zs) {
  std::string msg = "Error " + std::to_string(code) + " while decompressing data";
  if (zs.msg != nullptr) msg += std::string(": ") + zs.msg;
  throw ZlibError(msg);
}

}  // namespace

Decompressor::Decompressor(int window_bits) : state_(std::make_unique<State>()) {
  int rc = inflateInit2(&state_->zs, window_bits);
  if (rc != Z_OK) throw_zlib(rc, state_->zs);
}

Decompressor::~Decompressor() { inflateEnd(&state_->zs); }

// The tail of an earlier call is not fed in again: the caller must deal with unconsumed_tail()
// before passing more input.
std::string Decompressor::decompress(std::string_view input, std::size_t max_output) {
  std::string out;
  if (eof_) {
    unused_data_.append(input);
    return out;
  }
  z_stream& zs = state_->zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());
  std::size_t produced = 0;
  // Grow the output as needed instead of reserving the whole (up to 64 MiB) step limit.
  std::size_t capacity = std::min<std::size_t>(max_output, std::max<std::size_t>(input.size() * 4, 16384));
  // A 65536-byte chunk starts with 262144 bytes of room, doubled whenever it fills up.
  out.resize(capacity);
  while (true) {
    if (produced == out.size()) {
      if (produced >= max_output) break;
      out.resize(std::min<std::size_t>(max_output, out.size() * 2));
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    uInt before_out = zs.avail_out;
    uInt before_in = zs.avail_in;
    int rc = inflate(&zs, Z_SYNC_FLUSH);
    produced += before_out - zs.avail_out;
    if (rc == Z_STREAM_END) {
      eof_ = true;
      unused_data_.assign(reinterpret_cast<const char*>(zs.next_in), zs.avail_in);
      // Keeps the assignment after the loop from also storing these bytes as unconsumed_tail_.
      zs.avail_in = 0;
      break;
    }
    // No progress was possible, which is not damage: either the next chunk is needed or the output
    // must grow.
    if (rc == Z_BUF_ERROR) {
      if (zs.avail_in == 0 || (before_in == zs.avail_in && before_out == zs.avail_out && zs.avail_out != 0)) break;
      continue;
    }
    if (rc != Z_OK) throw_zlib(rc, zs);
    // A full buffer may leave output waiting inside zlib, so used-up input ends the loop only when
    // room is left over.
    if (zs.avail_in == 0 && zs.avail_out != 0) break;
  }
  out.resize(produced);
  unconsumed_tail_.assign(reinterpret_cast<const char*>(zs.next_in), zs.avail_in);
  return out;
}

// Stops without an error when the stream is incomplete; eof() then stays false. With 40000 bytes
// held, the rounds yield 16384, 16384 and 7232, and the spare room in the last one ends the loop.
std::string Decompressor::flush() {
  std::string out;
  if (eof_) return out;
  z_stream& zs = state_->zs;
  zs.next_in = reinterpret_cast<Bytef*>(unconsumed_tail_.data());
  zs.avail_in = static_cast<uInt>(unconsumed_tail_.size());
  char buf[16384];
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_FINISH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) {
      eof_ = true;
      break;
    }
    if (rc == Z_BUF_ERROR) {
      if (zs.avail_out != 0) break;  // no more output without more input
      continue;
    }
    if (rc != Z_OK) throw_zlib(rc, zs);
  }
  unconsumed_tail_.clear();
  return out;
}

std::unique_ptr<Decompressor> _make_decompressor(std::string_view content_encoding) {
  std::string enc = common::to_lower(common::strip(content_encoding));
  if (enc.empty() || enc == "identity") return nullptr;
  if (enc == "gzip") return std::make_unique<Decompressor>(16 + MAX_WBITS);
  if (enc == "deflate") return std::make_unique<Decompressor>(MAX_WBITS);
  throw PriceRefreshError("不支持的响应编码：" + std::string(content_encoding));
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

// True when the declared length is over the wire cap. Text that is no integer is ignored; an
// integer too long for 64 bits is over the cap.
bool content_length_over_cap(const std::string& raw) {
  std::string text = common::strip(raw);
  if (text.empty()) return false;
  if (auto n = common::parse_int_text(text)) return *n > static_cast<std::int64_t>(MAX_COMPRESSED_PRICE_BYTES);
  // Reached when parse_int_text gave no number. An optional sign followed by digits alone is then
  // too long to fit: twenty nines are over the cap, the same with a minus are not.
  std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size()) return false;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return false;
  }
  return text[0] != '-';
}

}  // namespace

common::Json _read_bounded_json_sync(net::StreamedResponse& resp, std::optional<double> deadline,
                                     const net::CancelEvent* cancel_event) {
  auto is_cancelled = [&] { return cancel_event != nullptr && cancel_event->is_set(); };
  auto is_expired = [&] { return deadline.has_value() && monotonic_now() >= *deadline; };

  if (auto length = resp.header("Content-Length"); length && content_length_over_cap(*length)) {
    throw PriceRefreshError("元数据响应体超过 32 MiB 限制");
  }
  std::string encoding = common::to_lower(common::strip(resp.header("Content-Encoding").value_or("")));
  const bool raw_path = resp.has_raw_stream();

  std::unique_ptr<Decompressor> decompressor;
  if (raw_path) decompressor = _make_decompressor(encoding);

  std::size_t wire_bytes = 0;
  std::size_t decoded_bytes = 0;
  std::vector<std::string> decoded_chunks;

  if (raw_path) {
    // Running out of time leaves this loop just as the end of the body does; the check after both
    // loops tells them apart.
    while (!is_cancelled() && !is_expired()) {
      std::string chunk = resp.read_raw(PRICE_STREAM_CHUNK_BYTES);
      if (chunk.empty()) break;
      std::size_t prev_wire_bytes = wire_bytes;
      wire_bytes += chunk.size();
      if (wire_bytes > MAX_COMPRESSED_PRICE_BYTES) {
        throw PriceRefreshError("元数据压缩响应体超过 32 MiB 限制");
      }
      if (!decompressor) {
        decoded_bytes += chunk.size();
        decoded_chunks.push_back(std::move(chunk));
        continue;
      }
      std::size_t budget = MAX_DECOMPRESSED_PRICE_BYTES - std::min(decoded_bytes, MAX_DECOMPRESSED_PRICE_BYTES);
      // With exactly 67108864 bytes decoded the budget is 0, yet the stream's trailer may still be
      // due. A limit of 1 lets it be consumed, while a real extra byte goes over the cap.
      std::size_t step_limit = budget > 0 ? budget : 1;
      std::string out;
      try {
        out = decompressor->decompress(chunk, step_limit);
      } catch (const ZlibError&) {
        // Some servers send "deflate" without the zlib wrapper: retry the first chunk raw.
        if (encoding != "deflate" || prev_wire_bytes != 0) throw;
        // Restarting works only on the first chunk, since a new stream must see the data from its
        // beginning; nothing of the failed attempt was kept.
        decompressor = std::make_unique<Decompressor>(-MAX_WBITS);
        out = decompressor->decompress(chunk, step_limit);
      }
      decoded_bytes += out.size();
      // Leftover input reveals an excess that the count misses: at 67000000 decoded bytes the
      // limit is 108864, so a chunk inflating to 200000 stops exactly at the cap with input
      // remaining.
      if (decoded_bytes > MAX_DECOMPRESSED_PRICE_BYTES || !decompressor->unconsumed_tail().empty()) {
        throw PriceRefreshError("元数据解压后响应体超过 64 MiB 限制");
      }
      // A second gzip member after the first also lands here and is refused.
      if (!decompressor->unused_data().empty()) {
        throw PriceRefreshError("元数据压缩响应流包含非法尾随数据");
      }
      if (!out.empty()) decoded_chunks.push_back(std::move(out));
    }
  } else {
    while (auto piece = resp.next_decoded_piece(PRICE_STREAM_CHUNK_BYTES)) {
      if (is_cancelled() || is_expired()) break;
      if (piece->empty()) continue;
      // These pieces count towards both totals, so the smaller 32 MiB cap governs decoded text
      // here.
      wire_bytes += piece->size();
      decoded_bytes += piece->size();
      if (wire_bytes > MAX_COMPRESSED_PRICE_BYTES) {
        throw PriceRefreshError("元数据压缩响应体超过 32 MiB 限制");
      }
      decoded_chunks.push_back(std::move(*piece));
    }
  }

  // Must precede the end-of-stream check, or a read cut short by the deadline would be reported as
  // truncated data.
  if (is_cancelled() || is_expired()) throw RefreshTimeoutError();

  if (decompressor) {
    if (!decompressor->eof()) throw PriceRefreshError("元数据压缩响应流未正常结束（数据被截断）");
    if (!decompressor->unused_data().empty()) throw PriceRefreshError("元数据压缩响应流包含非法尾随数据");
    std::string tail = decompressor->flush();
    decoded_bytes += tail.size();
    if (decoded_bytes > MAX_DECOMPRESSED_PRICE_BYTES) {
      throw PriceRefreshError("元数据解压后响应体超过 64 MiB 限制");
    }
    if (!tail.empty()) decoded_chunks.push_back(std::move(tail));
  }

  std::string body;
  body.reserve(decoded_bytes);
  for (auto& c : decoded_chunks) body += c;
  decoded_chunks.clear();
  // Checked on the joined text because a multi-byte character may be split between two chunks.
  if (!common::is_valid_utf8(body)) {
    throw common::ValueError("响应体不是有效的 UTF-8 文本");
  }
  return common::parse_json(body);
}

}  // namespace recipe_engine
