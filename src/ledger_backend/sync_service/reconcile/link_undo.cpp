/*
 * Takes output-reuse links apart in two stages: the slots are deleted or blanked, then each
 * consumer's cost and note are worked out from what is left. LinkSlot is a snapshot taken by
 * read_link_slots, and it has to be read before the release, which wipes the price, source and
 * cost flag in the table. restore_consumer needs both views: the snapshot tells what was taken
 * away, while its counts query the table as it stands after the release.
 */
#include "ledger_backend/sync_service/reconcile/link_undo.h"

#include <algorithm>
#include <map>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/sync_service/store/helpers.h"
#include "ledger_backend/sync_service/matching/matching.h"
#include "ledger_backend/sync_service/rules/currency.h"
#include "ledger_backend/sync_service/rules/notes.h"
#include "ledger_backend/sync_service/rules/status.h"
#include "ledger_backend/sync_service/rules/wear.h"

namespace sync_service::reconcile_detail {

using common::Json;

std::string trimmed(const Json& value) {
  if (value.is_null()) return {};
  return common::strip(common::text_form(value));
}

// Floats are cut toward zero (7.9 gives 7) and text is stripped before parsing, so " 42 " gives
// 42. Booleans, null and text that doesn't parse give 0.
std::int64_t int_or_zero(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // A float beyond the 64-bit range (or NaN) is no id: 0, as for any other non-number.
  if (value.is_number()) return common::truncate_to_int64(value.get<double>()).value_or(0);
  if (value.is_string()) return common::parse_int_text(common::strip(value.get<std::string>())).value_or(0);
  return 0;
}

std::string trimmed(const db::StoredValue& value) { return common::strip(db::text_form(value)); }

std::int64_t int_or_zero(const db::StoredValue& value) {
  // Integers are returned directly; other non-null values go through Json so that both overloads
  // convert alike.
  if (value.type == db::StoredValue::Type::Integer) return value.integer;
  if (value.is_null()) return 0;
  return int_or_zero(value.to_json());
}

std::string producer_tag(std::int64_t target_id) { return "[产物回炉→#" + std::to_string(target_id) + "]"; }
std::string consumer_tag(std::int64_t source_id) { return "[回炉材料←#" + std::to_string(source_id) + "]"; }

bool has_lock(const std::vector<std::string>& locks, std::string_view name) {
  return std::find(locks.begin(), locks.end(), name) != locks.end();
}

std::vector<std::string> without_lock(std::vector<std::string> locks, std::string_view name) {
  // Removes every occurrence, so a list holding the name twice is also left without it.
  std::erase(locks, std::string(name));
  return locks;
}

std::vector<LinkSlot> read_link_slots(db::LedgerConnection& conn, std::string_view where, const db::Params& params) {
  std::vector<LinkSlot> slots;
  // `where` becomes part of the SQL text, so its values belong in `params`, matched to its
  // placeholders.
  const std::string sql =
      "SELECT id, furnace_record_id, reinvest_synthetic, reinvest_cost_added, match_source, purchase_price_cny "
      "FROM furnace_materials WHERE " +
      std::string(where) + " ORDER BY id";
  conn.for_each_row(sql, params, [&](const db::Row& row) {
    LinkSlot slot;
    slot.id = int_or_zero(row[0]);
    slot.consumer_id = int_or_zero(row[1]);
    slot.synthetic = int_or_zero(row[2]) == 1;
    slot.cost_added = int_or_zero(row[3]) == 1;
    slot.manual = row[4].is_string() && row[4].get_ref<const std::string&>() == "manual_reinvest";
    slot.price_cny = _to_float(row[5], 0.0);
    slots.push_back(slot);
    return true;
  });
  return slots;
}

void release_link_slots(db::LedgerConnection& conn, const std::vector<LinkSlot>& slots, const std::string& now) {
  for (const LinkSlot& slot : slots) {
    if (slot.synthetic) {
      conn.execute("DELETE FROM furnace_materials WHERE id = ?", {slot.id});
      continue;
    }
    // furnace_record_id is left alone, so a freed slot still belongs to its consumer and is
    // counted there as a real one. Clearing reinvest_cost_added takes it out of the cost-adding
    // counts that decide on the lock.
    conn.execute(
        "UPDATE furnace_materials SET source_furnace_id = NULL, purchase_order_id = '', purchase_platform = '', "
        "purchase_price_orig = 0.0, purchase_currency = 'CNY', purchase_price_cny = 0.0, purchase_ordered_at = '', "
        "match_source = 'eco_material', match_status = 'unmatched', reinvest_cost_added = 0, updated_at = ? "
        "WHERE id = ?",
        {now, slot.id});
  }
}

namespace {

std::int64_t count_slots(db::LedgerConnection& conn, std::string_view condition, std::int64_t consumer_id) {
  const auto row = conn.query_one(
      "SELECT COUNT(*) AS c FROM furnace_materials WHERE furnace_record_id = ? AND " + std::string(condition),
      {consumer_id});
  return row ? int_or_zero((*row)[0]) : 0;
}

}  // namespace

void restore_consumer(db::LedgerConnection& conn, std::int64_t consumer_id, std::int64_t producer_id,
                      const std::vector<LinkSlot>& removed, const std::string& now) {
  const auto row =
      conn.query_one("SELECT source, cost_b, user_locked_fields, note FROM furnace_records WHERE id = ?", {consumer_id});
  if (!row) return;
  std::vector<std::string> locks = _parse_locked((*row)["user_locked_fields"]);

  double added = 0.0;
  bool any_cost_added = false;
  bool any_manual = false;
  for (const LinkSlot& slot : removed) {
    // A slot without the flag never raised cost_b, so its price must not be subtracted and its
    // manual mark has no say about the lock.
    if (!slot.cost_added) continue;
    any_cost_added = true;
    any_manual = any_manual || slot.manual;
    added += slot.price_cny;
  }
  added = common::round_to(added, 2);

  const Json& source = (*row)["source"];
  const bool workbook = source.is_string() && source.get_ref<const std::string&>() == "excel";
  // The cost is touched only if a removed slot had added to it; otherwise cost_b and its lock stay
  // as they are.
  if (any_cost_added && !workbook) {
    // Automatic links never lock cost_b; only a manual binding does. A locked cost that no manual
    // binding contributed to is the user's own figure and survives the undo.
    const bool users_own_cost =
        !any_manual && has_lock(locks, "cost_b") &&
        count_slots(conn, "match_source = 'manual_reinvest' AND COALESCE(reinvest_cost_added, 0) = 1", consumer_id) == 0;
    if (!users_own_cost) {
      double new_cost = 0.0;
      // COALESCE counts a null flag as a real slot. Slots just freed count too, so the subtraction
      // below is reached only when the consumer has no slots left but synthetic ones, or none.
      if (count_slots(conn, "COALESCE(reinvest_synthetic, 0) = 0", consumer_id) > 0) {
        new_cost = _recompute_furnace_cost(conn, consumer_id);
      } else {
        // With cost_b 120.50 and 100.25 added, the new cost is 20.25; with cost_b 80.00 it stops
        // at 0 instead of going negative.
        new_cost = common::round_to(std::max(_to_float((*row)["cost_b"], 0.0) - added, 0.0), 2);
      }
      // Another link that still adds its value keeps the lock in place; only when none remains is
      // cost_b unlocked.
      if (count_slots(conn, "COALESCE(reinvest_cost_added, 0) = 1", consumer_id) == 0) {
        locks = without_lock(std::move(locks), "cost_b");
      }
      conn.execute("UPDATE furnace_records SET cost_b = ?, user_locked_fields = ?, updated_at = ? WHERE id = ?",
                   {new_cost, _dump_locked(locks), now, consumer_id});
    }
  }
  // Only cost_b can have left `locks` above, so this still sees the note lock as it was read. The
  // cost update doesn't write the note either, so the text in `row` is current.
  if (!has_lock(locks, "note")) {
    conn.execute("UPDATE furnace_records SET note = ?, updated_at = ? WHERE id = ?",
                 {_strip_note_tag((*row)["note"], consumer_tag(producer_id)), now, consumer_id});
  }
}

void undo_link_slots(db::LedgerConnection& conn, std::int64_t producer_id, const std::vector<LinkSlot>& slots,
                     const std::string& now) {
  release_link_slots(conn, slots, now);
  // Grouping gives each consumer one restore with all its removed slots: if slots 7 and 9 both fed
  // consumer 3, their prices are summed and taken off once, and one manual slot among them settles
  // the lock question for both.
  std::map<std::int64_t, std::vector<LinkSlot>> by_consumer;
  for (const LinkSlot& slot : slots) by_consumer[slot.consumer_id].push_back(slot);
  for (const auto& [consumer_id, removed] : by_consumer) restore_consumer(conn, consumer_id, producer_id, removed, now);
}

}  // namespace sync_service::reconcile_detail
