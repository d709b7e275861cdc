// One locally collected platform order, in whatever field naming the collecting side used, as a
// raw purchase or sell row, or nothing when it is not a settled order of the wanted platforms.
#include <algorithm>

#include "ledger_backend/common/unicode.h"
#include "ledger_backend/sync_service/rules/rules.h"
#include "ledger_backend/sync_service/runs/runs.h"
#include "ledger_backend/sync_service/store/store.h"

namespace sync_service {

using common::Json;

namespace {

// Reads one order object with varying field names into a DirectOrder, and turns that into a
// purchase row, a sell row or JSON. Each value is looked up through a list of accepted names, and
// an order lacking a wanted platform, an id, a name, a positive price or a settled state is
// dropped as nullopt. The role fixes the `buyer` flag, which later decides the time field, the net
// price and the JSON field names. A small raw object with the currency, source and status fields
// travels along as text.
inline constexpr std::array<std::string_view, 3> STATE_CODE_KEYS = {"state_code", "stateCode", "OrderStateCode"};
inline constexpr std::array<std::string_view, 2> CURRENCY_KEYS = {"currency", "Currency"};

// Lets an absent field be passed on as a JSON null. The null is static, so the returned reference
// stays valid after the call.
const Json& or_null(const Json* value) {
  static const Json null_value;
  return value ? *value : null_value;
}

std::string field_text(const Json& row, KeyList keys) { return _scalar_str(or_null(_row_field(row, keys))); }

// The key is lowered before the lookup, so any capitalisation matches as long as the set holds
// lower-case names.
bool is_status_key(const std::string& key) { return _RAW_STATUS_KEYS_LOWER.count(common::to_lower(key)) > 0; }

// The platform's own status fields of the order, values as received, in the row's order.
Json status_fields(const Json& row, const std::string& state_code) {
  Json fields = Json::object();
  for (auto it = row.begin(); it != row.end(); ++it) {
    if (is_status_key(it.key()) && !_scalar_str(it.value()).empty()) fields[it.key()] = it.value();
  }
  // The code may have come under another spelling, so it is added as "stateCode" unless the row
  // already gave a value under exactly that key.
  if (!state_code.empty() && !fields.contains("stateCode")) fields["stateCode"] = state_code;
  return fields;
}

}  // namespace

// The order of `keys` decides, not the order of the row. Null and "" are passed over, but 0 and
// false count as present: with the price names, {"price": null, "amount": 12} gives 12. The
// pointer leads into `row` and is valid only while that object lives unchanged.
const Json* _row_field(const Json& row, KeyList keys) {
  if (!row.is_object()) return nullptr;
  for (std::string_view key : keys) {
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) continue;
    if (it->is_string() && it->get_ref<const std::string&>().empty()) continue;
    return &*it;
  }
  return nullptr;
}

// A named currency counts only when it is USD or CNY in any letter case. Anything else falls back
// to the platform's default, so "eur" on CSFLOAT gives USD.
std::string _direct_order_currency(std::string_view platform, const Json* explicit_currency) {
  const std::string named = common::to_upper(_scalar_str(or_null(explicit_currency)));
  if (named == "USD" || named == "CNY") return named;
  return platform == "CSFLOAT" ? "USD" : "CNY";
}

std::optional<DirectOrder> _read_direct_order(const Json& row, std::string_view role,
                                              const std::vector<std::string>& wanted) {
  if (!row.is_object()) return std::nullopt;
  const std::string platform = _canonical_platform(or_null(_row_field(row, _PLATFORM_KEYS)));
  // `wanted` must hold canonical codes, since the comparison is exact.
  if (platform.empty() || std::find(wanted.begin(), wanted.end(), platform) == wanted.end()) return std::nullopt;
  const std::string order_id = field_text(row, _ORDER_ID_KEYS);
  if (order_id.empty()) return std::nullopt;
  const std::string item_name = field_text(row, _ITEM_NAME_KEYS);
  const std::string hash_name = field_text(row, _HASH_NAME_KEYS);
  // One of the two names is enough; the other may stay empty.
  if (item_name.empty() && hash_name.empty()) return std::nullopt;
  const std::optional<double> price = _finite_price(or_null(_row_field(row, _PRICE_KEYS)));
  if (!price || *price <= 0) return std::nullopt;

  const std::string status = field_text(row, _STATUS_KEYS);
  const std::string state_code = field_text(row, STATE_CODE_KEYS);
  const Json fields = status_fields(row, state_code);
  // The rule is asked twice, with the status text and with the state code, and either one may
  // settle the order. Both calls also get all the collected status fields.
  if (!_is_settled_order_status(platform, status, fields) && !_is_settled_order_status(platform, state_code, fields)) {
    return std::nullopt;
  }
  // Every later reader of a stored order looks at its status column alone, so an order that only
  // its state code settled keeps that code as its status; otherwise it could never be matched.
  const std::string stored_status = status.empty() ? state_code : status;

  // A missing wear reads as 0.0, which further down leaves float_value unset rather than storing a
  // zero.
  const double wear = _to_float(or_null(_row_field(row, _WEAR_KEYS)), 0.0);

  Json raw = Json::object();
  // The rows built from this order get no currency field of their own, so the raw text is where
  // the currency is kept.
  raw["currency"] = _direct_order_currency(platform, _row_field(row, CURRENCY_KEYS));
  raw["source"] = "direct_platform";
  raw["platform"] = platform;
  raw["orderId"] = order_id;
  raw["status"] = stored_status;
  if (!state_code.empty()) raw["stateCode"] = state_code;
  // Runs after the fixed fields on purpose to note: a received field of the same name replaces the
  // text set above, so a numeric status can stand in the raw object as a number while the status
  // column holds text.
  for (auto it = fields.begin(); it != fields.end(); ++it) raw[it.key()] = it.value();
  for (const RawTextKey& pair : _RAW_TEXT_KEYS) {
    const std::string text = field_text(row, pair.accepted);
    if (!text.empty()) raw[std::string(pair.stored)] = text;
  }

  DirectOrder out;
  out.buyer = role == "buyer";
  out.order_id = order_id;
  out.platform = platform;
  out.item_name = item_name;
  out.market_hash_name = hash_name;
  if (wear > 0) out.float_value = wear;
  out.price = *price;
  // A sale without a usable net price takes its gross price, so a price of 100 alone gives a net
  // of 100. A purchase leaves the net price unset.
  if (!out.buyer) out.net_price = _finite_price(or_null(_row_field(row, _NET_PRICE_KEYS))).value_or(*price);
  out.asset_id = field_text(row, _ASSET_ID_KEYS);
  out.status = stored_status;
  // The generic names such as "createTime" are in both lists; only the leading names differ by
  // role.
  out.time = field_text(row, out.buyer ? KeyList(_BUY_TIME_KEYS) : KeyList(_SELL_TIME_KEYS));
  out.raw_json = common::dump_json(raw);
  return out;
}

// Meant for orders read as buyer: the net price is left out and the time becomes ordered_at.
cs_contract::PurchaseOrderRow DirectOrder::purchase_row() const {
  cs_contract::PurchaseOrderRow row;
  row.order_id = order_id;
  row.platform = platform;
  row.item_name = item_name;
  row.market_hash_name = market_hash_name;
  row.float_value = float_value;
  row.price = price;
  row.asset_id = asset_id;
  row.ordered_at = time;
  row.status = status;
  row.raw_json = raw_json;
  return row;
}

// Meant for orders read as seller: the price becomes gross_price and the time sold_at.
cs_contract::SellOrderRow DirectOrder::sell_row() const {
  cs_contract::SellOrderRow row;
  row.order_id = order_id;
  row.platform = platform;
  row.item_name = item_name;
  row.market_hash_name = market_hash_name;
  row.float_value = float_value;
  row.gross_price = price;
  row.net_price = net_price;
  row.asset_id = asset_id;
  row.sold_at = time;
  row.status = status;
  row.raw_json = raw_json;
  return row;
}

// Uses the same field names as the two row types, picked by `buyer`. An unknown wear is written as
// null, not 0.
Json DirectOrder::to_json() const {
  Json out = Json::object();
  out["order_id"] = order_id;
  out["platform"] = platform;
  out["item_name"] = item_name;
  out["market_hash_name"] = market_hash_name;
  out["float_value"] = float_value ? Json(*float_value) : Json();
  out["asset_id"] = asset_id;
  out["status"] = status;
  out["raw_json"] = raw_json;
  if (buyer) {
    out["price"] = price;
    out["ordered_at"] = time;
  } else {
    out["gross_price"] = price;
    out["net_price"] = net_price.value_or(price);
    out["sold_at"] = time;
  }
  return out;
}

// The JSON form of _read_direct_order, with the same reasons for returning nothing.
std::optional<Json> _normalize_direct_order(const Json& row, std::string_view role,
                                            const std::vector<std::string>& wanted) {
  std::optional<DirectOrder> order = _read_direct_order(row, role, wanted);
  if (!order) return std::nullopt;
  return order->to_json();
}

}  // namespace sync_service
