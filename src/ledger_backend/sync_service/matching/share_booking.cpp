/*
 * Decides which columns of a furnace record a slot plan changes, and queues them as one UPDATE.
 * `_book_furnace_share` only collects column and value pairs; `queue_record_booking` turns them
 * into SQL and hands it to the `SlotWriter`, which runs it at a later flush. An empty booking
 * means the record stays as it is.
 */
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/sync_service/matching/furnace_plan.h"
#include "ledger_backend/sync_service/rules/cost.h"
#include "ledger_backend/sync_service/rules/notes.h"

namespace sync_service::matching_detail {

namespace {

constexpr std::int64_t kFurnaceSlots = 10;

double round2(double x) { return common::round_to(x, 2); }

bool is_locked(const FurnaceRow& furnace, std::string_view field) {
  return std::find(furnace.locked.begin(), furnace.locked.end(), field) != furnace.locked.end();
}

// The note the record would get with `tag` as its share tag, when that differs from the stored
// note (compared stripped).
std::optional<std::string> changed_note(const FurnaceRow& furnace, std::string_view tag) {
  std::string note = _replace_share_note_tag(furnace.note, tag);
  if (note == common::strip(note_text(furnace.note))) return std::nullopt;
  return note;
}

}  // namespace

// Holds for the matched cost and for the fallback alike, since both are booked under the same
// column name.
bool RecordBooking::writes_cost() const {
  return std::any_of(fields.begin(), fields.end(), [](const auto& field) { return field.first == "cost_b"; });
}

RecordBooking _book_furnace_share(const FurnaceRow& furnace, const FurnaceContext& context, const MaterialBatch* batch,
                                  const FurnaceSlotPlan& plan, bool self_run, double matched_cost) {
  RecordBooking booking;
  // Workbook records keep their own accounting.
  if (furnace.source == "excel") return booking;
  auto& updates = booking.fields;
  const double value_c = context.value_c;

  // A positive matched cost wins; the fallback below is tried only without one, and a locked
  // `cost_b` stops both.
  if (matched_cost > 0.0 && !is_locked(furnace, "cost_b")) {
    updates.emplace_back("cost_b", matched_cost);
  } else if (self_run && !is_locked(furnace, "cost_b") && cost_missing(furnace.cost_b) && value_c > 0.0) {
    // A furnace filled by the user alone costs its own value when its slots give no cost.
    updates.emplace_back("cost_b", round2(value_c));
  }

  // Ten batch items and no own slots make up the whole furnace, so the sum of the batch is its
  // value.
  if (batch != nullptr && plan.source_tag == "eco_material" && context.my_slots == 0 &&
      batch->item_count == kFurnaceSlots && batch->sum_amount > 0.0 && !is_locked(furnace, "value_c")) {
    updates.emplace_back("value_c", round2(batch->sum_amount));
  }

  if (self_run && plan.source_tag.empty()) {
    // The lock on `self_ratio` guards mode and note here too: the three are written together or
    // not at all.
    if (!is_locked(furnace, "self_ratio")) {
      updates.emplace_back("mode", "self");
      updates.emplace_back("self_ratio", 1.0);
      if (!is_locked(furnace, "note")) {
        if (auto note = changed_note(furnace, SELF_RUN_NOTE_TAG)) updates.emplace_back("note", std::move(*note));
      }
    }
  } else if ((plan.source_tag == "eco_material" || plan.source_tag == "contract_items") && context.my_slots > 0 &&
             plan.share) {
    const CoinvestShare& share = *plan.share;
    // With an ECO batch the split is the platform's own record and is booked whatever is locked.
    const bool write_mode = plan.source_tag == "eco_material" || !is_locked(furnace, "self_ratio");
    const std::string mode = self_run ? "self" : "co_invest";
    // Capped at 1 and kept to four decimals, so 1.02 is booked as 1 and 0.33336 as 0.3334.
    const double ratio = common::round_to(std::min(1.0, share.self_ratio), 4);
    if (write_mode) {
      updates.emplace_back("mode", mode);
      updates.emplace_back("self_ratio", ratio);
    }
    const double effective = share.total_marked_c > 0.0 ? share.total_marked_c : round2(value_c);
    // Both sides are compared at two decimals, so 100.001 against 100.00 writes nothing.
    if (round2(share.total_marked_c) != round2(value_c) && !is_locked(furnace, "value_c")) {
      updates.emplace_back("value_c", round2(share.total_marked_c));
    }
    if (write_mode && !is_locked(furnace, "note")) {
      // Without a positive `rem_ref` the own amount follows from the ratio: 0.3 of 200.00 gives
      // 60.00.
      const double own = share.rem_ref > 0.0 ? share.rem_ref : round2(ratio * effective);
      if (auto note = changed_note(furnace, _share_note_tag(mode, ratio, own, effective))) {
        updates.emplace_back("note", std::move(*note));
      }
    }
  }

  return booking;
}

void queue_record_booking(SlotWriter& writer, std::int64_t record_id, const RecordBooking& booking,
                          const std::string& now) {
  // Returning here also leaves `updated_at` untouched on a record with no changes.
  if (booking.fields.empty()) return;
  std::string sql = "UPDATE furnace_records SET ";
  db::Params params;
  // Columns and parameters must be added in the same order, with `now` and the id last. Fields
  // `cost_b` and `note` give "SET cost_b = ?, note = ?, updated_at = ? WHERE id = ?". Column names
  // go into the SQL unbound, so they have to be fixed names, never data.
  for (const auto& [column, value] : booking.fields) {
    sql += std::string(column) + " = ?, ";
    params.push_back(value);
  }
  sql += "updated_at = ? WHERE id = ?";
  params.push_back(now);
  params.push_back(record_id);
  // The writer groups updates by their SQL text, so bookings with the same columns in the same
  // order share a prepared statement.
  writer.update_record(std::move(sql), std::move(params));
}

}  // namespace sync_service::matching_detail
