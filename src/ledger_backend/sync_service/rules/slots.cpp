/*
 * Builds and reads the markers that stand in an order id field and point to a furnace or another
 * record. read_slot_marker finds the kind and cuts off the prefix, and the SlotMarker methods then
 * interpret the remaining id. The SQL helpers take their prefixes from the same prefix_of, which
 * keeps both sides on the same markers.
 */
#include "ledger_backend/sync_service/rules/slots.h"

#include "ledger_backend/common/ascii.h"
#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"

namespace sync_service {

std::string furnace_marker(long long furnace_id) {
  return std::string(FURNACE_MARKER_PREFIX) + std::to_string(furnace_id);
}

std::string raw_eco_marker(std::string_view raw_furnace_id) {
  return std::string(RAWECO_MARKER_PREFIX) + std::string(raw_furnace_id);
}

std::string reinvest_marker(long long consumer_id) {
  return std::string(REINVEST_MARKER_PREFIX) + std::to_string(consumer_id);
}

std::optional<std::string> marker_id(std::string_view marker) {
  const auto hash = marker.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  // The cut is at the first "#", so "X#12#3" gives "12#3". A marker that ends in "#" gives an
  // empty text, not nullopt.
  return std::string(marker.substr(hash + 1));
}

namespace {

std::string_view prefix_of(SlotMarkerKind kind) {
  return kind == SlotMarkerKind::Furnace ? FURNACE_MARKER_PREFIX : RAWECO_MARKER_PREFIX;
}

}  // namespace

std::optional<std::int64_t> SlotMarker::furnace_id() const {
  // Testing the kind first keeps a raw ECO id made of digits from being taken for a furnace id.
  if (kind != SlotMarkerKind::Furnace) return std::nullopt;
  return common::parse_int_text(id, false);
}

std::string SlotMarker::eco_id() const {
  if (kind != SlotMarkerKind::RawEco) return {};
  return common::strip(id);
}

std::optional<SlotMarker> read_slot_marker(std::string_view purchase_order_id) {
  for (const SlotMarkerKind kind : {SlotMarkerKind::Furnace, SlotMarkerKind::RawEco}) {
    const std::string_view prefix = prefix_of(kind);
    if (purchase_order_id.size() >= prefix.size() &&
        common::ascii_iequals(purchase_order_id.substr(0, prefix.size()), prefix)) {
      // The prefix ends with its only "#": the id is what follows the first one.
      return SlotMarker{kind, purchase_order_id.substr(prefix.size())};
    }
  }
  return std::nullopt;
}

std::string slot_marker_sql(SlotMarkerKind kind, std::string_view column) {
  // `column` goes into the SQL as it stands, so it must be a column name or expression and not
  // data.
  return std::string(column) + " LIKE '" + std::string(prefix_of(kind)) + "%'";
}

std::string any_slot_marker_sql(std::string_view column) {
  // The OR is not in parentheses; a caller that joins it with AND has to add them.
  return slot_marker_sql(SlotMarkerKind::Furnace, column) + " OR " + slot_marker_sql(SlotMarkerKind::RawEco, column);
}

std::string slot_marker_id_sql(SlotMarkerKind kind, std::string_view column) {
  // SQL's substr counts from 1, so the id behind a prefix of 5 characters starts at 6.
  return "substr(" + std::string(column) + ", " + std::to_string(prefix_of(kind).size() + 1) + ")";
}

bool is_reinvest_settlement(std::string_view matched_sell_order_id) {
  // The prefix is compared exactly here, while read_slot_marker ignores ASCII case.
  return matched_sell_order_id.starts_with(REINVEST_MARKER_PREFIX);
}

}  // namespace sync_service
