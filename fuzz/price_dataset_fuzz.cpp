// Feeds arbitrary bytes to the reading of a downloaded price dataset: the bounded body reader with
// its content decoding, the JSON reader and the dataset parser. The first input byte picks how
// the rest arrives:
//   0: as the body itself, without a content encoding;
//   1: gzip-compressed here, so that the document always reaches the parser;
//   2: as a gzip stream of its own (damaged, truncated or with trailing bytes);
//   3: as a deflate stream of its own (with or without the zlib wrapper).
// The second byte sets the size of the pieces the response hands out (1 to 128 bytes, or 1 to 128
// KiB). Refusals are the engine's
// own errors; every row accepted must be a usable price.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/support/gzip.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/recipe_engine/bounded_reader.h"
#include "ledger_backend/recipe_engine/price_parser.h"

namespace {

class FakeResponse : public net::StreamedResponse {
 public:
  FakeResponse(std::string body, std::string encoding, std::size_t piece)
      : body_(std::move(body)), encoding_(std::move(encoding)), piece_(piece) {}

  std::optional<std::string> header(std::string_view name) const override {
    if (name == "Content-Encoding" && !encoding_.empty()) return encoding_;
    if (name == "Content-Length") return std::to_string(body_.size());
    return std::nullopt;
  }
  bool has_raw_stream() const override { return true; }
  std::string read_raw(std::size_t max_bytes) override {
    const std::size_t n = std::min({max_bytes, piece_, body_.size() - at_});
    std::string out = body_.substr(at_, n);
    at_ += n;
    return out;
  }

 private:
  std::string body_;
  std::string encoding_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

bool is_wear(const std::string& wear) {
  for (std::string_view w : recipe_engine::PRICE_WEARS) {
    if (w == wear) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t piece = data[1] < 128 ? 1 + data[1] : std::size_t{1024} * (data[1] - 127);
  std::string encoding;
  switch (data[0] % 4) {
    case 0: break;
    case 1: rest = test_support::gzip(rest); encoding = "gzip"; break;
    case 2: encoding = "gzip"; break;
    default: encoding = "deflate"; break;
  }
  FakeResponse response(std::move(rest), encoding, piece);

  common::Json document;
  try {
    document = recipe_engine::_read_bounded_json_sync(response, std::nullopt);
  } catch (const common::LedgerError&) {
    return 0;  // caps, damaged streams, text that is no UTF-8 or no JSON
  }

  std::vector<recipe_engine::PriceRow> rows;
  try {
    rows = recipe_engine::parse_price_tracker_payload(document);
  } catch (const common::ValueError&) {
    return 0;
  }
  if (rows.empty()) std::abort();
  for (const recipe_engine::PriceRow& row : rows) {
    if (row.en_name.empty() || !is_wear(row.wear)) std::abort();
    if (!std::isfinite(row.price_usd) || row.price_usd < 0.0) std::abort();
  }
  return 0;
}
