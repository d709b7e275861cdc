/*
 * Turns one furnace entry of an ECO answer into a typed row, and rows back into JSON. build_row
 * picks each field under its possible spellings and takes the produced item's values from
 * extract_output, which prefers the result-info members over the entry itself. The output is read
 * before the state, since the state decides whether a provisional output is dropped again. Both
 * public normalizers run build_row first and then store the source entry, one by copy and one by
 * move.
 */
#include "ledger_backend/clients/eco_furnace/furnace_rows.h"

#include <cmath>
#include <limits>
#include <utility>

#include "ledger_backend/clients/eco_furnace/eco_time.h"
#include "ledger_backend/clients/eco_furnace/envelope.h"
#include "ledger_backend/common/json_find.h"

namespace eco_furnace {

namespace {

// The order is the priority: a value found under an earlier key is not replaced by a later one.
constexpr std::array<std::string_view, 5> RESULT_INFO_KEYS = {"RealResultInfo", "realResultInfo", "real_result_info",
                                                              "BiddingInfo", "biddingInfo"};

// A furnace in these states has not produced anything yet.
bool is_in_progress(std::string_view label) { return label == "拼炉中" || label == "汰换中"; }

// Codes are compared as text, so the number 400 and the text "400" find the same label. A code
// that is not in the map is returned as it came, and a missing state gives the empty text.
std::string state_label(const Json& raw) {
  std::string state =
      _to_str(_pick(raw, {"FurnaceState", "furnaceState", "HL_FurnaceState", "State", "state", "Status", "status"}));
  for (const FurnaceStateLabel& row : _FURNACE_STATE_MAP) {
    if (row.code == state) return std::string(row.label);
  }
  return state;
}

// The integer part (toward zero) of a count; counts beyond 64 bits saturate.
std::int64_t count_of(const Json* value) {
  double x = std::trunc(_to_float(value, 0.0));
  // 2^63 is exact in a double but one more than the largest 64-bit integer, hence >= here; -2^63
  // itself still fits, hence the strict < below. Without both tests the cast could be undefined.
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// The six output values one source has, empty or 0.0 where it has none.
EcoFurnaceOutput read_output(const Json& source) {
  EcoFurnaceOutput out;
  out.output_name = _to_str(_pick(source, _ITEM_NAME_KEYS));
  out.output_hash_name = _to_str(_pick(source, _HASH_NAME_KEYS));
  out.output_wear = _to_str(_pick(source, _WEAR_KEYS));
  out.output_ref_price = _to_float(_pick(source, _REF_PRICE_KEYS), 0.0);
  out.output_bidding_price = _to_float(_pick(source, _BIDDING_PRICE_KEYS), 0.0);
  out.result_asset_id = _to_str(_pick(source, _ASSET_KEYS));
  return out;
}

// The first non-empty text wins. The value is moved from, so the caller must not use it
// afterwards.
void fill_text(std::string& member, std::string& value) {
  if (member.empty() && !value.empty()) member = std::move(value);
}

// 0.0 stands for "not given", so a price that was really sent as 0 can still be replaced by a
// later source.
void fill_price(double& member, double value) {
  if (member == 0.0 && value != 0.0) member = value;
}

// Truthiness rather than presence is tested, so an empty HLMaterials list is passed over and the
// next spelling is tried.
const Json& materials_of(const Json& raw) {
  static const Json none = Json::array();
  const Json* value = common::pick_value(raw, KeyList{"HLMaterials", "materials", "Materials"}, common::is_truthy);
  return value != nullptr ? *value : none;
}

// Everything but `raw` itself, which the two public overloads copy or move in.
EcoFurnaceRow build_row(const Json& raw, bool from_openapi) {
  EcoFurnaceRow row;
  row.output = extract_output(raw);
  row.furnace_id = _to_str(_pick(raw, {"ID", "Id", "id", "FurnaceID", "FurnaceId", "furnaceId"}));
  row.formula_id = _to_str(_pick(raw, {"FormulaId", "formulaId", "formula_id", "EcoFormulaId", "ecoFormulaId"}));
  row.furnace_state = state_label(raw);
  // Needs both signs to be missing: an in-progress furnace with a name but neither reference price
  // nor wear loses all six output values, while one with a reference price of 12.5 keeps them all.
  if (is_in_progress(row.furnace_state) && row.output.output_ref_price <= 0.0 && row.output.output_wear.empty()) {
    row.output = EcoFurnaceOutput{};
  }
  // The default covers a missing or unreadable rate only; an explicit 0 stays 0, which the
  // free-fee test below relies on.
  row.furnace_open_rate = _to_float(_pick(raw, {"FurnaceOpenRate", "furnaceOpenRate", "OpenRate", "openRate"}), 10.0);
  // The mere presence of either member marks the open-platform shape, even when its value is null,
  // so entries are recognised without the caller's flag too.
  bool openapi_shape = from_openapi || common::member(raw, "AllMatRefPrice") != nullptr ||
                       common::member(raw, "IsFurnaceUser") != nullptr;
  if (openapi_shape) {
    // In this shape the flag follows from the rate: 0 means free, and a missing rate has become
    // 10.0 and is therefore not free.
    row.is_free_open_fee = std::fabs(row.furnace_open_rate) < 1e-09;
  } else {
    row.is_free_open_fee = _to_bool(_pick(raw, {"IsFreeOpenFee", "isFreeOpenFee", "FreeOpenFee", "freeOpenFee"}));
  }
  row.title = _to_str(_pick(raw, {"Title", "title", "Name", "name"}));
  row.master_name =
      _to_str(_pick(raw, {"MasterName", "masterName", "FurnaceMasterName", "furnaceMasterName", "UserName"}));
  // The choice falls on the first present spelling before conversion, so an unreadable text there
  // gives 0.0 and the later spellings are not tried.
  row.all_mat_price = _to_float(_pick(raw, {"AllMaterialPrice", "allMaterialPrice", "AllMatRefPrice", "allMatRefPrice",
                                            "MaterialPrice", "materialPrice"}),
                                0.0);
  row.furnace_count = count_of(_pick(raw, {"FurnaceCount", "furnaceCount", "AddMatCount", "addMatCount", "Count"}));
  row.already_padded_count = count_of(_pick(raw, {"AlreadyPaddedCount", "alreadyPaddedCount", "PaddedCount"}));
  if (const Json* value = _pick(raw, {"IsMakeMoney", "isMakeMoney"})) row.is_make_money = *value;
  // Looked up without the presence test, so a null or empty text is taken over as sent, whereas
  // is_make_money above keeps its default in those cases.
  if (const Json* value = common::member(raw, "IsFurnaceUser")) row.is_furnace_user = *value;
  // Dated by itself against today. _apply_monotonic_replace_years may later overwrite the year
  // from the time kept in `raw`, so the original text has to stay there.
  row.replace_time = _normalize_eco_time(_pick(raw, {"ReplaceTime", "replaceTime"}));
  row.materials = materials_of(raw);
  return row;
}

}  // namespace

Json EcoFurnaceOutput::to_json() const {
  Json out = Json::object();
  out["output_name"] = output_name;
  out["output_hash_name"] = output_hash_name;
  out["output_wear"] = output_wear;
  out["output_ref_price"] = output_ref_price;
  out["output_bidding_price"] = output_bidding_price;
  out["result_asset_id"] = result_asset_id;
  return out;
}

Json EcoFurnaceRow::to_json() const {
  Json out = Json::object();
  out["furnace_id"] = furnace_id;
  out["formula_id"] = formula_id;
  out["title"] = title;
  out["furnace_state"] = furnace_state;
  out["master_name"] = master_name;
  out["all_mat_price"] = all_mat_price;
  out["furnace_open_rate"] = furnace_open_rate;
  out["is_free_open_fee"] = is_free_open_fee;
  out["furnace_count"] = furnace_count;
  out["already_padded_count"] = already_padded_count;
  out["is_make_money"] = is_make_money;
  out["is_furnace_user"] = is_furnace_user;
  out["replace_time"] = replace_time;
  Json output_members = output.to_json();
  // The output values are written flat beside the row's own members, not as a nested object.
  // Moving is fine because `output_members` is a local copy.
  for (auto& member : output_members.items()) out[member.key()] = std::move(member.value());
  out["materials"] = materials;
  out["raw"] = raw;
  return out;
}

EcoFurnaceOutput extract_output(const Json& data) {
  EcoFurnaceOutput out;
  // Sources are merged value by value, not as a whole: if the first has only the name "A" and the
  // second has the name "B" and a bidding price of 3, the result is "A" with 3.
  auto take = [&out](const Json& source) {
    EcoFurnaceOutput found = read_output(source);
    fill_text(out.output_name, found.output_name);
    fill_text(out.output_hash_name, found.output_hash_name);
    fill_text(out.output_wear, found.output_wear);
    fill_price(out.output_ref_price, found.output_ref_price);
    fill_price(out.output_bidding_price, found.output_bidding_price);
    fill_text(out.result_asset_id, found.result_asset_id);
  };
  for (std::string_view key : RESULT_INFO_KEYS) {
    const Json* info = common::member(data, key);
    if (info == nullptr) continue;
    if (info->is_object()) {
      take(*info);
    } else if (info->is_array()) {
      // Items are taken in list order, so an earlier item's values win and later ones only fill
      // gaps.
      for (const Json& item : *info) {
        if (item.is_object()) take(item);
      }
    }
  }
  // Whatever no result info gave is read from the entry itself, empty or not.
  EcoFurnaceOutput own = read_output(data);
  if (out.output_name.empty()) out.output_name = std::move(own.output_name);
  if (out.output_hash_name.empty()) out.output_hash_name = std::move(own.output_hash_name);
  if (out.output_wear.empty()) out.output_wear = std::move(own.output_wear);
  if (out.output_ref_price == 0.0) out.output_ref_price = own.output_ref_price;
  if (out.output_bidding_price == 0.0) out.output_bidding_price = own.output_bidding_price;
  if (out.result_asset_id.empty()) out.result_asset_id = std::move(own.result_asset_id);
  return out;
}

EcoFurnaceRow normalize_furnace_row(const Json& raw, bool from_openapi) {
  EcoFurnaceRow row = build_row(raw, from_openapi);
  row.raw = raw;
  return row;
}

EcoFurnaceRow normalize_furnace_row(Json&& raw, bool from_openapi) {
  EcoFurnaceRow row = build_row(raw, from_openapi);
  // Must follow build_row, which still reads from `raw`; what the row holds by then are its own
  // copies, so moving the entry away does not affect them.
  row.raw = std::move(raw);
  return row;
}

}  // namespace eco_furnace
