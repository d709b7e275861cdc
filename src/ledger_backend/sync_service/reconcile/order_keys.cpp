// Resolving the purchase orders a user selected to their keys: the order id and the platform,
// given or read from the stored orders.
#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/sync_service/reconcile/bind_shared.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "ledger_backend/sync_service/rules/platform.h"
#include "ledger_backend/sync_service/store/values.h"

namespace sync_service {

using common::Json;
using namespace reconcile_detail;

namespace {

// One selector as read before any look-up.
struct ParsedSelector {
  std::string order_id;
  std::string platform;   // a code or alias resolved to its code; empty otherwise
  std::string unmatched;  // a platform text that is no code or alias, trimmed: it may name a stored platform
  const Json* given = nullptr;  // a value under "platform" naming no code or alias: refused unless
                                // `unmatched` is the stored platform of the order
};

// The selector's id and platform; throws for what needs no look-up: an unknown platform beside an
// empty id (no order is named whose platform it could be), and an empty id.
ParsedSelector parse_selector(const Json& selector) {
  ParsedSelector parsed;
  if (!selector.is_object()) {
    parsed.order_id = _scalar_str(selector);
    if (parsed.order_id.empty()) throw common::ValueError("订单号不能为空");
    return parsed;
  }
  const auto non_empty = [&](std::string_view key) -> const Json* {
    const Json* value = common::member(selector, key);
    return value && common::is_truthy(*value) ? value : nullptr;
  };
  const Json* candidate = non_empty("platform");
  if (!candidate) candidate = non_empty("platformCode");
  if (!candidate) candidate = non_empty("platformName");
  if (candidate) parsed.platform = _canonical_platform(*candidate);
  const Json* id = non_empty("order_id");
  if (!id) id = common::member(selector, "orderId");
  parsed.order_id = id ? _scalar_str(*id) : std::string();
  const Json* given = common::member(selector, "platform");
  const bool given_unknown = given && !_scalar_str(*given).empty() && parsed.platform.empty();
  if (given_unknown && parsed.order_id.empty()) throw common::ValueError("未知的平台代码：" + common::quoted_form(*given));
  if (parsed.order_id.empty()) throw common::ValueError("订单号不能为空");
  if (candidate && parsed.platform.empty()) parsed.unmatched = _scalar_str(*candidate);
  if (given_unknown) parsed.given = given;
  return parsed;
}

// The selectors read up to the first one that fails on its own; its error is kept in `failure`.
std::vector<ParsedSelector> parse_leading(const Json& selectors, std::optional<common::ValueError>& failure) {
  std::vector<ParsedSelector> parsed;
  parsed.reserve(selectors.size());
  for (const Json& selector : selectors) {
    try {
      parsed.push_back(parse_selector(selector));
    } catch (const common::ValueError& error) {
      failure = error;
      break;
    }
  }
  return parsed;
}

// The distinct platform texts stored under each order id (null read as ""), in code-point order,
// for many ids through one prepared statement: nearly every id has one platform or none, and the
// few with several texts are read again in full.
std::vector<std::vector<std::string>> stored_platforms(db::LedgerConnection& conn, std::string_view table,
                                                       const std::vector<std::string>& order_ids) {
  std::vector<db::Params> params;
  params.reserve(order_ids.size());
  for (const std::string& order_id : order_ids) params.push_back({order_id});
  std::vector<std::vector<std::string>> out(order_ids.size());
  std::vector<std::size_t> mixed;
  conn.query_each("SELECT COUNT(*), MIN(platform), MAX(platform) FROM " + std::string(table) + " WHERE order_id = ?",
                  params, [&](std::size_t index, const db::Row* row) {
                    if (row == nullptr || _to_int_id((*row)[0]) == 0) return true;
                    const Json& low = (*row)[1];
                    if (low.is_string() && low == (*row)[2]) {
                      out[index].push_back(low.get<std::string>());
                    } else {
                      mixed.push_back(index);
                    }
                    return true;
                  });
  for (const std::size_t index : mixed) {
    std::set<std::string> texts;
    for (const db::Row& row :
         conn.execute("SELECT platform FROM " + std::string(table) + " WHERE order_id = ?", {order_ids[index]})) {
      texts.insert(common::text_form(row[0]));
    }
    out[index].assign(texts.begin(), texts.end());
  }
  return out;
}

// The stored platform texts of every selector that names no code or alias (none for the others),
// all looked up together.
std::vector<std::vector<std::string>> stored_platforms_of(db::LedgerConnection& conn,
                                                          const std::vector<ParsedSelector>& parsed) {
  std::vector<std::string> looked_up;
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    if (!parsed[i].platform.empty()) continue;
    positions.push_back(i);
    looked_up.push_back(parsed[i].order_id);
  }
  std::vector<std::vector<std::string>> found = stored_platforms(conn, "raw_purchase_orders", looked_up);
  std::vector<std::vector<std::string>> out(parsed.size());
  for (std::size_t k = 0; k < positions.size(); ++k) out[positions[k]] = std::move(found[k]);
  return out;
}

// The platform of a selector that names no code or alias, from the texts its order id is stored
// under: "" for an order stored under none or only the empty text. Throws for a given platform that
// names none of them, and for an id stored under several.
std::string platform_from_stored(const ParsedSelector& selector, const std::vector<std::string>& texts) {
  // A platform text that is no code or alias still names the order stored under that text.
  if (!selector.unmatched.empty() && std::find(texts.begin(), texts.end(), selector.unmatched) != texts.end()) {
    return common::to_upper(selector.unmatched);
  }
  if (selector.given != nullptr) throw common::ValueError("未知的平台代码：" + common::quoted_form(*selector.given));
  std::set<std::string> platforms;
  for (const std::string& text : texts) {
    std::string upper = common::to_upper(text);
    if (!upper.empty()) platforms.insert(std::move(upper));
  }
  if (platforms.size() > 1) {
    throw common::ValueError("订单 " + selector.order_id + " 存在于多个平台（" + platform_list(platforms) +
                             "），请显式指定 platform");
  }
  return platforms.empty() ? std::string() : *platforms.begin();
}

struct OrderKeyHash {
  std::size_t operator()(const OrderKey& key) const {
    return std::hash<std::string>()(key.order_id) * 31 + std::hash<std::string>()(key.platform);
  }
};

}  // namespace

std::vector<OrderKey> _resolve_platform_order_keys(db::LedgerConnection& conn, const Json& order_ids) {
  Json selectors = order_ids.is_null() ? Json::array() : order_ids;
  if (!selectors.is_array()) selectors = Json::array({order_ids});

  // The selectors are judged in their order, the first failing one giving the message. Those that
  // need no look-up are read first, up to the first that fails on its own; the look-ups of the
  // ones before it then run together, and their failures, being earlier, win.
  std::optional<common::ValueError> later_failure;
  std::vector<ParsedSelector> parsed = parse_leading(selectors, later_failure);
  const std::vector<std::vector<std::string>> stored = stored_platforms_of(conn, parsed);

  std::vector<OrderKey> keys;
  std::unordered_set<OrderKey, OrderKeyHash> seen;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    ParsedSelector& selector = parsed[i];
    std::string platform =
        selector.platform.empty() ? platform_from_stored(selector, stored[i]) : std::move(selector.platform);
    OrderKey key{std::move(selector.order_id), std::move(platform)};
    if (seen.insert(key).second) keys.push_back(std::move(key));
  }
  if (later_failure) throw *later_failure;
  return keys;
}

}  // namespace sync_service
