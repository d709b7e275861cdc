/*
 * Flattens platform entries into purchase, sell and contract rows, and turns rows back into JSON
 * mappings. For each field a key list picks the first usable value, a reader converts it, and a
 * missing value ends as empty text, a default or an absent number. Item details may also come from
 * a nested first item, and times from epoch keys. Each field's own name, raw_json apart, is among
 * its source keys, so a mapping made by to_json can be normalized again. The functions share only
 * the constant key lists.
 */
#include "ledger_backend/clients/cs_contract/rows.h"

#include "ledger_backend/clients/cs_contract/readers.h"
#include "ledger_backend/common/unicode.h"

namespace cs_contract {
namespace {

using common::Json;

// Source keys, in the order they are tried.
constexpr std::string_view PLATFORM_KEYS[] = {"platform", "platformName", "source", "Platform"};
constexpr std::string_view ITEM_NAME_KEYS[] = {"displayGoodsName", "itemName", "item_name", "name",
                                               "goodsName",        "Name"};
// Tried inside the "firstItem" object, where the plain goods name comes first; the order is
// independent of the top-level list.
constexpr std::string_view ITEM_NAME_FIRST_ITEM_KEYS[] = {"goodsName", "itemName", "name"};
constexpr std::string_view HASH_NAME_KEYS[] = {"marketHashName", "market_hash_name", "hashName", "HashName"};
constexpr std::string_view HASH_NAME_FIRST_ITEM_KEYS[] = {"marketHashName", "hashName"};
constexpr std::string_view FLOAT_KEYS[] = {"floatValue", "float_value", "abrade", "Abrade", "wear", "Wear"};
constexpr std::string_view FLOAT_FIRST_ITEM_KEYS[] = {"wear", "floatValue", "abrade"};
constexpr std::string_view ASSET_KEYS[] = {"assetId", "asset_id", "AssetId", "AssetID"};
constexpr std::string_view ASSET_FIRST_ITEM_KEYS[] = {"assetId", "asset_id"};

constexpr std::string_view PURCHASE_ID_KEYS[] = {"orderId", "order_id", "OrderId", "OrderID",
                                                 "OrderNo", "orderNo",  "id"};
// Unit prices stand before totals, so an entry with unitPrice 10 and totalPrice 30 gets the price
// 10.
constexpr std::string_view PURCHASE_PRICE_KEYS[] = {"price", "unitPrice", "totalPrice", "amount",
                                                    "cost",  "Price",     "OrderPrice"};
// Values under these keys are kept as text; epoch numbers belong in the separate list below, whose
// values are converted.
constexpr std::string_view ORDERED_AT_TEXT_KEYS[] = {"orderedAt",  "ordered_at", "createdAt",
                                                     "createTime", "orderTime",  "OrderTime"};
constexpr std::string_view ORDERED_AT_EPOCH_KEYS[] = {"createdAtTs", "createTs", "orderedAtTs"};
constexpr std::string_view PURCHASE_STATUS_KEYS[] = {
    "status", "Status", "orderStatus", "statusText", "statusDescription", "state"};

constexpr std::string_view SELL_ID_KEYS[] = {"orderId", "order_id", "OrderId", "OrderID", "dealId", "id"};
// A specific selling price goes before the general "price", which is used only when no earlier key
// has a value.
constexpr std::string_view GROSS_PRICE_KEYS[] = {"sellPrice",   "sell_price", "grossPrice",
                                                 "gross_price", "price",      "totalPrice"};
constexpr std::string_view NET_PRICE_KEYS[] = {"netPrice", "net_price",   "actualIncome", "netIncome",
                                               "income",   "actualPrice", "actual_price", "receivePrice",
                                               "Income",   "RealIncome"};
constexpr std::string_view SOLD_AT_TEXT_KEYS[] = {"soldAt",    "sold_at",    "sellTime", "dealTime",
                                                  "createdAt", "createTime", "SoldTime"};
constexpr std::string_view SOLD_AT_EPOCH_KEYS[] = {"soldAtTs", "sellTs", "createdAtTs"};
constexpr std::string_view SELL_STATUS_KEYS[] = {"status", "Status", "orderStatus", "statusText", "statusDescription"};
constexpr std::string_view CURRENCY_KEYS[] = {"currency", "Currency"};

// Tried before the contract id keys wherever a record is identified. The plain "id" belongs here,
// so it names the record and not the contract.
constexpr std::string_view RECORD_ID_KEYS[] = {"recordId", "record_id", "id",
                                               "RecordId", "RecordID",  "contractRecordId"};
constexpr std::string_view CONTRACT_ID_KEYS[] = {"contractId", "contract_id", "ContractId", "ContractID"};
constexpr std::string_view CONTRACT_NAME_KEYS[] = {"contractName", "contract_name", "name", "ContractName", "Title"};
constexpr std::string_view FORMULA_KEYS[] = {"ecoFormulaId", "eco_formula_id", "formulaId", "FormulaId",
                                             "EcoFormulaId"};
constexpr std::string_view TOTAL_COST_KEYS[] = {"totalCost", "total_cost", "materialCost",
                                                "cost",      "TotalCost",  "materialPrice"};
constexpr std::string_view OUTPUT_NAME_KEYS[] = {"outputName", "output_name", "actualOutputSkinName",
                                                 "itemName",   "ItemName",    "resultName"};
// Estimated and reference prices are listed here and actual sale prices in the next list, so an
// estimate does not end up in sell_price.
constexpr std::string_view OUTPUT_PRICE_KEYS[] = {
    "outputPrice", "output_price", "estimatedSellPrice", "expectedValue", "itemPrice", "refPrice", "RefPrice"};
constexpr std::string_view SELL_PRICE_KEYS[] = {"sellPrice", "sell_price", "actualSellPrice",
                                                "soldPrice", "realPrice",  "RealPrice"};
constexpr std::string_view RECORD_STATUS_KEYS[] = {"status", "Status", "state", "State"};
constexpr std::string_view CREATED_AT_KEYS[] = {"createdAt",  "created_at",   "recordedAt", "completedAt",
                                                "createTime", "created_time", "startTime",  "StartTime"};

// The top-level keys, and only when they give nothing true, the keys of the entry's "firstItem"
// object. Blank text at the top counts as found (it is true before conversion).
const Json* pick_with_first_item(const Json& raw, Keys top, Keys nested) {
  const Json* value = _pick(raw, top);
  // _pick has already dropped null and ""; this further test lets other values that do not count
  // as true give way to the first item.
  if (value != nullptr && common::is_truthy(*value)) return value;
  auto first_item = raw.find("firstItem");
  // Without a "firstItem" object the result is nullptr, even when the top level held a value that
  // failed the test above.
  if (first_item == raw.end() || !first_item->is_object()) return nullptr;
  return _pick(*first_item, nested);
}

// Text keys copied as they are; epoch keys only when the text keys give nothing.
std::string time_text(const Json& raw, Keys text_keys, Keys epoch_keys) {
  // Converted before the emptiness test, so text of white space alone counts as nothing and the
  // epoch keys get their turn. A number under a text key becomes its digits, not a formatted time.
  std::string text = _to_str(_pick(raw, text_keys));
  if (!text.empty()) return text;
  return _ts_to_str(_pick(raw, epoch_keys));
}

std::string raw_json_text(const Json& raw) {
  common::JsonWriteOptions options;
  options.non_finite = common::NonFinite::Literal;  // a stored NaN reads back as NaN
  return common::dump_json(raw, options);
}

// Keeps an unknown number apart from zero in the mapping: nullopt becomes null, 0.0 stays 0.0.
Json number_or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Each field is looked up on its own, so one odd value spoils only its own field. The item fields
// may fall back to the first item, whereas id, platform, price and status are read from the top
// level only.
PurchaseOrderRow normalize_purchase_order(const Json& raw) {
  PurchaseOrderRow row;
  row.order_id = _to_str(_pick(raw, PURCHASE_ID_KEYS));
  row.platform = _to_str(_pick(raw, PLATFORM_KEYS));
  row.item_name = _to_str(pick_with_first_item(raw, ITEM_NAME_KEYS, ITEM_NAME_FIRST_ITEM_KEYS));
  row.market_hash_name = _to_str(pick_with_first_item(raw, HASH_NAME_KEYS, HASH_NAME_FIRST_ITEM_KEYS));
  // No fallback is given, so an unreadable or missing value stays absent instead of posing as a
  // real 0.0.
  row.float_value = _to_float(pick_with_first_item(raw, FLOAT_KEYS, FLOAT_FIRST_ITEM_KEYS));
  // The dereference relies on the 0.0 fallback: with it _to_float returns a value in each case.
  // Removing the fallback would leave an empty optional here for an entry without a readable
  // price.
  row.price = *_to_float(_pick(raw, PURCHASE_PRICE_KEYS), 0.0);
  row.asset_id = _to_str(pick_with_first_item(raw, ASSET_KEYS, ASSET_FIRST_ITEM_KEYS));
  row.ordered_at = time_text(raw, ORDERED_AT_TEXT_KEYS, ORDERED_AT_EPOCH_KEYS);
  row.status = _to_str(_pick(raw, PURCHASE_STATUS_KEYS));
  // Written from the entry as passed in, so source keys that no field uses are preserved as well.
  row.raw_json = raw_json_text(raw);
  return row;
}

// Works like the purchase normalizer, with a second price and a currency mark worked into the
// status. The price itself is not converted.
SellOrderRow normalize_sell_order(const Json& raw) {
  SellOrderRow row;
  row.order_id = _to_str(_pick(raw, SELL_ID_KEYS));
  row.platform = _to_str(_pick(raw, PLATFORM_KEYS));
  row.item_name = _to_str(pick_with_first_item(raw, ITEM_NAME_KEYS, ITEM_NAME_FIRST_ITEM_KEYS));
  row.market_hash_name = _to_str(pick_with_first_item(raw, HASH_NAME_KEYS, HASH_NAME_FIRST_ITEM_KEYS));
  row.float_value = _to_float(pick_with_first_item(raw, FLOAT_KEYS, FLOAT_FIRST_ITEM_KEYS));
  // A missing gross price becomes 0.0, while a missing net price stays absent, so the two cases
  // must be read differently by users of the row.
  row.gross_price = *_to_float(_pick(raw, GROSS_PRICE_KEYS), 0.0);
  row.net_price = _to_float(_pick(raw, NET_PRICE_KEYS));
  row.asset_id = _to_str(pick_with_first_item(raw, ASSET_KEYS, ASSET_FIRST_ITEM_KEYS));
  row.sold_at = time_text(raw, SOLD_AT_TEXT_KEYS, SOLD_AT_EPOCH_KEYS);

  // A foreign currency is marked in the status once; a stored row normalized again keeps it.
  std::string status = _to_str(_pick(raw, SELL_STATUS_KEYS));
  // Upper-cased so that "usd" and "USD" give the same mark and "cny" is recognized as the home
  // currency.
  const std::string currency = common::to_upper(_to_str(_pick(raw, CURRENCY_KEYS)));
  // No currency, or CNY, leaves the status alone. The search for the bracketed code prevents a
  // second mark: "done" with "usd" becomes "done [USD]", and that text with the same currency
  // stays as it is.
  if (!currency.empty() && currency != "CNY" && status.find("[" + currency + "]") == std::string::npos) {
    // With an empty status the joined text starts with a space; trimming leaves just "[USD]".
    status = common::strip(status + " [" + currency + "]");
  }
  row.status = std::move(status);
  row.raw_json = raw_json_text(raw);
  return row;
}

// Must follow the same key order as the record id in normalize_contract_record. The merge of
// completed and pending lists matches on this value, so if the two drifted apart, records could be
// matched under one id and stored under another.
std::string _contract_record_identity(const Json& raw) {
  std::string id = _to_str(_pick(raw, RECORD_ID_KEYS));
  if (id.empty()) id = _to_str(_pick(raw, CONTRACT_ID_KEYS));
  return id;
}

ContractRecordRow normalize_contract_record(const Json& raw, std::int64_t fallback_index) {
  ContractRecordRow row;
  // Read before the record id, which falls back on it.
  row.contract_id = _to_str(_pick(raw, CONTRACT_ID_KEYS));
  row.record_id = _to_str(_pick(raw, RECORD_ID_KEYS));
  // Tested after trimming, so an id of white space alone also falls back. An entry with only
  // contractId "C9" gets "C9" in both fields.
  if (row.record_id.empty()) row.record_id = row.contract_id;
  // The fourth entry of a list without ids becomes "contract-record-3". The name depends on
  // position, so it identifies the record only within the list being normalized.
  if (row.record_id.empty()) row.record_id = "contract-record-" + std::to_string(fallback_index);
  row.contract_name = _to_str(_pick(raw, CONTRACT_NAME_KEYS));
  row.eco_formula_id = _to_str(_pick(raw, FORMULA_KEYS));
  // Cost and both prices have no default; an open record without a sale stays distinguishable from
  // one sold for 0.
  row.total_cost = _to_float(_pick(raw, TOTAL_COST_KEYS));
  row.output_name = _to_str(_pick(raw, OUTPUT_NAME_KEYS));
  row.output_price = _to_float(_pick(raw, OUTPUT_PRICE_KEYS));
  row.sell_price = _to_float(_pick(raw, SELL_PRICE_KEYS));
  row.status = _to_str(_pick(raw, RECORD_STATUS_KEYS));
  // Copied as text without an epoch fallback, unlike the order times: a numeric value appears as
  // its digits.
  row.created_at = _to_str(_pick(raw, CREATED_AT_KEYS));
  row.raw_json = raw_json_text(raw);
  return row;
}

// Members are added in field order, so moving a line here changes the order of the mapping.
Json to_json(const PurchaseOrderRow& row) {
  Json out = Json::object();
  out["order_id"] = row.order_id;
  out["platform"] = row.platform;
  out["item_name"] = row.item_name;
  out["market_hash_name"] = row.market_hash_name;
  out["float_value"] = number_or_null(row.float_value);
  out["price"] = row.price;
  out["asset_id"] = row.asset_id;
  out["ordered_at"] = row.ordered_at;
  out["status"] = row.status;
  // Stays a string holding JSON text and is not parsed into a nested object; a reader of the
  // mapping must parse it separately.
  out["raw_json"] = row.raw_json;
  return out;
}

Json to_json(const SellOrderRow& row) {
  Json out = Json::object();
  out["order_id"] = row.order_id;
  out["platform"] = row.platform;
  out["item_name"] = row.item_name;
  out["market_hash_name"] = row.market_hash_name;
  out["float_value"] = number_or_null(row.float_value);
  out["gross_price"] = row.gross_price;
  // Null when the platform gave no net price, unlike the gross price above, which is written as a
  // plain number.
  out["net_price"] = number_or_null(row.net_price);
  out["asset_id"] = row.asset_id;
  out["sold_at"] = row.sold_at;
  out["status"] = row.status;
  out["raw_json"] = row.raw_json;
  return out;
}

// Writes the record id even when the entry had none, since normalizing has already filled in the
// contract id or the positional name.
Json to_json(const ContractRecordRow& row) {
  Json out = Json::object();
  out["record_id"] = row.record_id;
  out["contract_id"] = row.contract_id;
  out["contract_name"] = row.contract_name;
  out["eco_formula_id"] = row.eco_formula_id;
  out["total_cost"] = number_or_null(row.total_cost);
  out["output_name"] = row.output_name;
  out["output_price"] = number_or_null(row.output_price);
  out["sell_price"] = number_or_null(row.sell_price);
  out["status"] = row.status;
  out["created_at"] = row.created_at;
  out["raw_json"] = row.raw_json;
  return out;
}

}  // namespace cs_contract
