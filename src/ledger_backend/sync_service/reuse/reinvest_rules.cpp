// Which outputs and slots take part in reuse, how well an output fits a slot, and the trusted
// furnace time both matchers share.
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/sync_service/reuse/reuse.h"
#include "ledger_backend/sync_service/reuse/rows.h"

namespace sync_service {

using common::Json;
using common::member_or_null;
using reuse_detail::text_of;
using reuse_detail::trimmed_text;

namespace {

// The slot rule over a slot's four columns, held as JSON values or as stored.
template <typename Value>
bool accepts_reinvest(const Value& source_furnace_id, const Value& match_status, const Value& match_source,
                      const Value& purchase_order_id) {
  reuse_detail::SlotRow typed;
  typed.source_furnace_id = trimmed_text(source_furnace_id);
  typed.match_status = text_of(match_status);
  typed.match_source = text_of(match_source);
  typed.purchase_order_id = text_of(purchase_order_id);
  return reuse_detail::slot_accepts(typed);
}

}  // namespace

std::optional<LocalDateTime> _furnace_sell_time(std::string_view occurred_at, std::string_view created_at) {
  const std::string occurred = common::strip(occurred_at);
  if (occurred.empty() || occurred == common::strip(created_at)) return std::nullopt;
  return _parse_ts(std::string_view(occurred));
}

std::optional<LocalDateTime> _furnace_sell_time(const Json& row) {
  return _furnace_sell_time(common::text_form(member_or_null(row, "occurred_at")),
                            common::text_form(member_or_null(row, "created_at")));
}

std::optional<LocalDateTime> _furnace_sell_time(const db::FurnaceRecordRow& row) {
  return _furnace_sell_time(db::text_form(row.occurred_at), db::text_form(row.created_at));
}

bool _output_has_physical_identity(const Json& row) {
  return reuse_detail::output_has_identity(trimmed_text(member_or_null(row, "result_asset_id")),
                                           member_or_null(row, "output_wear"));
}

bool _slot_accepts_reinvest(const Json& slot) {
  return accepts_reinvest(member_or_null(slot, "source_furnace_id"), member_or_null(slot, "match_status"),
                          member_or_null(slot, "match_source"), member_or_null(slot, "purchase_order_id"));
}

bool _slot_accepts_reinvest(const db::FurnaceMaterialRow& slot) {
  return accepts_reinvest<db::StoredValue>(slot.source_furnace_id, slot.match_status, slot.match_source,
                                           slot.purchase_order_id);
}

bool _generic_material_name(std::string_view value) {
  const std::string name = common::strip(value);
  return name.empty() || name.starts_with(_GENERIC_MATERIAL_NAME_PREFIX);
}

bool _generic_material_name(const Json& value) { return _generic_material_name(text_of(value)); }

ReinvestScore _reinvest_candidates_for_slot(const Json& source, const Json& slot) {
  return reuse_detail::reinvest_score(
      trimmed_text(member_or_null(source, "result_asset_id")), member_or_null(source, "output_wear"),
      trimmed_text(member_or_null(source, "output_name_d")), text_of(member_or_null(source, "output_hash_name")),
      trimmed_text(member_or_null(slot, "slot_asset_id")), member_or_null(slot, "paint_wear"),
      trimmed_text(member_or_null(slot, "item_name")), text_of(member_or_null(slot, "hash_name")));
}

}  // namespace sync_service
