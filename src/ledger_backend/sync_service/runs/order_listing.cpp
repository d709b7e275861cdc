// The purchase and sell orders of every platform as one feed for the platform workbench.
#include <algorithm>
#include <cmath>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/order_rows.h"
#include "ledger_backend/db/settings.h"
#include "ledger_backend/sync_service/rules/rules.h"
#include "ledger_backend/sync_service/runs/runs.h"
#include "ledger_backend/sync_service/store/store.h"

namespace sync_service {

using common::Json;

namespace {

// One order of the feed, typed; turned into its map only when it makes the page.
struct PlatformOrder {
  std::string order_id;
  std::string platform;
  // A view rather than a copy: both two-argument fold_order overloads pass string literals, so it
  // stays valid after the stored row is gone.
  std::string_view role;
  std::string item_name;
  std::string market_hash_name;
  Json float_value;
  std::string asset_id;
  std::string status;
  std::string time;
  std::string currency;
  double price_orig = 0.0;
  double price_cny = 0.0;
  std::string counterparty_name;
  std::string counterparty_uid;
  std::string trade_offer_id;

  Json to_json() const {
    Json out = Json::object();
    out["order_id"] = order_id;
    out["platform"] = platform;
    out["role"] = role;
    out["item_name"] = item_name;
    out["market_hash_name"] = market_hash_name;
    out["float_value"] = float_value;
    out["asset_id"] = asset_id;
    out["status"] = status;
    out["time"] = time;
    out["currency"] = currency;
    out["price_orig"] = price_orig;
    out["price_cny"] = price_cny;
    out["counterparty_name"] = counterparty_name;
    out["counterparty_uid"] = counterparty_uid;
    out["trade_offer_id"] = trade_offer_id;
    return out;
  }
};

// The fold of one stored row; the price is the purchase's price or the sale's gross price.
template <typename Row>
PlatformOrder fold_order(const Row& row, std::string_view role, const db::StoredValue& price_value,
                         const db::StoredValue& time_value, double usd_cny_rate) {
  PlatformOrder order;
  // Text columns go through text_form first, so the filters and the sort below work on plain
  // strings; only the platform is also stripped, because it becomes a counting key.
  order.role = role;
  order.order_id = db::text_form(row.order_id);
  order.platform = common::strip(db::text_form(row.platform));
  order.item_name = db::text_form(row.item_name);
  order.market_hash_name = db::text_form(row.market_hash_name);
  order.float_value = row.float_value.to_json();
  order.asset_id = db::text_form(row.asset_id);
  order.status = db::text_form(row.status);
  order.time = db::text_form(time_value);

  // The payload is parsed once and serves both the currency rule and the counterparty and
  // trade-offer lookups.
  const Json raw = _raw_json_dict(row.raw_json.to_json());
  const OrderStatusValues rules{row.platform.to_json(), row.status.to_json(), nullptr, raw};
  order.currency = _order_currency(rules.fields());

  const double price = _to_float(price_value, 0.0);
  order.price_orig = common::round_to(price, 2);
  // Converts from the unrounded price, so the rounding of price_orig does not carry into the CNY
  // amount. The currency has to be settled before this call.
  order.price_cny = _to_cny(price, order.currency, usd_cny_rate);

  order.counterparty_name = _first_text(raw, _COUNTERPARTY_NAME_KEYS.of(role));
  order.counterparty_uid = _first_text(raw, _COUNTERPARTY_UID_KEYS.of(role));
  order.trade_offer_id = _first_text(raw, _TRADE_OFFER_KEYS);
  return order;
}

PlatformOrder fold_order(const db::RawPurchaseOrderRow& row, double usd_cny_rate) {
  return fold_order(row, "buyer", row.price, row.ordered_at, usd_cny_rate);
}

PlatformOrder fold_order(const db::RawSellOrderRow& row, double usd_cny_rate) {
  return fold_order(row, "seller", row.gross_price, row.sold_at, usd_cny_rate);
}

// limit and offset: an integer, integer text, or a float truncated toward zero.
std::optional<std::int64_t> paging_number(const Json& value) {
  // Booleans, null, arrays and objects fall to the default branch and give nullopt, which the
  // caller reports as "not an integer". An explicit null limit is therefore refused rather than
  // replaced by the default.
  switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return common::json_int64(value);
    case Json::value_t::number_float:
      // The caller's range checks see the truncated number: a limit of 0.9 becomes 0 and is
      // refused, while an offset of -0.5 becomes 0 and is accepted.
      return common::truncate_to_int64_below_9_2e18(value.get<double>());
    case Json::value_t::string:
      return common::parse_int_text(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

std::string filter_text(const Json& value) {
  return common::strip(common::text_form(value));
}

// An empty needle matches every haystack, so callers test for an empty filter first.
bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

// The order of `keys` is the priority. A blank value does not end the search: with keys a and b,
// {"a": " ", "b": "x"} gives "x". A node that is not an object gives "".
std::string _first_text(const Json& node, KeyList keys) {
  if (!node.is_object()) return {};
  for (std::string_view key : keys) {
    auto it = node.find(key);
    if (it == node.end() || it->is_null()) continue;
    std::string text = common::strip(common::text_form(*it));
    if (!text.empty()) return text;
  }
  return {};
}

Json list_platform_orders(SyncContext& ctx, const PlatformOrderQuery& query) {
  // The filters are normalized and checked before the first database read, so a bad argument costs
  // no query. An empty role passes the check and selects both sides.
  const std::string role = common::to_lower(filter_text(query.role));
  if (!role.empty() && std::find(PLATFORM_ROLES.begin(), PLATFORM_ROLES.end(), role) == PLATFORM_ROLES.end()) {
    throw common::ValueError("role 只能是 buyer 或 seller");
  }
  // Upper case, to match the keys under which `take` counts the platforms.
  const std::string platform = common::to_upper(filter_text(query.platform));
  const std::string status = common::to_lower(filter_text(query.status));
  const std::string search = common::to_lower(filter_text(query.search));
  const std::optional<std::int64_t> limit = paging_number(query.limit);
  if (!limit) throw common::ValueError("limit 必须是整数");
  if (*limit < 1 || *limit > PLATFORM_ORDER_MAX_LIMIT) {
    throw common::ValueError("limit 必须在 1 到 " + std::to_string(PLATFORM_ORDER_MAX_LIMIT) + " 之间");
  }
  const std::optional<std::int64_t> offset = paging_number(query.offset);
  if (!offset) throw common::ValueError("offset 必须是整数");
  if (*offset < 0) throw common::ValueError("offset 不能为负数");

  // Read once, so every order of the page and the reported usd_cny_rate use the same rate.
  const double usd_cny_rate = db::stored_usd_cny_rate(ctx.db());

  std::vector<PlatformOrder> feed;
  Json platforms = Json::object();
  // Counts every order the role, status and search keep; pages only those of the platform asked for.
  const auto take = [&](PlatformOrder&& order) {
    // A substring match, not equality: the filter "paid" also keeps an order whose status is
    // "unpaid".
    if (!status.empty() && !contains(common::to_lower(order.status), status)) return;
    if (!search.empty()) {
      const std::string* fields[] = {&order.order_id, &order.item_name, &order.market_hash_name,
                                     &order.counterparty_name};
      // One matching field is enough to keep the order.
      if (std::none_of(std::begin(fields), std::end(fields),
                       [&](const std::string* field) { return contains(common::to_lower(*field), search); })) {
        return;
      }
    }
    // Orders with a blank platform share the key UNKNOWN, so the filter "unknown" finds them,
    // although their items still show an empty platform.
    const std::string key = order.platform.empty() ? "UNKNOWN" : common::to_upper(order.platform);
    // Indexing a missing key inserts null, which the next line turns into 1 for the platform's
    // first order.
    Json& count = platforms[key];
    count = count.is_null() ? 1 : count.get<std::int64_t>() + 1;
    // Comes after the counting, so choosing one platform leaves the counts of the others in the
    // result. The match is exact, unlike that of status.
    if (!platform.empty() && platform != key) return;
    feed.push_back(std::move(order));
  };
  if (role.empty() || role == "buyer") {
    db::for_each_raw_purchase_order(ctx.db(), "ORDER BY o.rowid DESC", {}, [&](db::RawPurchaseOrderRow&& row) {
      take(fold_order(row, usd_cny_rate));
    });
  }
  if (role.empty() || role == "seller") {
    db::for_each_raw_sell_order(ctx.db(), "ORDER BY o.rowid DESC", {},
                                [&](db::RawSellOrderRow&& row) { take(fold_order(row, usd_cny_rate)); });
  }

  // Times are compared as text in descending order, which puts empty times last. Equal times fall
  // back to order_id, also as text, so "9" comes before "10". The sort is stable: on a full tie
  // purchases stay ahead of sales, and within one table the higher rowid stays first.
  std::stable_sort(feed.begin(), feed.end(), [](const PlatformOrder& a, const PlatformOrder& b) {
    if (a.time != b.time) return a.time > b.time;
    return a.order_id > b.order_id;
  });

  // Counts the orders left after the platform filter too, so it can be smaller than the sum of the
  // platform counts.
  const auto total = static_cast<std::int64_t>(feed.size());
  Json items = Json::array();
  // Testing i - offset against the limit avoids computing offset + limit, which could overflow for
  // a huge offset. An offset at or past the total gives an empty page.
  for (std::int64_t i = *offset; i < total && i - *offset < *limit; ++i) items.push_back(feed[i].to_json());
  const auto shown = static_cast<std::int64_t>(items.size());

  Json page = Json::object();
  page["items"] = std::move(items);
  page["total"] = total;
  page["platforms"] = std::move(platforms);
  page["usd_cny_rate"] = usd_cny_rate;
  page["offset"] = *offset;
  page["limit"] = *limit;
  // With 25 orders and limit 10, offset 10 shows 10 of the remaining 15, so more follow; offset 20
  // shows the last 5 and ends the feed.
  page["has_more"] = *offset < total && shown < total - *offset;
  return page;
}

}  // namespace sync_service
