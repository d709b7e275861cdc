#pragma once
// ECO open-platform order rows (SellerOrderList, BuyerOrderList) turned into the engine's rows,
// and the fail-closed classification of what may still be done with an order.
//
// SellerOrderList mixes sales with transfers of skins into furnaces (trade type 10, "合炉赠送"):
// a row that passes the cancel gate and has an order number becomes exactly one sale row or one
// material row, never both. A buyer row stays in the feed even when cancelled, marked by its
// flags. Only an explicit pending label of the order's own role unlocks an action; completed,
// cancelled and unrecognised orders have both actions locked. Pure functions, safe on any thread;
// each row returned is new and the upstream row is never changed. A row that is no object is the
// caller's error and yields nothing.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ledger_backend/clients/eco_furnace/eco_values.h"
#include "ledger_backend/common/json.h"

namespace eco_furnace {

using common::Json;

// State codes (compared as text, after unwrapping "未知状态(N)").
inline constexpr std::array<std::string_view, 4> _ECO_COMPLETED_STATE_CODES = {"2", "6", "10", "30"};
inline constexpr std::array<std::string_view, 5> _ECO_CANCELLED_STATE_CODES = {"-1", "0", "3", "4", "5"};
// Markers searched for inside the lower-cased status label and state code (already lower-case).
inline constexpr std::array<std::string_view, 12> _ECO_COMPLETED_MARKERS = {
    "交易成功", "交易完成", "已完成",  "完成",      "交易保护", "未知状态(30)",
    "已确认",   "已收货",   "success", "completed", "finished", "delivered"};
inline constexpr std::array<std::string_view, 9> _ECO_CANCELLED_MARKERS = {
    "取消", "退款", "关闭", "失败", "仲裁", "cancel", "refund", "closed", "failed"};
inline constexpr std::array<std::string_view, 10> _ECO_SELLER_ACTION_MARKERS = {
    "待发货",          "等待发货",           "待发送",         "等待发送",    "待发报价", "待卖家发货",
    "wait_for_seller", "waiting_for_seller", "waiting_seller", "pending_send"};
inline constexpr std::array<std::string_view, 11> _ECO_BUYER_ACTION_MARKERS = {
    "待收货",     "等待收货", "待接受",         "等待接受",          "待确认",        "待买家收货",
    "待买家确认", "已发货",   "wait_for_buyer", "waiting_for_buyer", "pending_accept"};
// A completed marker right after one of these is its negation ("未完成", "uncompleted",
// "unsuccessful") and does not count.
inline constexpr std::array<std::string_view, 5> _ECO_COMPLETED_NEGATIONS = {"未", "没", "un", "not ", "not_"};

// What may still be done with one order.
struct EcoActionFlags {
  bool can_send_offer = false;
  bool can_accept_offer = false;
  bool is_completed = false;
  bool is_cancelled = false;

  // Appends the four flags to `row` in the order above.
  void append_to(Json& row) const;
  Json to_json() const;
};

// A sale of the seller feed, in the shape of raw_sell_orders plus role, state_code and the flags.
struct SellOrderRow {
  std::string order_id;
  std::string platform = "ECO";
  std::string role = "seller";
  std::string item_name;
  std::string market_hash_name;
  std::optional<double> float_value;
  double gross_price = 0.0;
  double net_price = 0.0;
  std::string asset_id;
  std::string sold_at;
  std::string status;
  std::string state_code;
  std::string raw_json;  // the upstream row as JSON text, members in its order, non-ASCII as is
  EcoActionFlags flags;

  // order_id, platform, role, item_name, market_hash_name, float_value (null when none),
  // gross_price, net_price, asset_id, sold_at, status, state_code, raw_json, then the flags.
  Json to_json() const;
};

// An order of the buyer feed for the unified order list.
struct EcoBuyerOrderRow {
  std::string order_id;
  std::string platform = "ECO";
  std::string role = "buyer";
  std::string item_name;
  std::string market_hash_name;
  std::optional<double> float_value;
  double price = 0.0;
  std::string asset_id;
  std::string status;
  std::string state_code;
  std::string created_at;
  Json raw;  // the upstream row object
  EcoActionFlags flags;

  // order_id, platform, role, item_name, market_hash_name, float_value, price, asset_id, status,
  // state_code, created_at, raw, then the flags.
  Json to_json() const;
};

// A transfer of a skin into a furnace, in the shape of raw_eco_materials.
struct EcoMaterialRow {
  std::string order_num;
  std::string goods_name;
  std::string hash_name;
  std::string paint_wear;
  std::string asset_id;
  double order_amount = 0.0;
  std::string create_time;
  std::string update_time;
  std::int64_t order_state_code = 0;
  std::string raw_json;

  // The members in the order above.
  Json to_json() const;
};

// The sale row of a SellerOrderList row; nullopt for a material transfer, for a row cancelled by
// OrderStateCode 3 or OrderStatus "交易取消" (exact), and for a row without order number.
std::optional<SellOrderRow> normalize_eco_seller_order(const Json& raw);

// The material row of a SellerOrderList row: only for trade type 10 or "合炉赠送", not cancelled
// (as above) and with an order number; nullopt otherwise.
std::optional<EcoMaterialRow> normalize_eco_material_order(const Json& raw);

// The row of a BuyerOrderList row; nullopt only without order number. The row is copied into
// `raw` (moved, for the overload taking it by value).
std::optional<EcoBuyerOrderRow> normalize_eco_buyer_order(const Json& raw);
std::optional<EcoBuyerOrderRow> normalize_eco_buyer_order(Json&& raw);

// The order's state: the text of the first present of OrderStateCode, orderStateCode, StateCode,
// stateCode (0 gives "0"); when that text is empty, the text of the first present status key.
std::string _eco_state_code(const Json& raw, KeyList status_keys);

// The text of a state code with an "未知状态(N)" label (either width of parentheses, white space
// allowed inside) unwrapped to N; other texts unchanged; empty for an empty code.
std::string _eco_action_state_code(const Json& state_code);

// The fail-closed flags of one order. is_completed: the unwrapped code is a completed code, or a
// completed marker occurs (not negated) in "status\nstate_code" lower-cased; is_cancelled
// likewise with the cancelled codes and markers (both may be true). When neither holds, role
// "seller" (any case) with a seller-pending marker unlocks can_send_offer, role "buyer" with a
// buyer-pending marker unlocks can_accept_offer.
EcoActionFlags classify_eco_order_actions(const Json& role, const Json& status, const Json& state_code = "");

}  // namespace eco_furnace
