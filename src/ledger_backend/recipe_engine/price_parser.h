#pragma once
// Validation of one decoded reference-price dataset into price rows.

#include <string>
#include <string_view>
#include <vector>

#include "ledger_backend/common/json.h"

namespace recipe_engine {

// One price of one skin in one wear, in US dollars rounded to 2 decimals.
struct PriceRow {
  std::string en_name;
  std::string wear;
  double price_usd = 0.0;
};

// The five wear names a dataset key may end with, in parentheses.
inline constexpr std::string_view PRICE_WEARS[] = {"Factory New", "Minimal Wear", "Field-Tested",
                                                   "Well-Worn", "Battle-Scarred"};

// The key pattern: the whole (already trimmed) key is a name of at least one character without
// a line break, optional Unicode white space, then "(" one of PRICE_WEARS ")" and optional white
// space. The name is the shortest prefix that lets the rest match, so the wear is always the
// last parenthesised group. Filled (name without surrounding white space, wear) on a match.
struct EnWearMatch {
  std::string name;
  std::string wear;
};
bool EN_WEAR_CAPTURE_RE(std::string_view key, EnWearMatch& out);

// Turns a decoded dataset into price rows, in the document order of the price mapping. Entries
// that cannot be used are skipped silently. Throws common::ValueError with one of:
// "价格数据格式无效：根节点必须是 JSON 对象", "不支持的价格币种：<currency>",
// "价格数据格式无效：缺少有效的 prices 映射", "价格数据校验失败：未解析到任何有效皮肤磨损价格".
// Pure; any thread.
std::vector<PriceRow> parse_price_tracker_payload(const common::Json& payload);

}  // namespace recipe_engine
