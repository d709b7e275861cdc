/*
 * Collects the furnaces that slot markers name as consumed into two sets, one by record id and one
 * by ECO furnace id, then answers for single records from them. All slots must be added before the
 * first query, or a consumed output is reported as free.
 */
#include "ledger_backend/sync_service/rules/consumed.h"

#include "ledger_backend/common/unicode.h"

namespace sync_service {

// A blank ECO id matches no marker, so records without one are never taken as named.
bool marker_names_output(const SlotMarker& marker, std::int64_t record_id, std::string_view eco_furnace_id) {
  if (marker.kind == SlotMarkerKind::Furnace) return marker.furnace_id() == record_id;
  const std::string eco = common::strip(eco_furnace_id);
  return !eco.empty() && marker.eco_id() == eco;
}

void ConsumedOutputs::add_slot(std::string_view purchase_order_id) {
  const std::optional<SlotMarker> marker = read_slot_marker(purchase_order_id);
  if (!marker) return;
  if (marker->kind == SlotMarkerKind::Furnace) {
    if (const auto id = marker->furnace_id()) furnace_ids_.insert(*id);
  } else {
    eco_ids_.insert(marker->eco_id());
  }
}

// The record's own link wins over both sets, and a record-id marker over an ECO one.
ConsumedBy ConsumedOutputs::by(bool linked, std::int64_t record_id, std::string_view eco_furnace_id) const {
  if (linked) return ConsumedBy::Link;
  if (furnace_ids_.contains(record_id)) return ConsumedBy::FurnaceMarker;
  if (const std::string eco = common::strip(eco_furnace_id); !eco.empty() && eco_ids_.contains(eco)) {
    return ConsumedBy::RawEcoMarker;
  }
  return ConsumedBy::None;
}

}  // namespace sync_service
