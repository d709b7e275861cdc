#pragma once
// The sync service's module-level names: tolerances, status vocabularies, platform codes and
// aliases, field-name lists, reply whitelists, limits, the material-slot query head, three
// regular expressions, its error type and its lock. Bound once at start-up and never changed;
// every constant may be read from any thread without locking.
//
// Pure: no database include, so the rules folder can use it too.

#include <array>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "ledger_backend/clients/cs_contract/client.h"
#include "ledger_backend/clients/eco_furnace/client.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/sync_service/store/sync_error.h"
#include "ledger_backend/sync_service/store/unicode_pattern.h"

namespace sync_service {

using KeyList = std::span<const std::string_view>;
using TextSet = std::unordered_set<std::string_view>;

// --- names taken from other modules, bound once ---

// The contract platform's default API origin, the client's own default.
inline constexpr std::string_view CS_CONTRACT_BASE_URL = cs_contract::DEFAULT_BASE_URL;
// The ECO open platform's default root, the client's own default.
inline constexpr std::string_view OPENAPI_BASE_URL = eco_furnace::OPENAPI_BASE_URL;

// The historical workbook's default path as the configuration fixed it at start-up; the workbook
// cut-off always looks here, whichever file an import was given.
const std::string& DEFAULT_EXCEL_PATH();

// --- the head of the module ---

// ECO's standard furnace fee rate, in percent: the rate of a furnace whose open rate is missing
// or unreadable; a furnace charging another rate gets the automatic fee note.
inline constexpr double DEFAULT_ECO_FEE_RATE = 10.0;

// The one process-wide lock that keeps two sync runs apart. Not re-entrant.
inline std::mutex _SYNC_LOCK;

// An ECO furnace is complete when its state, trimmed and lower-cased, contains one of these.
inline constexpr std::array<std::string_view, 10> _FURNACE_DONE_MARKERS = {
    "结束", "完成", "已开", "结算", "已结", "finished", "finish", "done", "closed", "complete"};

// --- matching tolerances and the order-status vocabulary ---

// Default tolerance of the wear-equality test.
inline constexpr double WEAR_MATCH_TOLERANCE = 1e-7;
// Half-width of the wear window of purchase-order candidates for one material slot.
inline constexpr double MATERIAL_WEAR_TOLERANCE = 1e-6;
// Exact wear: the same value read from two sources.
inline constexpr double EXACT_WEAR_TOLERANCE = 1e-9;
// A furnace output against a material slot of a later furnace.
inline constexpr double REINVEST_WEAR_TOLERANCE = 1e-7;

// Prefix of the placeholder names of slots taken from a contract snapshot; such a name proves
// nothing about the skin.
inline constexpr std::string_view _GENERIC_MATERIAL_NAME_PREFIX = "配方材料";

// Slot statuses whose purchase price counts toward the furnace's cost.
inline constexpr std::array<std::string_view, 3> _COSTED_MATCH_STATUSES = {"matched", "self_slot", "reinvested"};

// A sale more than this many seconds before the furnace's trusted time is not its sale.
inline constexpr int SELL_BEFORE_FURNACE_TOLERANCE_SECONDS = 300;

// An order is cancelled when its lower-cased status contains one of these.
inline constexpr std::array<std::string_view, 7> _CANCEL_MARKERS = {"取消", "cancel", "失败", "fail",
                                                                    "退款", "refund", "撤回"};

// Status tokens (trimmed, currency marker removed, lower-cased) settled on every platform.
inline const TextSet _SETTLED_STATUS_COMMON = {
    "交易完成", "交易成功", "交易保护", "交易保护中", "已完成",   "已结算",       "购买成功",
    "出售成功", "complete", "completed", "done",       "finished", "settled",      "sold",
    "success",  "tradesuccess", "verified"};

// Further settled tokens of one canonical platform code.
struct PlatformSettledTokens {
  std::string_view platform;
  TextSet tokens;
};
inline const std::array<PlatformSettledTokens, 5> _SETTLED_STATUS_BY_PLATFORM = {{
    {"BUFF", {"10", "success"}},
    {"YOUYOU", {"10", "340", "360"}},
    {"CSFLOAT", {"6", "10", "verified"}},
    {"C5", {"10"}},
    {"ECO", {"6", "10", "30", "100", "交易成功", "交易保护", "已完成", "购买成功", "出售成功"}},
}};

// Field names (lower-cased) under which an order's raw object carries a status text or code.
inline const TextSet _RAW_STATUS_KEYS_LOWER = {
    "status",          "state",       "orderstatus",  "order_status", "orderstate",      "order_state",
    "orderstatecode",  "order_state_code", "orderstatusname", "statecode", "state_code", "statetext",
    "state_text",      "statuscode",  "status_code",  "statustext",   "status_text",     "statusname",
    "statusdesc",      "tradestate",  "trade_state",  "tradestatus",  "trade_status",    "tradestatustext"};

// The white space every pattern below means by \s: the code points a string strip removes
// (U+001C..U+001F included, which ICU's own \s lacks).
inline constexpr std::string_view _SPACE_CLASS =
    "[\\u0009-\\u000D\\u001C-\\u0020\\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000]";

// The currency marker a stored status may end with ("[USD]", "[cny]"), with the white space
// around it. Case-insensitive.
extern const UnicodePattern _CURRENCY_SUFFIX_RE;

// A whole "未知状态(N)" label, either width of parentheses, white space allowed around the code
// (any script's decimal digits); group 1 is the code.
extern const UnicodePattern _UNKNOWN_STATUS_CODE_RE;

// Status texts that carry no information.
inline const TextSet _UNKNOWN_STATUS_PLACEHOLDERS = {"", "未知状态", "未知", "不明", "unknown"};

// --- skin-name shorthands (normalized names: lower-cased, separators removed) ---

struct SkinShorthand {
  std::string_view shorthand;
  std::string_view full_form;
};
inline constexpr std::array<SkinShorthand, 5> _SKIN_SHORTHAND_ALIASES = {{
    {"怪b", "怪兽在b"},
    {"印花集usp", "usp消音版印花集"},
    {"印花集m4", "m4a1消音型印花集"},
    {"印花集沙鹰", "沙漠之鹰印花集"},
    {"印花集awp", "awp印花集"},
}};

// --- share tags and purchase timing ---

// One co-invest share tag of a note ("[自打 100%]", "[合股自占 7.93% · ¥227.18/¥2863.46]") with the
// white space before it.
extern const UnicodePattern _SHARE_NOTE_TAG_RE;

// A purchase placed more than this many seconds after the furnace's time is not its material.
inline constexpr int MATERIAL_BUY_AFTER_FURNACE_TOLERANCE_SECONDS = 300;

// --- the material-slot query head (callers append their clause directly) ---

inline constexpr std::string_view _MATERIAL_SLOT_SELECT =
    "SELECT m.*, eco.asset_id AS slot_asset_id, B.eco_furnace_id AS consumer_eco_id FROM furnace_materials m "
    "JOIN furnace_records B ON B.id = m.furnace_record_id LEFT JOIN raw_eco_materials eco   ON "
    "m.eco_material_order_num != ''  AND eco.order_num = m.eco_material_order_num ";

// --- markers of a reused raw ECO output ---

inline constexpr std::string_view _RAW_ECO_REUSE_SOURCE = "raw_eco_output_reuse";
inline constexpr std::string_view _RAW_ECO_REUSE_PLATFORM = "ECO产物回炉";

// --- reply whitelists of the ECO QR login ---

// The keys of the public reply to starting a QR login, in reply order.
inline constexpr std::array<std::string_view, 8> QR_START_PUBLIC_FIELDS = {
    "ok", "client_id", "qr_code", "qr_code_id", "qr_text", "qr_content", "qr_image_url", "expires_in"};
// The keys of the public reply to polling a QR login, in reply order; tokens are never among them.
inline constexpr std::array<std::string_view, 5> QR_POLL_PUBLIC_FIELDS = {"success", "state", "expired", "eco_uid",
                                                                        "nickname"};

// --- the unified platform order list ---

inline constexpr int PLATFORM_ORDER_DEFAULT_LIMIT = 200;
inline constexpr int PLATFORM_ORDER_MAX_LIMIT = 1000;
// "buyer": purchase orders; "seller": sell orders.
inline constexpr std::array<std::string_view, 2> PLATFORM_ROLES = {"buyer", "seller"};
// The canonical platform codes, in the order of a default scope and of a refusal's list.
inline constexpr std::array<std::string_view, 5> PLATFORM_CODES = {"BUFF", "YOUYOU", "CSFLOAT", "ECO", "C5"};

struct PlatformAlias {
  std::string_view alias;  // lower-case
  std::string_view code;
};
inline constexpr std::array<PlatformAlias, 4> PLATFORM_ALIASES = {{
    {"buff163", "BUFF"},
    {"youpin", "YOUYOU"},
    {"悠悠", "YOUYOU"},
    {"c5game", "C5"},
}};

// Fields of an order's raw object tried, in order, for one value, per order role.
struct RoleKeys {
  KeyList buyer;
  KeyList seller;
  // The list of `role` ("buyer" or "seller"); an empty list for any other role.
  KeyList of(std::string_view role) const {
    if (role == "buyer") return buyer;
    if (role == "seller") return seller;
    return {};
  }
};
inline constexpr std::array<std::string_view, 4> _BUYER_COUNTERPARTY_NAME_KEYS = {
    "sellerName", "SellerName", "counterpartyName", "CounterpartyName"};
inline constexpr std::array<std::string_view, 4> _SELLER_COUNTERPARTY_NAME_KEYS = {
    "buyerName", "BuyerName", "counterpartyName", "CounterpartyName"};
inline constexpr std::array<std::string_view, 5> _BUYER_COUNTERPARTY_UID_KEYS = {"sellerUid", "SellerUid", "SteamId",
                                                                                "steamId", "steamid"};
inline constexpr std::array<std::string_view, 7> _SELLER_COUNTERPARTY_UID_KEYS = {
    "buyerUid", "BuyerUid", "sellerUid", "SellerUid", "SteamId", "steamId", "steamid"};
inline constexpr RoleKeys _COUNTERPARTY_NAME_KEYS = {_BUYER_COUNTERPARTY_NAME_KEYS, _SELLER_COUNTERPARTY_NAME_KEYS};
inline constexpr RoleKeys _COUNTERPARTY_UID_KEYS = {_BUYER_COUNTERPARTY_UID_KEYS, _SELLER_COUNTERPARTY_UID_KEYS};

inline constexpr std::array<std::string_view, 6> _TRADE_OFFER_KEYS = {
    "tradeOfferId", "TradeOfferId", "TradeOfferID", "trade_offer_id", "offerId", "OfferId"};
// Fields of a platform order the list's text search looks in.
inline constexpr std::array<std::string_view, 4> _PLATFORM_ORDER_SEARCH_FIELDS = {"order_id", "item_name",
                                                                                  "market_hash_name",
                                                                                  "counterparty_name"};

// --- field names of locally collected platform orders (first present, non-empty value wins) ---

inline constexpr std::array<std::string_view, 3> _PLATFORM_KEYS = {"platform", "platformName", "platformCode"};
inline constexpr std::array<std::string_view, 6> _ORDER_ID_KEYS = {"order_id", "orderId",  "orderNo",
                                                                   "orderNum", "OrderNum", "id"};
inline constexpr std::array<std::string_view, 5> _ITEM_NAME_KEYS = {"item_name", "itemName", "goodsName", "name",
                                                                    "title"};
inline constexpr std::array<std::string_view, 4> _HASH_NAME_KEYS = {"market_hash_name", "marketHashName", "hashName",
                                                                    "goodsHashName"};
inline constexpr std::array<std::string_view, 4> _WEAR_KEYS = {"float_value", "floatValue", "wear", "paintWear"};
inline constexpr std::array<std::string_view, 5> _PRICE_KEYS = {"price", "gross_price", "unitPrice", "orderAmount",
                                                                "amount"};
inline constexpr std::array<std::string_view, 2> _NET_PRICE_KEYS = {"net_price", "netPrice"};
inline constexpr std::array<std::string_view, 4> _STATUS_KEYS = {"status", "state", "orderStatus", "tradeStatus"};
inline constexpr std::array<std::string_view, 6> _BUY_TIME_KEYS = {"ordered_at", "orderedAt", "createTime",
                                                                   "createdAt",  "orderTime", "time"};
inline constexpr std::array<std::string_view, 6> _SELL_TIME_KEYS = {"sold_at",   "soldAt",    "createTime",
                                                                    "createdAt", "orderTime", "time"};
inline constexpr std::array<std::string_view, 4> _ASSET_ID_KEYS = {"asset_id", "assetId", "assetID", "AssetId"};

// The raw-object fields the direct ingest keeps for the order list: the stored field and the
// accepted spellings, first non-empty text winning.
struct RawTextKey {
  std::string_view stored;
  std::array<std::string_view, 2> accepted;
};
inline constexpr std::array<RawTextKey, 5> _RAW_TEXT_KEYS = {{
    {"sellerName", {"sellerName", "seller_name"}},
    {"sellerUid", {"sellerUid", "seller_uid"}},
    {"buyerName", {"buyerName", "buyer_name"}},
    {"buyerUid", {"buyerUid", "buyer_uid"}},
    {"tradeOfferId", {"tradeOfferId", "trade_offer_id"}},
}};

}  // namespace sync_service
