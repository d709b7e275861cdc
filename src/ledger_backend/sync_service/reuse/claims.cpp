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
  // Booleans, null, arrays and objects reach the default and give no number.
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

// An unreadable id gives no value instead of an error, so the rest of the key can still identify
// the output.
std::optional<std::int64_t> claim_furnace_id(const Json& value) {
  if (common::is_null_or_empty_text(value)) return std::nullopt;
  return whole_number(value);
}

// The stored forms below give what the Json forms above give the value's to_json(): a blob is
// binary there, which is no number and reads as its text form.
std::optional<std::int64_t> claim_furnace_id(const db::StoredValue& value) {
  // Null and blob values take the default. A change to either overload needs the same change in
  // the other, or a claim registered from a row would no longer match one looked up from Json.
  switch (value.type) {
    case db::StoredValue::Type::Integer: return value.integer;
    case db::StoredValue::Type::Real: return common::truncate_to_int64(value.real);
    case db::StoredValue::Type::Text:
      if (value.bytes.empty()) return std::nullopt;
      return common::parse_int_text(value.bytes, false);
    default: return std::nullopt;
  }
}

std::string claim_name(const Json& value) { return _norm_name(value); }

std::string claim_name(const db::StoredValue& value) { return sync_service::norm_name(value); }

// Written as !(x > 0) so that NaN is rejected along with zero and negatives; a NaN would break the
// ordering of the sorted wears in the registry.
std::optional<double> above_zero(std::optional<double> wear) {
  if (!wear || !(*wear > 0)) return std::nullopt;
  return wear;
}

std::optional<double> claim_wear(const Json& value) {
  std::optional<double> wear;
  if (value.is_number()) wear = value.get<double>();
  if (value.is_string()) wear = common::parse_float_text(value.get_ref<const std::string&>());
  return above_zero(wear);
}

std::optional<double> claim_wear(const db::StoredValue& value) {
  switch (value.type) {
    case db::StoredValue::Type::Integer: return above_zero(static_cast<double>(value.integer));
    case db::StoredValue::Type::Real: return above_zero(value.real);
    case db::StoredValue::Type::Text: return above_zero(common::parse_float_text(value.bytes));
    default: return std::nullopt;
  }
}

// Registered and looked-up keys both pass through here, so the two sides are normalized alike. A
// part that is absent or unreadable stays empty and takes no part in matching.
template <typename Identity>
ClaimKey key_of(const Identity& identity) {
  return {.furnace_id = claim_furnace_id(identity.furnace_id),
          .eco_id = trimmed_text(identity.eco_id),
          .asset_id = trimmed_text(identity.asset_id),
          .name = claim_name(identity.name),
          .wear = claim_wear(identity.wear)};
}

// Later hashes stay in the result: "a#b#c" gives "b#c". A text without a hash gives "", which adds
// no claim.
std::string after_first_hash(std::string_view text) {
  const std::size_t hash = text.find('#');
  return hash == std::string_view::npos ? std::string() : std::string(text.substr(hash + 1));
}

// Lets an id cut from a marker go through the same StoredValue rules as a column: as a furnace id,
// the text "12" becomes the number 12.
db::StoredValue stored_text(std::string_view text) {
  db::StoredValue value;
  value.type = db::StoredValue::Type::Text;
  value.bytes = text;
  return value;
}

}  // namespace

ClaimKey ClaimKey::of(const ClaimIdentity& identity) { return key_of(identity); }
ClaimKey ClaimKey::of(const StoredClaimIdentity& identity) { return key_of(identity); }

// Each id is registered on its own, so a partial key still claims what it has. Name and wear count
// only as a pair, since many outputs share a name.
void ReinvestClaimRegistry::add(ClaimKey key) {
  if (key.furnace_id) furnace_ids.insert(*key.furnace_id);
  if (!key.eco_id.empty()) eco_ids.insert(std::move(key.eco_id));
  if (!key.asset_id.empty()) asset_ids.insert(std::move(key.asset_id));
  if (key.name.empty() || !key.wear) return;
  // The name is copied here before the next line moves it out of the key.
  wears_by_name[key.name].insert(*key.wear);
  items.emplace_back(std::move(key.name), *key.wear);
}

// One matching part is enough, and a differing one is no veto: a key with an unknown asset id is
// still held when its name and wear match a claim.
bool ReinvestClaimRegistry::holds(const ClaimKey& key) const {
  if (key.furnace_id && furnace_ids.contains(*key.furnace_id)) return true;
  if (!key.eco_id.empty() && eco_ids.contains(key.eco_id)) return true;
  if (!key.asset_id.empty() && asset_ids.contains(key.asset_id)) return true;
  if (key.name.empty() || !key.wear) return false;
  const auto found = wears_by_name.find(key.name);
  if (found == wears_by_name.end()) return false;
  // The window is twice the tolerance on each side, so rounding at its edges cannot drop a wear
  // that the exact test accepts. If the tolerance were 0.001, a wear of 0.2 would scan 0.198 to
  // 0.202, pass over 0.1985 and accept 0.1995.
  const double wear = *key.wear;
  const double tol = REINVEST_WEAR_TOLERANCE;
  // The sorted wears narrow the scan; the exact comparison decides.
  for (auto it = found->second.lower_bound(wear - 2 * tol); it != found->second.end() && *it <= wear + 2 * tol;
       ++it) {
    if (std::fabs(*it - wear) <= tol) return true;
  }
  return false;
}

ReinvestClaimRegistry _new_claim_registry() { return {}; }

void _register_claim(ReinvestClaimRegistry& registry, const ClaimIdentity& identity) {
  registry.add(ClaimKey::of(identity));
}

bool _is_producer_claimed(const ReinvestClaimRegistry& registry, const ClaimIdentity& identity) {
  return registry.holds(ClaimKey::of(identity));
}

// Claims come from two places, as either can exist without the other: records that carry a link,
// and slots that carry a marker.
ReinvestClaimRegistry _build_reinvest_claim_registry(db::LedgerConnection& conn) {
  ReinvestClaimRegistry registry = _new_claim_registry();
  // Each value is taken as the ledger stores it; the key normalizes it.
  db::RecordCursor records(conn,
                           "SELECT id, eco_furnace_id, result_asset_id, output_name_d, output_wear FROM furnace_records "
                           "WHERE reinvested_to_furnace_id IS NOT NULL");
  while (records.next()) {
    const db::RecordRow row = records.row();
    registry.add(ClaimKey::of(StoredClaimIdentity{
        .furnace_id = row.at(0), .eco_id = row.at(1), .asset_id = row.at(2), .name = row.at(3), .wear = row.at(4)}));
  }
  // Slots holding a marker, both kinds in one pass over the slots: each row joins the producer
  // its marker names (a ledger record or a raw ECO furnace) and the ECO material behind the slot.
  enum Column { Marker, SlotName, SlotWear, SlotAsset, ProducerId, EcoId, AssetId, OutputName, OutputWear,
                // The enumerators follow the order of the SELECT list below, so a column added
                // there needs its enumerator at the same position. These four are null when no raw
                // ECO furnace joined.
                RawEcoId, RawAssetId, RawOutputName, RawOutputWear };
  constexpr SlotMarkerKind FURNACE = SlotMarkerKind::Furnace, RAWECO = SlotMarkerKind::RawEco;
  const std::string marker_column = "m.purchase_order_id";
  // Left joins keep a slot whose producer row is gone, so its marker still counts. The test for a
  // non-empty order number stops slots without one from joining ECO materials that have a blank
  // number. Ledger ids are compared as integers, raw ECO ids as the marker gives them.
  db::RecordCursor slots(conn,
                         "SELECT m.purchase_order_id, m.item_name, m.paint_wear, eco.asset_id, "
                         "f.id, f.eco_furnace_id, f.result_asset_id, f.output_name_d, f.output_wear, "
                         "r.furnace_id, r.result_asset_id, r.output_name, r.output_wear "
                         "FROM furnace_materials m "
                         "LEFT JOIN raw_eco_materials eco ON m.eco_material_order_num != '' "
                         "AND eco.order_num = m.eco_material_order_num "
                         "LEFT JOIN furnace_records f ON " + slot_marker_sql(FURNACE, marker_column) +
                             " AND f.id = CAST(" + slot_marker_id_sql(FURNACE, marker_column) + " AS INTEGER) "
                         "LEFT JOIN raw_eco_furnaces r ON " + slot_marker_sql(RAWECO, marker_column) +
                             " AND r.furnace_id = " + slot_marker_id_sql(RAWECO, marker_column) +
                             " WHERE " + any_slot_marker_sql(marker_column));
  while (slots.next()) {
    const db::RecordRow row = slots.row();
    const std::string marker_text = db::text_form(row.at(Marker));
    const std::string id = after_first_hash(marker_text);
    // The condition selected markers of either kind by the same reading.
    if (const std::optional<SlotMarker> marker = read_slot_marker(marker_text); marker && marker->kind == FURNACE) {
      // Claimed from the marker alone, before asking whether the record still exists.
      registry.add(ClaimKey::of(StoredClaimIdentity{.furnace_id = stored_text(id)}));
      if (!row.at(ProducerId).is_null()) {
        // The ledger record was found, so its other identities are claimed too; a candidate that
        // has only the same ECO id or asset id is then recognized.
        registry.add(ClaimKey::of(StoredClaimIdentity{
            .eco_id = row.at(EcoId), .asset_id = row.at(AssetId), .name = row.at(OutputName), .wear = row.at(OutputWear)}));
      }
    } else {
      // The id of a raw ECO marker goes among the ECO ids, where it also meets a ledger record
      // whose eco_furnace_id is the same.
      registry.add(ClaimKey::of(StoredClaimIdentity{.eco_id = stored_text(id)}));
      if (!row.at(RawEcoId).is_null()) {
        registry.add(ClaimKey::of(StoredClaimIdentity{
            .asset_id = row.at(RawAssetId), .name = row.at(RawOutputName), .wear = row.at(RawOutputWear)}));
      }
    }
    // What the slot says of its own material is claimed for both kinds, which still identifies the
    // output when the producer row is missing or lacks an asset id.
    registry.add(ClaimKey::of(
        StoredClaimIdentity{.asset_id = row.at(SlotAsset), .name = row.at(SlotName), .wear = row.at(SlotWear)}));
  }
  return registry;
}

// Reads slot markers only, without joins. Unlike the registry above, it does not see a producer
// that has a link but no marked slot.
ConsumedOutputs _read_consumed_outputs(db::LedgerConnection& conn) {
  ConsumedOutputs consumed;
  conn.for_each_row("SELECT purchase_order_id FROM furnace_materials WHERE " + any_slot_marker_sql(), {},
                    [&](const db::Row& row) {
                      consumed.add_slot(common::text_form(row[0]));
                      return true;
                    });
  return consumed;
}

// Follows reinvested_to_furnace_id from record to record. With links 5 to 8 and 8 to 11, the step
// function gives 8 for 5, 11 for 8 and nothing for 11. A record absent from the map or a blank
// link ends the chain, while a link that is present but not a whole number throws, so a broken
// chain is not taken for a finished one.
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

// The ledger phases report the same number for reinvested_count and materials_reinvested, since
// one bind joins one producer to one slot. costs_filled can be lower: it counts only binds that
// gave the consumer a cost above 0.
Json ReuseCounts::to_json() const {
  Json out = Json::object();
  out["reinvested_count"] = reinvested_count;
  out["materials_reinvested"] = materials_reinvested;
  out["costs_filled"] = costs_filled;
  return out;
}

// Has no separate material count; _auto_match_reinvested_outputs adds reinvested_count into both
// totals.
Json RawReuseCounts::to_json() const {
  Json out = Json::object();
  out["reinvested_count"] = reinvested_count;
  out["costs_filled"] = costs_filled;
  return out;
}

}  // namespace sync_service
