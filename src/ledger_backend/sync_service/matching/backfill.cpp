/*
 * Two passes that bring furnace records up to date from the raw platform rows already stored in
 * the ledger. One takes a record's completion time from its raw furnace JSON, the other its cost,
 * contract link and recipe name from the best contract of its formula. Both respect the fields a
 * user has locked, collect a record's changes as column and value pairs and write them with one
 * UPDATE. Each finishes reading the furnace records before its first write to them and takes the
 * clock once, so all rows of a run carry the same time stamp.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/furnace_rows.h"
#include "ledger_backend/db/settings.h"
#include "ledger_backend/db/statement.h"
#include "ledger_backend/sync_service/matching/matching.h"
#include "ledger_backend/sync_service/matching/run_state.h"
#include "ledger_backend/sync_service/rules/cost.h"
#include "ledger_backend/sync_service/rules/time.h"
#include "ledger_backend/sync_service/store/replace_time.h"
#include "ledger_backend/sync_service/store/store.h"
#include "ledger_backend/common/unicode_pattern.h"

namespace sync_service {

namespace {

// A month period ("2024-05"): only records on one move with their completion time.
const common::UnicodePattern _MONTH_PERIOD_RE("^\\d{4}-\\d{2}$");


bool contains(const std::vector<std::string>& fields, std::string_view field) {
  return std::find(fields.begin(), fields.end(), field) != fields.end();
}

// The changed columns in their fixed order, updated_at last, as one statement.
void write_changes(db::LedgerConnection& conn, std::int64_t id, std::vector<std::pair<std::string, common::Json>>& changes) {
  // Column names go into the SQL text itself, so callers pass literals only; the values are bound.
  // Two changes give "SET occurred_at = ?, updated_at = ? WHERE id = ?", with the id bound last.
  // The values are moved out, so `changes` is spent afterwards.
  std::string sql = "UPDATE furnace_records SET ";
  db::Params params;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += changes[i].first + " = ?";
    params.push_back(std::move(changes[i].second));
  }
  sql += " WHERE id = ?";
  params.push_back(id);
  conn.execute(sql, params);
}

// The first `count` characters of `text`: a time may be written with full-width digits, and a
// period name cut inside a character could not be written out again.
std::string first_characters(const std::string& text, std::size_t count) {
  // `pos` advances by whole characters but counts bytes: seven characters of "2024-05-03 10:00:00"
  // end at byte 7, while with six full-width digits they end at byte 19. A shorter text comes back
  // whole.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) common::next_code_point(text, pos);
  return text.substr(0, pos);
}

}  // namespace

std::int64_t _backfill_occurred_at_from_eco(const SyncContext& ctx) {
  db::LedgerConnection& conn = ctx.db();
  const std::string now = ctx.now();
  const eco_furnace::EcoLocalDate today = matching_detail::run_date(now);
  // Every ECO-linked record is read (six columns, as stored) and decided before the first write;
  // a run that finds nothing new writes nothing.
  struct Backfill {
    std::int64_t id;
    std::string completed;
    std::optional<std::string> month;  // the period it moves to
  };
  std::vector<Backfill> planned;
  {
    db::PreparedStatement records(
        conn, "SELECT id, eco_furnace_id, occurred_at, source, period_name, user_locked_fields FROM furnace_records "
              "WHERE eco_furnace_id IS NOT NULL AND eco_furnace_id != ''");
    // One lookup per ECO-linked record: prepared once, not once per record.
    db::PreparedStatement raw_of(conn, "SELECT raw_json FROM raw_eco_furnaces WHERE furnace_id = ?");
    while (records.step()) {
      const std::vector<std::string> locked = _parse_locked(records.column(5));
      if (contains(locked, "occurred_at")) continue;
      const std::string furnace_id = db::text_form(records.column(1));
      // The `continue` on a missing raw row leaves this statement stepped, and SQLite refuses a
      // new binding until it is reset.
      raw_of.reset();
      raw_of.bind_text(1, furnace_id);
      if (!raw_of.step()) continue;
      const common::Json raw = raw_of.column(0).to_json();
      raw_of.reset();
      std::string completed = _extract_eco_replace_time(raw, today);
      if (completed.empty()) continue;
      // An equal time skips the record entirely, so its period is not looked at either.
      if (completed == db::text_form(records.column(2))) continue;
      Backfill backfill{records.column(0).integer, std::move(completed), std::nullopt};
      // A record in "2024-05" completed on 2024-06-01 moves to "2024-06"; one with a free-form
      // period name gets only the new time.
      if (db::text_form(records.column(3)) == "eco_sync" && !contains(locked, "period_name") &&
          _MONTH_PERIOD_RE.search(db::text_form(records.column(4)))) {
        backfill.month = first_characters(backfill.completed, 7);
      }
      planned.push_back(std::move(backfill));
    }
  }
  for (Backfill& backfill : planned) {
    std::vector<std::pair<std::string, common::Json>> changes = {{"occurred_at", backfill.completed},
                                                                 {"updated_at", now}};
    if (backfill.month) {
      // The period is ensured before the record is made to name it.
      db::ensure_period_uncommitted(conn, *backfill.month, std::nullopt);
      changes.emplace_back("period_name", *backfill.month);
    }
    write_changes(conn, backfill.id, changes);
  }
  return static_cast<std::int64_t>(planned.size());
}

std::int64_t _auto_fill_cost_from_contracts(const SyncContext& ctx) {
  db::LedgerConnection& conn = ctx.db();
  const std::vector<db::FurnaceRecordRow> records = db::read_furnace_records(
      conn, "WHERE eco_formula_id IS NOT NULL AND eco_formula_id != '' AND "
            "(" + std::string(COST_MISSING_SQL) + " OR (contract_record_id IS NULL OR contract_record_id = ''))");
  const std::string now = ctx.now();
  std::int64_t filled = 0;
  // The best contract of a formula: a positive total cost first, then the newest. Prepared once
  // for every record of the pass.
  db::PreparedStatement contract_of(
      conn,
      "SELECT total_cost, record_id, contract_name FROM raw_contract_records WHERE eco_formula_id = ? ORDER BY (CASE "
      "WHEN total_cost IS NOT NULL AND total_cost > 0 THEN 0 ELSE 1 END), created_at DESC, synced_at DESC LIMIT 1");
  for (const db::FurnaceRecordRow& record : records) {
    const std::vector<std::string> locked = _parse_locked(record.user_locked_fields);
    contract_of.reset();
    contract_of.bind({record.eco_formula_id.to_json()});
    if (!contract_of.step()) continue;
    const double contract_cost = _to_float(contract_of.column(0), 0.0);
    const db::StoredValue contract_id = contract_of.column(1);
    const std::string contract_name = common::strip(db::text_form(contract_of.column(2)));
    std::vector<std::pair<std::string, common::Json>> changes;

    const db::StoredValue& cost_b = record.cost_b;
    std::optional<double> cost;
    // A null cost leaves `cost` empty; a stored value that is no number ends the pass with an
    // exception instead of passing for a missing cost.
    if (!cost_b.is_null()) {
      cost = common::read_number(cost_b.to_json());
      if (!cost) throw common::ValueError("cost_b is not a number: " + db::text_form(cost_b));
    }
    // A contract without a usable cost reads as 0.0 and fails this test, yet can still supply the
    // link and the name below.
    if (cost_missing(cost) && contract_cost > 0.0 && !contains(locked, "cost_b")) {
      changes.emplace_back("cost_b", common::round_to(contract_cost, 2));
    }
    if (record.contract_record_id.is_null_or_empty_text() && !contract_id.is_null_or_empty_text()) {
      changes.emplace_back("contract_record_id", db::text_form(contract_id));
    }
    // Reset only now, since `contract_id` is still read just above; the name is already a string
    // of its own.
    contract_of.reset();
    if (db::text_form(record.source) == "eco_sync" && !contract_name.empty() && !contains(locked, "recipe_name") &&
        common::strip(db::text_form(record.recipe_name)) != contract_name) {
      changes.emplace_back("recipe_name", contract_name);
    }
    if (changes.empty()) continue;
    // Relies on cost_b being added before any other change. Records that gained only a link or a
    // name are written but not counted in the result.
    const bool cost_filled = changes.front().first == "cost_b";
    changes.emplace_back("updated_at", now);
    write_changes(conn, record.id, changes);
    if (cost_filled) ++filled;
  }
  return filled;
}

}  // namespace sync_service
