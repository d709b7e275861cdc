#pragma once
// ECO furnace entries (MyHLList, MyFurnaceList, FurnaceDetail; web API and open platform) turned
// into the engine's furnace row and the furnace's output.
//
// The entries carry the same facts under different member names and shapes; each member of the
// row is read from a fixed list of spellings, the first present one winning (envelope.h's _pick).
// Pure functions, safe on any thread; an entry that is no object is the caller's error and yields
// a row of neutral values.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ledger_backend/common/json.h"

namespace eco_furnace {

using common::Json;

// Furnace state code (as text) to its label.
struct FurnaceStateLabel {
  std::string_view code;
  std::string_view label;
};
inline constexpr std::array<FurnaceStateLabel, 8> _FURNACE_STATE_MAP = {{
    {"100", "拼炉中"},
    {"200", "汰换中"},
    {"300", "公示中"},
    {"301", "客服介入"},
    {"350", "竞价中"},
    {"400", "已完成"},
    {"401", "拼炉失败"},
    {"402", "审核失败"},
}};

// Where the output's facts are read, each list in the order tried.
inline constexpr std::array<std::string_view, 10> _ITEM_NAME_KEYS = {
    "ItemName",  "itemName", "SPName", "spName",         "GoodsName",
    "goodsName", "Name",     "name",   "MarketHashName", "marketHashName"};
inline constexpr std::array<std::string_view, 7> _HASH_NAME_KEYS = {
    "MarketHashName", "marketHashName", "GoodsHashName", "goodsHashName", "HashName", "hashName", "ItemHashName"};
inline constexpr std::array<std::string_view, 7> _WEAR_KEYS = {"Abrade",     "abrade",     "Wear", "wear",
                                                               "FloatValue", "floatValue", "Float"};
inline constexpr std::array<std::string_view, 9> _REF_PRICE_KEYS = {
    "RefPrice", "refPrice", "ReferencePrice", "ItemPrice", "itemPrice", "RealPrice", "realPrice", "Price", "price"};
inline constexpr std::array<std::string_view, 8> _BIDDING_PRICE_KEYS = {
    "BiddingPrice", "biddingPrice", "BidPrice", "bidPrice", "MaxBiddingPrice", "BiddingBasePrice", "Price", "price"};
inline constexpr std::array<std::string_view, 8> _ASSET_KEYS = {
    "AssetID", "AssetId", "assetId", "asset_id", "ResultAssetID", "ResultAssetId", "resultAssetId", "ResultAssetIDStr"};

// What a furnace produced; the default value is the empty output.
struct EcoFurnaceOutput {
  std::string output_name;
  std::string output_hash_name;
  std::string output_wear;
  double output_ref_price = 0.0;
  double output_bidding_price = 0.0;
  std::string result_asset_id;

  // The six members in the order above.
  Json to_json() const;
};

// One normalized furnace: the columns of raw_eco_furnaces plus is_furnace_user, replace_time,
// materials and raw (the entry itself, into which the year inference writes
// "_resolved_replace_time").
struct EcoFurnaceRow {
  std::string furnace_id;
  std::string formula_id;
  std::string title;
  std::string furnace_state;
  std::string master_name;
  double all_mat_price = 0.0;
  double furnace_open_rate = 10.0;
  bool is_free_open_fee = false;
  std::int64_t furnace_count = 0;
  std::int64_t already_padded_count = 0;
  Json is_make_money;    // as the platform sent it; null when absent
  Json is_furnace_user;  // as the platform sent it; null when absent
  std::string replace_time;
  EcoFurnaceOutput output;
  Json materials = Json::array();
  Json raw = Json::object();

  // The 21 members in order: furnace_id, formula_id, title, furnace_state, master_name,
  // all_mat_price, furnace_open_rate, is_free_open_fee, furnace_count, already_padded_count,
  // is_make_money, is_furnace_user, replace_time, the six output members, materials, raw.
  Json to_json() const;
};

// The output of one furnace entry: each member from the first candidate among RealResultInfo,
// realResultInfo, real_result_info, BiddingInfo, biddingInfo (objects, or the object items of
// lists) that has a non-empty, non-zero value for it; a member none of them fills is read from the
// entry itself.
EcoFurnaceOutput extract_output(const Json& data);

// The furnace row of one entry. `from_openapi` marks an open-platform entry, whose fee is free
// exactly when its open rate is 0 (so do entries carrying AllMatRefPrice or IsFurnaceUser); a web
// entry reads IsFreeOpenFee and its spellings. A furnace still pooling or replacing (拼炉中, 汰换中)
// reports no output unless ECO already gives it a positive reference price or a wear. The
// replace time is dated with _normalize_eco_time against the local clock. The entry is copied
// into `raw` (moved, for the overload taking it by value) and its materials list into `materials`.
EcoFurnaceRow normalize_furnace_row(const Json& raw, bool from_openapi = false);
EcoFurnaceRow normalize_furnace_row(Json&& raw, bool from_openapi = false);

}  // namespace eco_furnace
