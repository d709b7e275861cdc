#include "ledger_backend/recipe_engine/bounded_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <string>

#include "ledger_backend/common/unicode.h"

namespace {

using recipe_engine::_read_bounded_json_sync;
using net::CancelEvent;
using recipe_engine::MAX_COMPRESSED_PRICE_BYTES;
using recipe_engine::MAX_DECOMPRESSED_PRICE_BYTES;
using recipe_engine::PriceRefreshError;

// window_bits: 31 gzip, 15 zlib wrapper, -15 raw deflate.
std::string deflate_bytes(const std::string& data, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The gzip header and deflate blocks of `mebibytes` MiB of blanks, without the stream's end: each
// MiB is compressed after a full flush, so one compressed block repeated stands for the rest.
std::string gzip_blanks_unfinished(std::size_t mebibytes) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string block(1 << 20, ' ');
  auto compress_block = [&] {
    std::string out;
    char buf[65536];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    zs.avail_in = static_cast<uInt>(block.size());
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, Z_FULL_FLUSH);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
    return out;
  };
  std::string out = compress_block();
  std::string repeated = compress_block();
  EXPECT_EQ(compress_block(), repeated);
  deflateEnd(&zs);
  for (std::size_t i = 1; i < mebibytes; ++i) out += repeated;
  return out;
}

// A response whose raw body is served from memory in pieces of at most `piece` bytes.
class FakeResponse : public net::StreamedResponse {
 public:
  FakeResponse(std::string body, std::map<std::string, std::string> headers, bool raw = true,
               std::size_t piece = recipe_engine::PRICE_STREAM_CHUNK_BYTES)
      : body_(std::move(body)), headers_(std::move(headers)), raw_(raw), piece_(piece) {}

  std::optional<std::string> header(std::string_view name) const override {
    for (const auto& [k, v] : headers_) {
      if (common::to_lower(k) == common::to_lower(name)) return v;
    }
    return std::nullopt;
  }
  bool has_raw_stream() const override { return raw_; }
  std::string read_raw(std::size_t max_bytes) override { return next(max_bytes); }
  std::optional<std::string> next_decoded_piece(std::size_t max_bytes) override {
    if (pos_ >= body_.size()) return std::nullopt;
    return next(max_bytes);
  }
  std::size_t reads = 0;
  std::size_t consumed() const { return pos_; }

 private:
  std::string next(std::size_t max_bytes) {
    ++reads;
    std::size_t n = std::min({max_bytes, piece_, body_.size() - pos_});
    std::string out = body_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  std::string body_;
  std::map<std::string, std::string> headers_;
  bool raw_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

std::string error_of(net::StreamedResponse& resp, const CancelEvent* cancel = nullptr,
                     std::optional<double> deadline = std::nullopt) {
  try {
    _read_bounded_json_sync(resp, deadline, cancel);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

const std::string kDoc = R"J({"prices":{"A (Factory New)":{"price":1.5}}})J";

TEST(BoundedReader, DecodesEveryContentEncoding) {
  const struct {
    const char* name;
    std::string body;
    const char* encoding;
  } cases[] = {
      {"identity", kDoc, "identity"},
      {"none", kDoc, ""},
      {"gzip in capitals with blanks", deflate_bytes(kDoc, 31), "  GZIP "},
      {"deflate with zlib wrapper", deflate_bytes(kDoc, 15), "deflate"},
      {"deflate without wrapper", deflate_bytes(kDoc, -15), "deflate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResponse resp(c.body, {{"Content-Encoding", c.encoding}}, true, 7);
    EXPECT_EQ(_read_bounded_json_sync(resp, std::nullopt), common::parse_json(kDoc));
  }
}

TEST(BoundedReader, RefusesBadBodies) {
  std::string gz = deflate_bytes(kDoc, 31);
  std::string noisy;
  unsigned seed = 12345;
  for (int i = 0; i < 300000; ++i) {
    seed = seed * 1103515245u + 12345u;
    noisy += static_cast<char>('a' + (seed >> 16) % 26);
  }
  std::string corrupt_later = deflate_bytes(noisy, 15);
  corrupt_later[corrupt_later.size() / 2] ^= 0x55;
  corrupt_later[corrupt_later.size() / 2 + 1] ^= 0x55;
  const struct {
    const char* name;
    std::string body;
    std::map<std::string, std::string> headers;
    const char* message;  // exact text, or "*" for any library error
  } cases[] = {
      {"content length over the cap", kDoc, {{"Content-Length", " 33554433 "}}, "元数据响应体超过 32 MiB 限制"},
      {"content length too long for 64 bits", kDoc, {{"Content-Length", "99999999999999999999999"}},
       "元数据响应体超过 32 MiB 限制"},
      {"brotli", kDoc, {{"Content-Encoding", "br"}}, "不支持的响应编码：br"},
      {"x-gzip", kDoc, {{"Content-Encoding", "X-Gzip"}}, "不支持的响应编码：x-gzip"},
      {"two codings", kDoc, {{"Content-Encoding", "gzip, deflate"}}, "不支持的响应编码：gzip, deflate"},
      {"two gzip members", gz + gz, {{"Content-Encoding", "gzip"}}, "元数据压缩响应流包含非法尾随数据"},
      {"gzip cut short", gz.substr(0, gz.size() - 6), {{"Content-Encoding", "gzip"}},
       "元数据压缩响应流未正常结束（数据被截断）"},
      {"gzip that is not gzip", kDoc, {{"Content-Encoding", "gzip"}}, "*"},
      {"deflate corrupt in a later chunk", corrupt_later, {{"Content-Encoding", "deflate"}}, "*"},
      {"empty body", "", {}, "*"},
      {"byte-order mark", "\xEF\xBB\xBF" + kDoc, {}, "*"},
      {"invalid UTF-8", "{\"a\":\"\xC3\"}", {}, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResponse resp(c.body, c.headers);
    std::string message = error_of(resp);
    if (std::string(c.message) == "*") {
      EXPECT_FALSE(message.empty());
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
}

TEST(BoundedReader, EncodingAndLengthAreCheckedBeforeAnyRead) {
  FakeResponse big(kDoc, {{"Content-Length", "33554433"}});
  error_of(big);
  EXPECT_EQ(big.reads, 0u);
  FakeResponse br(kDoc, {{"Content-Encoding", "br"}});
  error_of(br);
  EXPECT_EQ(br.reads, 0u);
}

TEST(BoundedReader, LenientContentLengths) {
  for (const char* length : {"33554432", "abc", "-5", ""}) {
    SCOPED_TRACE(length);
    FakeResponse resp(kDoc, {{"Content-Length", length}});
    EXPECT_EQ(_read_bounded_json_sync(resp, std::nullopt), common::parse_json(kDoc));
  }
}

TEST(BoundedReader, ArraysComeBackForTheParserToRefuse) {
  FakeResponse resp("[1, 2]", {});
  EXPECT_EQ(_read_bounded_json_sync(resp, std::nullopt), common::parse_json("[1, 2]"));
}

TEST(BoundedReader, WireCapIsInclusive) {
  // JSON white space padding keeps the document valid at any size.
  std::string exact = "{}" + std::string(MAX_COMPRESSED_PRICE_BYTES - 2, ' ');
  FakeResponse ok(exact, {});
  EXPECT_EQ(_read_bounded_json_sync(ok, std::nullopt), common::Json::object());

  FakeResponse over(exact + " ", {});
  EXPECT_EQ(error_of(over), "元数据压缩响应体超过 32 MiB 限制");

  FakeResponse iterated(exact + " ", {}, /*raw=*/false);
  EXPECT_EQ(error_of(iterated), "元数据压缩响应体超过 32 MiB 限制");
}

TEST(BoundedReader, DecodedCapStopsABombEarly) {
  std::string bomb = gzip_blanks_unfinished(1024);
  FakeResponse resp(bomb, {{"Content-Encoding", "gzip"}});
  EXPECT_EQ(error_of(resp), "元数据解压后响应体超过 64 MiB 限制");
  EXPECT_LT(resp.consumed(), bomb.size() / 4);

  std::string exact = deflate_bytes("{}" + std::string(MAX_DECOMPRESSED_PRICE_BYTES - 2, ' '), 31);
  FakeResponse fits(exact, {{"Content-Encoding", "gzip"}});
  EXPECT_EQ(_read_bounded_json_sync(fits, std::nullopt), common::Json::object());
}

TEST(BoundedReader, CancelAndDeadlineEndInTheTimeOut) {
  const std::string timeout = "刷新皮肤价格表超时（已保留现有数据，未写入事务）";
  CancelEvent cancel;
  cancel.set();
  FakeResponse cancelled(kDoc, {});
  EXPECT_EQ(error_of(cancelled, &cancel), timeout);
  EXPECT_EQ(cancelled.reads, 0u);

  FakeResponse late(kDoc, {});
  EXPECT_EQ(error_of(late, nullptr, net::monotonic_now() - 1.0), timeout);

  FakeResponse iterated(kDoc, {}, /*raw=*/false);
  EXPECT_EQ(error_of(iterated, &cancel), timeout);

  try {
    FakeResponse typed(kDoc, {});
    _read_bounded_json_sync(typed, std::nullopt, &cancel);
    ADD_FAILURE();
  } catch (const recipe_engine::RefreshTimeoutError&) {
  }
}

TEST(BoundedReader, IterationPathIgnoresContentEncoding) {
  FakeResponse resp(kDoc, {{"Content-Encoding", "br"}}, /*raw=*/false, 5);
  EXPECT_EQ(_read_bounded_json_sync(resp, std::nullopt), common::parse_json(kDoc));
}

}  // namespace
