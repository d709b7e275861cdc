// The registry of outputs already consumed as materials, and the check that keeps reuse links free
// of cycles.
#include <cmath>
#include <limits>

#include "ledger_backend/common/ascii.h"
#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/record_rows.h"
#include "ledger_backend/sync_service/reuse/reuse.h"
#include "ledger_backend/sync_service/reuse/rows.h"
#include "ledger_backend/sync_service/rules/rules.h"

namespace sync_service {

using common::Json;
using common::member_or_null;

namespace {

// A whole number: an integer, a float truncated toward zero, or a text holding a whole decimal
// number between blanks.
std::optional<std::int64_t> whole_number(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return common::json_int64(value);
    case Json::value_t::number_float: {
      return common::truncate_to_int64(value.get<double>());
    }
    case Json::value_t::string: return common::parse_int_text(value.get_ref<const std::string&>(), false);
    default: return std::nullopt;
  }
}

std::optional<std::int64_t> claim_furnace_id(const Json& value) {
  if (common::is_null_or_empty_text(value)) return std::nullopt;
  return whole_number(value);
}

std::string claim_name(const Json& value) { return _norm_name(value); }

std::optional<double> claim_wear(const Json& value) {
  std::optional<double> wear;
  if (value.is_number()) wear = value.get<double>();
  if (value.is_string()) wear = common::parse_float_text(value.get_ref<const std::string&>());
  if (!wear || !(*wear > 0)) return std::nullopt;
  return wear;
}

std::string after_first_hash(const std::string& text) {
  const std::size_t hash = text.find('#');
  return hash == std::string::npos ? std::string() : text.substr(hash + 1);
}

}  // namespace

ReinvestClaimRegistry _new_claim_registry() { return {}; }

void _register_claim(ReinvestClaimRegistry& registry, const ClaimIdentity& identity) {
  if (const auto id = claim_furnace_id(identity.furnace_id)) registry.furnace_ids.insert(*id);
  if (std::string eco = reuse_detail::trimmed_text(identity.eco_id); !eco.empty()) {
    registry.eco_ids.insert(std::move(eco));
  }
  if (std::string asset = reuse_detail::trimmed_text(identity.asset_id); !asset.empty()) {
    registry.asset_ids.insert(std::move(asset));
  }
  std::string name = claim_name(identity.name);
  if (name.empty()) return;
  const auto wear = claim_wear(identity.wear);
  if (!wear) return;
  registry.wears_by_name[name].insert(*wear);
  registry.items.emplace_back(std::move(name), *wear);
}

bool _is_producer_claimed(const ReinvestClaimRegistry& registry, const ClaimIdentity& identity) {
  if (const auto id = claim_furnace_id(identity.furnace_id); id && registry.furnace_ids.contains(*id)) return true;
  if (const std::string eco = reuse_detail::trimmed_text(identity.eco_id);
      !eco.empty() && registry.eco_ids.contains(eco)) {
    return true;
  }
  if (const std::string asset = reuse_detail::trimmed_text(identity.asset_id);
      !asset.empty() && registry.asset_ids.contains(asset)) {
    return true;
  }
  const std::string name = claim_name(identity.name);
  if (name.empty()) return false;
  const auto wear = claim_wear(identity.wear);
  if (!wear) return false;
  const auto found = registry.wears_by_name.find(name);
  if (found == registry.wears_by_name.end()) return false;
  const double tol = REINVEST_WEAR_TOLERANCE;
  // The sorted wears narrow the scan; the exact comparison decides.
  for (auto it = found->second.lower_bound(*wear - 2 * tol); it != found->second.end() && *it <= *wear + 2 * tol;
       ++it) {
    if (std::fabs(*it - *wear) <= tol) return true;
  }
  return false;
}

ReinvestClaimRegistry _build_reinvest_claim_registry(db::LedgerConnection& conn) {
  ReinvestClaimRegistry registry = _new_claim_registry();
  // The identity takes each value as the ledger stores it; the registry normalizes it.
  db::RecordCursor records(conn,
                           "SELECT id, eco_furnace_id, result_asset_id, output_name_d, output_wear FROM furnace_records "
                           "WHERE reinvested_to_furnace_id IS NOT NULL");
  while (records.next()) {
    const db::RecordRow row = records.row();
    _register_claim(registry, {.furnace_id = row.at(0).to_json(),
                               .eco_id = row.at(1).to_json(),
                               .asset_id = row.at(2).to_json(),
                               .name = row.at(3).to_json(),
                               .wear = row.at(4).to_json()});
  }
  // Slots holding a marker, both kinds in one pass over the slots: each row joins the producer
  // its marker names (a ledger record or a raw ECO furnace) and the ECO material behind the slot.
  enum Column { Marker, SlotName, SlotWear, SlotAsset, ProducerId, EcoId, AssetId, OutputName, OutputWear,
                RawEcoId, RawAssetId, RawOutputName, RawOutputWear };
  db::RecordCursor slots(conn,
                         "SELECT m.purchase_order_id, m.item_name, m.paint_wear, eco.asset_id, "
                         "f.id, f.eco_furnace_id, f.result_asset_id, f.output_name_d, f.output_wear, "
                         "r.furnace_id, r.result_asset_id, r.output_name, r.output_wear "
                         "FROM furnace_materials m "
                         "LEFT JOIN raw_eco_materials eco ON m.eco_material_order_num != '' "
                         "AND eco.order_num = m.eco_material_order_num "
                         "LEFT JOIN furnace_records f ON m.purchase_order_id LIKE 'FURNACE#%' "
                         "AND f.id = CAST(substr(m.purchase_order_id, 9) AS INTEGER) "
                         "LEFT JOIN raw_eco_furnaces r ON m.purchase_order_id LIKE 'RAWECO#%' "
                         "AND r.furnace_id = substr(m.purchase_order_id, 8) "
                         "WHERE m.purchase_order_id LIKE 'FURNACE#%' OR m.purchase_order_id LIKE 'RAWECO#%'");
  while (slots.next()) {
    const db::RecordRow row = slots.row();
    const auto value = [&](Column column) { return row.at(column).to_json(); };
    const std::string marker_text = db::text_form(row.at(Marker));
    const std::string id = after_first_hash(marker_text);
    if (common::ascii_lower(marker_text.substr(0, 8)) == "furnace#") {
      _register_claim(registry, {.furnace_id = id});
      if (!row.at(ProducerId).is_null()) {
        _register_claim(registry, {.eco_id = value(EcoId),
                                   .asset_id = value(AssetId),
                                   .name = value(OutputName),
                                   .wear = value(OutputWear)});
      }
    } else {
      _register_claim(registry, {.eco_id = id});
      if (!row.at(RawEcoId).is_null()) {
        _register_claim(registry,
                        {.asset_id = value(RawAssetId), .name = value(RawOutputName), .wear = value(RawOutputWear)});
      }
    }
    _register_claim(registry, {.asset_id = value(SlotAsset), .name = value(SlotName), .wear = value(SlotWear)});
  }
  return registry;
}

bool _reinvest_chain_hits(const FurnaceMap& furnace_map, const Json& start_id, const Json& target_id) {
  const auto required = [](const Json& value) {
    const auto id = whole_number(value);
    if (!id) throw common::ValueError("回炉链路中的记录ID无效");
    return *id;
  };
  const std::int64_t target = required(target_id);
  return reuse_detail::chain_hits(required(start_id), target, [&](std::int64_t id) -> std::optional<std::int64_t> {
    const auto found = furnace_map.find(id);
    if (found == furnace_map.end() || found->second.empty() || found->second.is_null()) return std::nullopt;
    const Json& link = member_or_null(found->second, "reinvested_to_furnace_id");
    if (common::is_null_or_empty_text(link)) return std::nullopt;
    return required(link);
  });
}

Json ReuseCounts::to_json() const {
  Json out = Json::object();
  out["reinvested_count"] = reinvested_count;
  out["materials_reinvested"] = materials_reinvested;
  out["costs_filled"] = costs_filled;
  return out;
}

Json RawReuseCounts::to_json() const {
  Json out = Json::object();
  out["reinvested_count"] = reinvested_count;
  out["costs_filled"] = costs_filled;
  return out;
}

}  // namespace sync_service
