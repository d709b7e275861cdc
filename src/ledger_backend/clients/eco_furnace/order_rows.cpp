/*
 * Turns one upstream order object into a sale, material or buyer row and decides which actions the
 * order still allows. The two seller-feed normalizers gate on trade type and cancellation first,
 * then require an order number; the buyer path has no such gates. The columns shared by the three
 * kinds of row come from one helper, which falls back to the row's first asset. Sale and buyer
 * rows then get their status and state code, and the flags last, because the classifier reads
 * those finished texts. The public classifier and the row builders run the same text-based
 * routine, so equal texts give equal flags.
 */
#include "ledger_backend/clients/eco_furnace/order_rows.h"

#include <cmath>
#include <limits>
#include <utility>

#include "ledger_backend/clients/eco_furnace/eco_time.h"
#include "ledger_backend/clients/eco_furnace/envelope.h"
#include "ledger_backend/common/unicode.h"

namespace eco_furnace {

namespace {

// Spellings are listed in order of preference: _pick gets the list and the earlier key is meant to
// win, so reordering a list can change stored values.
constexpr std::array<std::string_view, 4> ORDER_NUMBER_KEYS = {"OrderNum", "orderNum", "OrderId", "orderId"};
constexpr std::array<std::string_view, 4> STATE_CODE_KEYS = {"OrderStateCode", "orderStateCode", "StateCode",
                                                             "stateCode"};
// Creation time comes before update and trade time, so sold_at and the buyer row's created_at hold
// the creation time when the row has one.
constexpr std::array<std::string_view, 4> TIME_KEYS = {"CreateOrderTime", "createOrderTime", "UpdateTime", "TradeTime"};
constexpr std::array<std::string_view, 4> WEAR_KEYS = {"PaintWear", "paintWear", "Wear", "wear"};
constexpr std::array<std::string_view, 3> SELLER_AMOUNT_KEYS = {"OrderAmount", "orderAmount", "Price"};
constexpr std::array<std::string_view, 4> BUYER_AMOUNT_KEYS = {"OrderAmount", "orderAmount", "Price", "price"};
constexpr std::array<std::string_view, 2> SELLER_STATUS_KEYS = {"OrderStatus", "DetailsState"};
// Has OrderState in addition to the seller list. The same list serves both the status column and
// the fallback of the state code, so a change here moves both.
constexpr std::array<std::string_view, 3> BUYER_STATUS_KEYS = {"OrderStatus", "DetailsState", "OrderState"};
constexpr std::string_view MATERIAL_TRADE_TYPE = "合炉赠送";
constexpr std::string_view CANCELLED_STATUS = "交易取消";

// Whole-text equality, used for state codes: "2" must not match inside "12". Markers go through
// has_marker instead, which searches for substrings.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view text) {
  for (std::string_view item : set) {
    if (item == text) return true;
  }
  return false;
}

// The type test comes first, so a code sent as the text "10" is not equal to 10 here.
bool equals_number(const Json* value, int number) { return value != nullptr && value->is_number() && *value == number; }

// A gate label: a value that is not truthy reads as the empty text, any other as its text form.
std::string gate_text(const Json* value) {
  if (value == nullptr || !common::is_truthy(*value)) return {};
  return common::strip(_text_form(*value));
}

// Either sign is enough: the numeric trade type or the exact label. Both seller-feed normalizers
// call this one test, one negated, which keeps a row from becoming a sale and a material at once.
bool is_material_transfer(const Json& raw) {
  return equals_number(common::member(raw, "TradeTypeCode"), 10) ||
         gate_text(common::member(raw, "TradeType")) == MATERIAL_TRADE_TYPE;
}

// Narrower than the is_cancelled flag. A seller row with state code 4 passes this gate and is
// still returned, but classify_texts then marks it cancelled because "4" is among the cancelled
// codes.
bool is_cancel_gated(const Json& raw) {
  return equals_number(common::member(raw, "OrderStateCode"), 3) ||
         gate_text(common::member(raw, "OrderStatus")) == CANCELLED_STATUS;
}

// Looks at the first element alone; when that is no object, later assets are not tried. The
// reference points into `raw` or to the static empty object, so it is valid as long as `raw` is.
const Json& first_asset(const Json& raw) {
  // Static because a reference to it is returned; a local object would be gone when the caller
  // reads it.
  static const Json none = Json::object();
  const Json* assets = common::member(raw, "Assets");
  if (assets != nullptr && assets->is_array() && !assets->empty() && assets->front().is_object()) {
    return assets->front();
  }
  return none;
}

// The row's value when it is truthy, else the first asset's: a 0 or false in the row falls
// through exactly as a missing one does.
const Json* row_else_asset(const Json& raw, KeyList row_keys, const Json& asset, KeyList asset_keys) {
  // The truthiness test applies to the single value picked from the row. The asset's value is
  // returned untested, so a 0 found there is passed on as it is.
  const Json* value = _pick(raw, row_keys);
  if (value != nullptr && common::is_truthy(*value)) return value;
  return _pick(asset, asset_keys);
}

double amount_of(const Json& raw, KeyList keys) {
  double amount = _to_float(_pick(raw, keys), 0.0);
  return amount == 0.0 ? 0.0 : amount;  // no -0.0 in stored amounts
}

// JSON has no notation for NaN or infinity, so the option selects the literal form for such
// numbers; a strict parser may reject a raw_json text that holds one.
std::string row_json_text(const Json& raw) {
  common::JsonWriteOptions options;
  options.non_finite = common::NonFinite::Literal;
  return common::dump_json(raw, options);
}

// The columns the three normalizers share.
struct CommonColumns {
  std::string order_id;
  std::string item_name;
  std::string market_hash_name;
  // Borrowed from the upstream row, which must stay unchanged until this is read. It is kept
  // unconverted because sale and buyer rows want a number while the material row wants text.
  const Json* wear = nullptr;
  std::string asset_id;
};

CommonColumns common_columns(const Json& raw, std::string order_id) {
  const Json& asset = first_asset(raw);
  CommonColumns c;
  c.order_id = std::move(order_id);
  c.item_name = _to_str(row_else_asset(raw, {"GoodsName", "goodsName"}, asset, {"Name", "name"}));
  c.market_hash_name = _to_str(row_else_asset(raw, {"HashName", "hashName"}, asset, {"HashName", "hashName"}));
  c.wear = row_else_asset(raw, WEAR_KEYS, asset, WEAR_KEYS);
  c.asset_id =
      _to_str(row_else_asset(raw, {"AssetId", "assetId", "AssetID"}, asset, {"AssetId", "assetId", "NewAssetId"}));
  return c;
}

// One occurrence of a completed marker that reads as its negation.
bool negated_at(std::string_view haystack, std::size_t pos) {
  for (std::string_view negation : _ECO_COMPLETED_NEGATIONS) {
    // The size test must come first: `pos - negation.size()` is unsigned and would wrap for a
    // marker near the start. In "unsuccessful" the marker "success" is at 2 and the two bytes
    // before it are "un", so it is negated.
    if (pos >= negation.size() && haystack.substr(pos - negation.size(), negation.size()) == negation) return true;
  }
  return false;
}

template <std::size_t N>
bool has_marker(std::string_view haystack, const std::array<std::string_view, N>& markers, bool negatable) {
  for (std::string_view marker : markers) {
    // A negated hit does not end the search, as a later one may count. In "unsuccessful\nsuccess"
    // the hit at 2 is skipped and the one at 13 returns true.
    for (std::size_t pos = haystack.find(marker); pos != std::string_view::npos; pos = haystack.find(marker, pos + 1)) {
      if (!negatable || !negated_at(haystack, pos)) return true;
    }
  }
  return false;
}

// Zero or more white-space code points from `pos`.
void skip_spaces(std::string_view text, std::size_t& pos) {
  while (pos < text.size()) {
    std::size_t next = pos;
    // `next` is advanced by the decoder while `pos` stays put, so the first code point that is not
    // a space is left for the caller.
    if (!common::is_space_code_point(common::next_code_point(text, next))) break;
    pos = next;
  }
}

// Both alternatives are compared as UTF-8 bytes and `pos` moves by the length of the one matched,
// since the full-width parenthesis takes three bytes and the ASCII one takes one. On failure `pos`
// is unchanged.
bool skip_one_of(std::string_view text, std::size_t& pos, std::string_view a, std::string_view b) {
  for (std::string_view s : {a, b}) {
    if (text.substr(pos, s.size()) == s) {
      pos += s.size();
      return true;
    }
  }
  return false;
}

// The N of a whole "未知状态(N)" text (N an optionally negative run of Unicode digits), as written.
std::optional<std::string_view> unknown_state_number(std::string_view text) {
  // The whole text has to fit: "未知状态（ 30 ）" gives "30" and "未知状态(-1)" gives "-1", while a lone
  // minus sign, a missing parenthesis or trailing text gives nullopt.
  constexpr std::string_view PREFIX = "未知状态";
  if (text.substr(0, PREFIX.size()) != PREFIX) return std::nullopt;
  std::size_t pos = PREFIX.size();
  skip_spaces(text, pos);
  if (!skip_one_of(text, pos, "（", "(")) return std::nullopt;
  skip_spaces(text, pos);
  std::size_t start = pos;
  if (pos < text.size() && text[pos] == '-') ++pos;
  std::size_t digits_start = pos;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (common::decimal_digit_value(common::next_code_point(text, next)) < 0) break;
    pos = next;
  }
  if (pos == digits_start) return std::nullopt;
  // Cut before the closing spaces are skipped, so the number has no padding. It is a view into
  // `text` and must be copied before that text goes away, as action_state_code_of_text does.
  std::string_view number = text.substr(start, pos - start);
  skip_spaces(text, pos);
  if (!skip_one_of(text, pos, "）", ")") || pos != text.size()) return std::nullopt;
  return number;
}

std::string action_state_code_of_text(std::string text) {
  if (text.empty()) return text;
  if (std::optional<std::string_view> number = unknown_state_number(text)) return std::string(*number);
  return text;
}

// classify_eco_order_actions over texts already taken with _to_str.
EcoActionFlags classify_texts(const std::string& role, const std::string& label, const std::string& state_code) {
  // Unwrapping lets a labelled code match the code lists: "未知状态(10)" becomes "10", a completed
  // code, although no completed marker contains that label.
  std::string code_lower = common::to_lower(common::strip(action_state_code_of_text(state_code)));
  // The newline keeps a marker from forming across the end of the label and the start of the code.
  // The code goes in as written, not unwrapped, so its wording is searched too.
  std::string haystack = common::to_lower(label + "\n" + state_code);
  EcoActionFlags flags;
  flags.is_completed = contains(_ECO_COMPLETED_STATE_CODES, code_lower) ||
                       has_marker(haystack, _ECO_COMPLETED_MARKERS, /*negatable=*/true);
  flags.is_cancelled = contains(_ECO_CANCELLED_STATE_CODES, code_lower) ||
                       has_marker(haystack, _ECO_CANCELLED_MARKERS, /*negatable=*/false);
  // Must precede the role tests: a label may hold a pending marker as well as a completed or
  // cancelled one, and then both actions have to stay locked.
  if (flags.is_completed || flags.is_cancelled) return flags;
  std::string role_lower = common::to_lower(role);
  // An unknown role, or a pending marker that belongs to the other role, matches neither branch
  // and leaves both actions locked.
  if (role_lower == "seller" && has_marker(haystack, _ECO_SELLER_ACTION_MARKERS, false)) {
    flags.can_send_offer = true;
  } else if (role_lower == "buyer" && has_marker(haystack, _ECO_BUYER_ACTION_MARKERS, false)) {
    flags.can_accept_offer = true;
  }
  return flags;
}

std::int64_t truncated_state_code(const Json* value) {
  double x = std::trunc(_to_float(value, 0.0));
  // Casting a double outside the target range is undefined, so such values are clamped first. This
  // bound is 2^63, one more than the largest int64, hence `>=`; -2^63 itself fits, hence `<`
  // below. For example 3.9 gives 3 and 1e19 gives the maximum.
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

Json float_or_null(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// Builds everything except `raw`, so that the two public overloads differ only in copying or
// moving the upstream object. There is no cancel gate here; a cancelled order is returned with its
// flag set.
std::optional<EcoBuyerOrderRow> buyer_row_without_raw(const Json& raw) {
  std::string order_id = _to_str(_pick(raw, ORDER_NUMBER_KEYS));
  if (order_id.empty()) return std::nullopt;
  CommonColumns c = common_columns(raw, std::move(order_id));
  EcoBuyerOrderRow row;
  row.order_id = std::move(c.order_id);
  row.item_name = std::move(c.item_name);
  row.market_hash_name = std::move(c.market_hash_name);
  row.float_value = _to_float(c.wear);
  row.price = amount_of(raw, BUYER_AMOUNT_KEYS);
  row.asset_id = std::move(c.asset_id);
  row.status = _to_str(_pick(raw, BUYER_STATUS_KEYS));
  row.state_code = _eco_state_code(raw, BUYER_STATUS_KEYS);
  row.created_at = _normalize_eco_time(_pick(raw, TIME_KEYS));
  // Needs status and state_code already filled in; the role is the struct's default, "buyer".
  row.flags = classify_texts(row.role, row.status, row.state_code);
  return row;
}

}  // namespace

// Shared by EcoActionFlags::to_json and the sale and buyer rows, which call it last so that the
// flags follow their own columns under the same names.
void EcoActionFlags::append_to(Json& row) const {
  row["can_send_offer"] = can_send_offer;
  row["can_accept_offer"] = can_accept_offer;
  row["is_completed"] = is_completed;
  row["is_cancelled"] = is_cancelled;
}

Json EcoActionFlags::to_json() const {
  Json out = Json::object();
  append_to(out);
  return out;
}

Json SellOrderRow::to_json() const {
  Json out = Json::object();
  out["order_id"] = order_id;
  out["platform"] = platform;
  out["role"] = role;
  out["item_name"] = item_name;
  out["market_hash_name"] = market_hash_name;
  out["float_value"] = float_or_null(float_value);
  out["gross_price"] = gross_price;
  out["net_price"] = net_price;
  out["asset_id"] = asset_id;
  out["sold_at"] = sold_at;
  out["status"] = status;
  out["state_code"] = state_code;
  // A JSON text inside a string member, whereas the buyer row's `raw` is written as a nested
  // object.
  out["raw_json"] = raw_json;
  flags.append_to(out);
  return out;
}

Json EcoBuyerOrderRow::to_json() const {
  Json out = Json::object();
  out["order_id"] = order_id;
  out["platform"] = platform;
  out["role"] = role;
  out["item_name"] = item_name;
  out["market_hash_name"] = market_hash_name;
  out["float_value"] = float_or_null(float_value);
  out["price"] = price;
  out["asset_id"] = asset_id;
  out["status"] = status;
  out["state_code"] = state_code;
  out["created_at"] = created_at;
  out["raw"] = raw;
  flags.append_to(out);
  return out;
}

Json EcoMaterialRow::to_json() const {
  Json out = Json::object();
  out["order_num"] = order_num;
  out["goods_name"] = goods_name;
  out["hash_name"] = hash_name;
  out["paint_wear"] = paint_wear;
  out["asset_id"] = asset_id;
  out["order_amount"] = order_amount;
  out["create_time"] = create_time;
  out["update_time"] = update_time;
  out["order_state_code"] = order_state_code;
  out["raw_json"] = raw_json;
  return out;
}

std::optional<SellOrderRow> normalize_eco_seller_order(const Json& raw) {
  // The object test comes first, so the gates read members only from an object.
  if (!raw.is_object() || is_material_transfer(raw) || is_cancel_gated(raw)) return std::nullopt;
  std::string order_id = _to_str(_pick(raw, ORDER_NUMBER_KEYS));
  if (order_id.empty()) return std::nullopt;
  CommonColumns c = common_columns(raw, std::move(order_id));
  SellOrderRow row;
  row.order_id = std::move(c.order_id);
  row.item_name = std::move(c.item_name);
  row.market_hash_name = std::move(c.market_hash_name);
  row.float_value = _to_float(c.wear);
  row.gross_price = amount_of(raw, SELLER_AMOUNT_KEYS);
  row.net_price = row.gross_price;  // ECO deducts no fee from the order amount
  row.asset_id = std::move(c.asset_id);
  row.sold_at = _normalize_eco_time(_pick(raw, TIME_KEYS));
  row.status = _to_str(_pick(raw, SELLER_STATUS_KEYS));
  row.state_code = _eco_state_code(raw, SELLER_STATUS_KEYS);
  row.raw_json = row_json_text(raw);
  // Runs after status and state_code are set, since both are searched for markers.
  row.flags = classify_texts(row.role, row.status, row.state_code);
  return row;
}

std::optional<EcoMaterialRow> normalize_eco_material_order(const Json& raw) {
  // The mirror of the sale gate: the transfer test is inverted and the cancel gate is the same.
  if (!raw.is_object() || !is_material_transfer(raw) || is_cancel_gated(raw)) return std::nullopt;
  std::string order_num = _to_str(_pick(raw, ORDER_NUMBER_KEYS));
  if (order_num.empty()) return std::nullopt;
  CommonColumns c = common_columns(raw, std::move(order_num));
  EcoMaterialRow row;
  row.order_num = std::move(c.order_id);
  row.goods_name = std::move(c.item_name);
  row.hash_name = std::move(c.market_hash_name);
  row.paint_wear = _to_str(c.wear);
  row.asset_id = std::move(c.asset_id);
  row.order_amount = amount_of(raw, SELLER_AMOUNT_KEYS);
  // Creation and update time are kept apart here, without the cross-fallback that TIME_KEYS gives
  // the other rows.
  row.create_time = _normalize_eco_time(_pick(raw, {"CreateOrderTime", "createOrderTime"}));
  row.update_time = _normalize_eco_time(_pick(raw, {"UpdateTime", "updateTime"}));
  // Reads the one key OrderStateCode as a number, unlike _eco_state_code, which tries several
  // spellings and falls back to the status text.
  row.order_state_code = truncated_state_code(common::member(raw, "OrderStateCode"));
  row.raw_json = row_json_text(raw);
  return row;
}

std::optional<EcoBuyerOrderRow> normalize_eco_buyer_order(const Json& raw) {
  if (!raw.is_object()) return std::nullopt;
  std::optional<EcoBuyerOrderRow> row = buyer_row_without_raw(raw);
  if (row) row->raw = raw;
  return row;
}

std::optional<EcoBuyerOrderRow> normalize_eco_buyer_order(Json&& raw) {
  if (!raw.is_object()) return std::nullopt;
  std::optional<EcoBuyerOrderRow> row = buyer_row_without_raw(raw);
  // The move comes after the row is built, because the builder reads `raw` and holds a pointer
  // into it for the wear value. When no row results, the caller's object is left unmoved.
  if (row) row->raw = std::move(raw);
  return row;
}

std::string _eco_state_code(const Json& raw, KeyList status_keys) {
  std::string code = _to_str(_pick(raw, STATE_CODE_KEYS));
  if (!code.empty()) return code;
  // Without a code the status label stands in for it, so state_code may hold words; the classifier
  // copes because it searches the code for markers as well.
  return _to_str(_pick(raw, status_keys));
}

std::string _eco_action_state_code(const Json& state_code) { return action_state_code_of_text(_to_str(state_code)); }

EcoActionFlags classify_eco_order_actions(const Json& role, const Json& status, const Json& state_code) {
  // Converts the three values to text once and hands over to the routine the row builders use.
  return classify_texts(_to_str(role), _to_str(status), _to_str(state_code));
}

}  // namespace eco_furnace
