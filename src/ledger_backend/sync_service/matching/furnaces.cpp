/*
 * Reads the stored rows that material matching plans from and turns them into in-memory values.
 * Furnace records come first, because their ids and formula ids decide which raw furnaces and
 * contract records are kept. The raw JSON of those is reduced to a few facts or items, and text
 * that cannot be parsed gives an empty result instead of an error. Finally one record and its raw
 * facts are joined into the context a furnace is planned with. Nothing here writes to the ledger.
 */
#include <algorithm>
#include <unordered_set>

#include "ledger_backend/clients/eco_furnace/eco_time.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/record_rows.h"
#include "ledger_backend/sync_service/matching/run_state.h"
#include "ledger_backend/sync_service/store/store.h"

namespace sync_service::matching_detail {

namespace {

// Fills the facts step by step and returns early with what it has, so a furnace without a head
// list still keeps its replace time. Heads A, A, B with profile A give heads 3 and my_slots 2.
RawFurnaceFacts facts_of(const common::Json& raw) {
  RawFurnaceFacts facts;
  if (!raw.is_object()) return facts;
  const common::Json* replace = common::member(raw, "ReplaceTime");
  // The second spelling is tried when the first is absent, null or empty. If it is absent too,
  // replace_time keeps its default.
  if (replace == nullptr || common::is_null_or_empty_text(*replace)) replace = common::member(raw, "replaceTime");
  if (replace != nullptr) facts.replace_time = *replace;
  const common::Json* heads = common::member(raw, "AddUserHeads");
  if (heads == nullptr || !heads->is_array()) return facts;
  facts.heads = heads->size();
  const common::Json* profile_value = common::member(raw, "UserProfile");
  const std::string profile = profile_value != nullptr ? common::text_if_set(*profile_value) : std::string();
  // Without this return, an empty profile could match empty heads and count them as the user's
  // own.
  if (profile.empty()) return facts;
  for (const auto& head : *heads) {
    if (common::text_form(head) == profile) ++facts.my_slots;
  }
  return facts;
}

}  // namespace

// Rows come oldest first, with the id settling equal times, so the order is the same on each run.
// The != test in SQL also drops a row whose sale_status is NULL.
std::vector<FurnaceRow> load_furnaces(db::LedgerConnection& conn) {
  std::vector<FurnaceRow> furnaces;
  db::RecordCursor cursor(conn,
                          "SELECT id, eco_furnace_id, eco_formula_id, occurred_at, value_c, cost_b, source, note, "
                          "user_locked_fields FROM furnace_records WHERE eco_furnace_id IS NOT NULL AND "
                          "eco_furnace_id != '' AND sale_status != 'in_progress' ORDER BY occurred_at ASC, id ASC");
  while (cursor.next()) {
    const auto row = cursor.row();
    // The integer is read directly below, so any other stored type ends the whole load here, not
    // just this row.
    if (row.at(0).type != db::StoredValue::Type::Integer) {
      throw common::ValueError("furnace id is not an integer: " + db::text_form(row.at(0)));
    }
    FurnaceRow furnace;
    furnace.id = row.at(0).integer;
    furnace.eco_furnace_id = db::text_form(row.at(1));
    furnace.eco_formula_id = db::text_if_set(row.at(2));
    furnace.occurred_at = row.at(3).to_json();
    furnace.occurred_at_text = db::text_if_set(row.at(3));
    furnace.value_c = _to_float(row.at(4), 0.0);
    furnace.cost_b = _to_float(row.at(5), 0.0);
    furnace.source = db::text_if_set(row.at(6));
    furnace.note = row.at(7).to_json();
    furnace.locked = _parse_locked(row.at(8).to_json());
    furnaces.push_back(std::move(furnace));
  }
  return furnaces;
}

namespace {

// Every raw furnace's facts, or those of the `wanted` ids only.
std::unordered_map<std::string, RawFurnaceFacts> raw_furnace_facts(db::LedgerConnection& conn,
                                                                   const std::unordered_set<std::string>* wanted,
                                                                   std::size_t expected) {
  std::unordered_map<std::string, RawFurnaceFacts> facts;
  facts.reserve(expected);
  db::RecordCursor cursor(conn, "SELECT furnace_id, raw_json FROM raw_eco_furnaces");
  while (cursor.next()) {
    const auto row = cursor.row();
    std::string id = db::text_form(row.at(0));
    // The query walks the whole table either way; skipping here saves parsing JSON nobody asked
    // for.
    if (wanted != nullptr && !wanted->contains(id)) continue;
    common::Json raw = common::Json::object();
    if (row.at(1).truthy()) {
      try {
        raw = common::parse_json(db::text_form(row.at(1)));
      } catch (const common::ValueError&) {
        raw = common::Json::object();  // an undecodable furnace counts as one without facts
      }
    }
    // If an id occurs twice, the later row replaces the earlier one.
    facts[std::move(id)] = facts_of(raw);
  }
  return facts;
}

}  // namespace

std::unordered_map<std::string, RawFurnaceFacts> load_raw_furnace_facts(db::LedgerConnection& conn,
                                                                        const std::vector<FurnaceRow>& furnaces) {
  std::unordered_set<std::string> wanted;
  wanted.reserve(furnaces.size());
  for (const auto& furnace : furnaces) wanted.insert(furnace.eco_furnace_id);
  return raw_furnace_facts(conn, &wanted, furnaces.size());
}

// Needs no furnace rows, so it can run before they are loaded.
std::unordered_map<std::string, RawFurnaceFacts> load_raw_furnace_facts(db::LedgerConnection& conn) {
  std::size_t expected = 0;
  if (const auto top = conn.query_one("SELECT max(rowid) FROM raw_eco_furnaces"); top && (*top)[0].is_number_integer()) {
    // The highest rowid only estimates the row count for the reserve. The clamp keeps it between 0
    // and 4194304, so a stray huge or negative rowid cannot ask for absurd memory. An empty table
    // yields null and leaves 0.
    expected = static_cast<std::size_t>(std::clamp<std::int64_t>((*top)[0].get<std::int64_t>(), 0, 1 << 22));
  }
  return raw_furnace_facts(conn, nullptr, expected);
}

std::unordered_map<std::string, ContractSnapshot> load_contract_snapshots(db::LedgerConnection& conn,
                                                                          const std::vector<FurnaceRow>& furnaces) {
  std::unordered_set<std::string> wanted;
  for (const auto& furnace : furnaces) {
    if (!furnace.eco_formula_id.empty()) wanted.insert(furnace.eco_formula_id);
  }
  std::unordered_map<std::string, ContractSnapshot> snapshots;
  db::RecordCursor cursor(conn,
                          "SELECT eco_formula_id, created_at, raw_json FROM raw_contract_records "
                          "WHERE eco_formula_id != '' ORDER BY created_at DESC");
  while (cursor.next()) {
    const auto row = cursor.row();
    std::string formula = db::text_form(row.at(0));
    // Rows arrive newest first, so the first one seen for a formula wins and older ones are passed
    // over, even when the newest has no items.
    if (!wanted.contains(formula) || snapshots.contains(formula)) continue;
    ContractSnapshot snapshot;
    snapshot.created_at = db::text_if_set(row.at(1));
    common::Json raw;
    try {
      raw = common::parse_json(row.at(2).truthy() ? db::text_form(row.at(2)) : std::string("{}"));
    } catch (const common::ValueError&) {
      raw = nullptr;  // an undecodable snapshot has no items
    }
    const common::Json* items = raw.is_object() ? common::member(raw, "recordItems") : nullptr;
    if (items != nullptr && items->is_array()) {
      for (const auto& item : *items) {
        // Entries that are not objects are dropped, so three entries with a plain string in the
        // middle give two items, and later positions shift down.
        if (!item.is_object()) continue;
        const common::Json* wear = common::member(item, "floatValue");
        const common::Json* price = common::member(item, "price");
        const common::Json* source_type = common::member(item, "sourceType");
        snapshot.items.push_back({wear != nullptr ? _to_float(*wear, 0.0) : 0.0,
                                  price != nullptr ? _to_float(*price, 0.0) : 0.0,
                                  source_type != nullptr ? common::text_if_set(*source_type) : std::string()});
      }
    }
    snapshots.emplace(std::move(formula), std::move(snapshot));
  }
  return snapshots;
}

FurnaceContext furnace_context(const FurnaceRow& furnace,
                               const std::unordered_map<std::string, RawFurnaceFacts>& raw_facts,
                               const eco_furnace::EcoLocalDate& today) {
  // Static, so the reference below stays valid when the furnace has no raw facts.
  static const RawFurnaceFacts kNoFacts;
  const auto found = raw_facts.find(furnace.eco_furnace_id);
  const RawFurnaceFacts& facts = found != raw_facts.end() ? found->second : kNoFacts;
  FurnaceContext context;
  context.ft = local_seconds(furnace.occurred_at);
  // The record's own time takes precedence; the raw replace time, normalized against `today`, is
  // used only when that gives none. Both can fail, which leaves ft unset.
  if (!context.ft) context.ft = local_seconds(std::string_view(eco_furnace::_normalize_eco_time(facts.replace_time, today)));
  context.my_slots = facts.my_slots;
  context.value_c = furnace.value_c;
  context.heads = facts.heads;
  return context;
}

}  // namespace sync_service::matching_detail
