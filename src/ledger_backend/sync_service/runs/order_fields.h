#pragma once
// The names the runs folder reads platform orders by: the unified order list's limits, roles and
// field lists, and the field names of locally collected orders that the direct ingest accepts.
// Constants only; any thread.

#include <array>
#include <span>
#include <string_view>

namespace sync_service {

using KeyList = std::span<const std::string_view>;

// --- the unified platform order list ---

inline constexpr int PLATFORM_ORDER_DEFAULT_LIMIT = 200;
inline constexpr int PLATFORM_ORDER_MAX_LIMIT = 1000;
// "buyer": purchase orders; "seller": sell orders.
inline constexpr std::array<std::string_view, 2> PLATFORM_ROLES = {"buyer", "seller"};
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
