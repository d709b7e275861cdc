// Which outputs and slots take part in reuse, how well an output fits a slot, and the trusted
// furnace time both matchers share.
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/sync_service/reuse/reuse.h"
#include "ledger_backend/sync_service/reuse/rows.h"

namespace sync_service {

using common::Json;
using db::FurnaceMaterialRow;
using db::FurnaceRecordRow;

// The map forms read the map as the typed row it stands for and apply the typed rule, so that a
// value reads the same whichever way the row came.

std::optional<LocalDateTime> _furnace_sell_time(std::string_view occurred_at, std::string_view created_at) {
  // Both texts are stripped before they are compared, so a difference in outer blanks alone does
  // not make a copied creation time look like a real one.
  const std::string_view occurred = common::strip_view(occurred_at);
  if (occurred.empty() || occurred == common::strip_view(created_at)) return std::nullopt;
  return _parse_ts(occurred);
}

std::optional<LocalDateTime> _furnace_sell_time(const Json& row) {
  return _furnace_sell_time(db::furnace_record_of(row));
}

std::optional<LocalDateTime> _furnace_sell_time(const FurnaceRecordRow& row) {
  // The views point into temporary texts that last until the call returns; the result is a parsed
  // time and keeps no reference to them.
  return _furnace_sell_time(db::text_form(row.occurred_at), db::text_form(row.created_at));
}

bool _output_has_physical_identity(const Json& row) {
  return _output_has_physical_identity(db::furnace_record_of(row));
}

bool _output_has_physical_identity(const FurnaceRecordRow& row) {
  return reuse_detail::output_has_identity(trimmed_text(row.result_asset_id),
                                           wear_number(row.output_wear));
}

bool _slot_accepts_reinvest(const Json& slot) { return _slot_accepts_reinvest(db::furnace_slot_of(slot)); }

bool _slot_accepts_reinvest(const FurnaceMaterialRow& slot) {
  // Fills the four fields given to the shared slot rule and leaves the others at their defaults.
  // If slot_accepts comes to read another field, it must be filled here too.
  reuse_detail::SlotRow typed;
  typed.source_furnace_id = trimmed_text(slot.source_furnace_id);
  typed.match_status = blank_zero_text(slot.match_status);
  typed.match_source = blank_zero_text(slot.match_source);
  typed.purchase_order_id = blank_zero_text(slot.purchase_order_id);
  return reuse_detail::slot_accepts(typed);
}

bool _generic_material_name(std::string_view value) {
  const std::string name = common::strip(value);
  // Stripping comes first, so a name of blanks counts as empty and a placeholder with leading
  // blanks is still recognised.
  return name.empty() || name.starts_with(_GENERIC_MATERIAL_NAME_PREFIX);
}

bool _generic_material_name(const Json& value) { return _generic_material_name(blank_zero_text(value)); }

ReinvestScore _reinvest_candidates_for_slot(const Json& source, const Json& slot) {
  return _reinvest_candidates_for_slot(db::furnace_record_of(source), db::furnace_slot_of(slot));
}

ReinvestScore _reinvest_candidates_for_slot(const FurnaceRecordRow& source, const FurnaceMaterialRow& slot) {
  // Ids and names are trimmed while hashes go through blank_zero_text, the forms reinvest_score
  // expects; it does no trimming of ids itself.
  return reinvest_score(trimmed_text(source.result_asset_id),
                                      wear_number(source.output_wear),
                                      trimmed_text(source.output_name_d), blank_zero_text(source.output_hash_name),
                                      trimmed_text(slot.slot_asset_id), wear_number(slot.paint_wear),
                                      trimmed_text(slot.item_name), blank_zero_text(slot.hash_name));
}

// Tests run from strongest to weakest evidence and the first that applies decides, so a result
// carries one reason at most.
ReinvestScore reinvest_score(std::string_view output_asset, std::optional<double> output_wear,
                             std::string_view output_name, std::string_view output_hash, std::string_view slot_asset,
                             std::optional<double> slot_wear, std::string_view slot_name, std::string_view slot_hash) {
  // Two known asset ids settle the matter: "A1" against "A2" scores 0.0 even with equal wears. The
  // raw ECO rank differs here, as it lets the exact wear decide.
  if (!output_asset.empty() && !slot_asset.empty()) {
    if (output_asset == slot_asset) return {0.99, {"产物资产ID完全一致"}};
    return {};
  }
  // A missing wear reads as 0 and fails the test, so two unknown or zero wears never count as a
  // match.
  if (output_wear.value_or(0.0) > 0 && slot_wear.value_or(0.0) > 0 &&
      wear_numbers_equal(output_wear, slot_wear, REINVEST_WEAR_TOLERANCE)) {
    return {0.98, {"15位磨损完全一致"}};
  }
  // Without an id or wear match the name is the last evidence, so a placeholder or missing name
  // gives no score, whereas the raw ECO rank accepts one after an exact wear.
  if (_generic_material_name(slot_name) || output_name.empty()) return {};
  // Reached also when both wears are known but differ, so equal names can still score 0.85 then.
  if (skin_texts_match(slot_name, output_name, output_hash, slot_hash)) return {0.85, {"物品名一致"}};
  return {};
}

}  // namespace sync_service
