#pragma once
// Outputs consumed as a material of a later furnace. A furnace output is one physical item: once a
// later furnace took it, it is never offered for sale nor sold. Pure; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "ledger_backend/sync_service/rules/slots.h"

namespace sync_service {

// How a record's output was consumed, the first that holds: its own link
// (reinvested_to_furnace_id neither null nor empty text), a "FURNACE#" slot marker naming the
// record, or a "RAWECO#" slot marker naming the record's ECO furnace (both trimmed).
enum class ConsumedBy { None, Link, FurnaceMarker, RawEcoMarker };

// Whether `marker` names the output of record `record_id`, whose ECO furnace id is
// `eco_furnace_id` (its text; "" for none).
bool marker_names_output(const SlotMarker& marker, std::int64_t record_id, std::string_view eco_furnace_id);

// What the slot markers of a ledger name as consumed, gathered once for many records.
class ConsumedOutputs {
 public:
  // Adds what one slot's purchase_order_id names, when it is a marker (read_slot_marker).
  void add_slot(std::string_view purchase_order_id);
  // How record `record_id`'s output was consumed; `linked` is whether its reinvested_to_furnace_id
  // is set, `eco_furnace_id` its ECO furnace id as text ("" for none).
  ConsumedBy by(bool linked, std::int64_t record_id, std::string_view eco_furnace_id) const;
  bool consumed(bool linked, std::int64_t record_id, std::string_view eco_furnace_id) const {
    return by(linked, record_id, eco_furnace_id) != ConsumedBy::None;
  }

 private:
  std::unordered_set<std::int64_t> furnace_ids_;
  std::unordered_set<std::string> eco_ids_;
};

}  // namespace sync_service
