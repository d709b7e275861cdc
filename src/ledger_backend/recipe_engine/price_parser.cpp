/*
 * Turns a decoded price document into rows that each hold a skin name, a wear and a dollar price.
 * The root, currency and mapping are checked first, and a failure there throws; after that each
 * key is split into name and wear, its value is scaled to dollars, and unusable entries are
 * dropped. Whether metadata is present decides how some numbers are scaled, so it must be read
 * before the prices.
 */
#include "ledger_backend/recipe_engine/price_parser.h"

#include <cmath>
#include <optional>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"

namespace recipe_engine {
namespace {

using common::Json;

// An empty result means no currency was stated, which the caller accepts just like USD.
std::string currency_of(const Json& metadata) {
  auto it = metadata.find("currency");
  if (it == metadata.end() || !common::is_truthy(*it)) return {};
  std::string text = it->is_string() ? it->get<std::string>()
                                     : common::dump_json(*it, {.non_finite = common::NonFinite::Literal});
  return common::to_upper(common::strip(text));
}

bool is_integer(const Json& v) { return v.is_number_integer(); }

// The raw number and its scale for one entry value; nullopt when the entry has none.
std::optional<double> price_in_dollars(const Json& value, bool cents_feed) {
  const Json* raw = nullptr;
  double scale = 1.0;
  if (value.is_object()) {
    auto usd = value.find("price_usd");
    if (usd != value.end()) {
      // Once present, price_usd is used even if it can't be read as a number; there is no fallback
      // to price.
      raw = &*usd;
    } else {
      auto price = value.find("price");
      if (price == value.end()) return std::nullopt;
      raw = &*price;
      scale = cents_feed ? 0.01 : 1.0;
    }
  } else if (is_integer(value)) {
    raw = &value;
    // A bare integer is taken as cents with or without metadata, so 1234 gives 12.34, whereas a
    // bare 12.5 stays 12.5 unless metadata is present.
    scale = 0.01;
  } else if (value.is_number_float()) {
    raw = &value;
    scale = cents_feed ? 0.01 : 1.0;
  } else {
    return std::nullopt;
  }
  auto number = common::read_number(*raw);
  if (!number) return std::nullopt;
  return *number * scale;
}

}  // namespace

bool EN_WEAR_CAPTURE_RE(std::string_view key, EnWearMatch& out) {
  std::string trimmed_key = common::rstrip(key);
  std::string_view k = trimmed_key;
  for (std::string_view wear : PRICE_WEARS) {
    std::size_t tail = wear.size() + 2;
    // For "AK (Field-Tested)" tail is 14 and the key is 17 bytes long, so "(" is expected at index
    // 3.
    if (k.size() < tail || k.back() != ')' || k[k.size() - tail] != '(' ||
        k.substr(k.size() - tail + 1, wear.size()) != wear) {
      continue;
    }
    // The shortest name leaves the white space before "(" to the pattern's own `\s*`; a key
    // whose name would be empty does not match.
    std::string name = common::rstrip(k.substr(0, k.size() - tail));
    if (name.empty() || name.find('\n') != std::string::npos) return false;
    out.name = common::strip(name);
    out.wear = std::string(wear);
    return true;
  }
  return false;
}

std::vector<PriceRow> parse_price_tracker_payload(const Json& payload) {
  if (!payload.is_object()) throw common::ValueError("价格数据格式无效：根节点必须是 JSON 对象");

  bool cents_feed = false;
  auto metadata = payload.find("metadata");
  if (metadata != payload.end() && metadata->is_object()) {
    std::string currency = currency_of(*metadata);
    if (!currency.empty() && currency != "USD") {
      throw common::ValueError("不支持的价格币种：" + currency);
    }
    cents_feed = true;
  }

  auto prices = payload.find("prices");
  // Without a prices key the root itself is the mapping, and a metadata key in it is dropped for
  // lacking a wear suffix.
  const Json& mapping = prices != payload.end() ? *prices : payload;
  if (!mapping.is_object() || mapping.empty()) {
    throw common::ValueError("价格数据格式无效：缺少有效的 prices 映射");
  }

  std::vector<PriceRow> rows;
  rows.reserve(mapping.size());
  EnWearMatch match;
  for (const auto& [key, value] : mapping.items()) {
    if (!EN_WEAR_CAPTURE_RE(common::strip(key), match)) continue;
    auto dollars = price_in_dollars(value, cents_feed);
    // Tested before rounding, so 0.004 passes and yields a row priced 0.00.
    if (!dollars || !std::isfinite(*dollars) || *dollars <= 0.0) continue;
    rows.push_back({match.name, match.wear, common::round_to(*dollars, 2)});
  }
  if (rows.empty()) throw common::ValueError("价格数据校验失败：未解析到任何有效皮肤磨损价格");
  return rows;
}

}  // namespace recipe_engine
