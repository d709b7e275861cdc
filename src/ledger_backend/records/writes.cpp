/*
 * Stores new and changed furnace records and new periods, and reads a record back in enriched
 * form. A body goes through _record_write first, so a bad occurred_at throws before the ledger is
 * touched. Creating and updating then share one sequence: resolve the period, apply the editable
 * fields, ensure the period exists, settle the sale status, merge the lock list, and build the SQL
 * from the record's own keys. Creation commits on the connection itself, while an update runs
 * inside one immediate transaction.
 */
#include "ledger_backend/records/writes.h"

#include <set>
#include <string_view>
#include <utility>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/db/settings.h"
#include "ledger_backend/records/enrich.h"
#include "ledger_backend/records/fields.h"
#include "ledger_backend/records/settings.h"
#include "ledger_backend/records/values.h"

namespace records {

namespace {

// A key holding null counts as present here, whereas _member gives null for both cases.
bool has_key(const common::Json& object, std::string_view key) {
  return object.is_object() && object.find(key) != object.end();
}

common::Json period_answer(const db::Row& row, bool created) {
  common::Json answer = common::Json::object();
  answer["id"] = row["id"];
  answer["name"] = row["name"];
  answer["sort_order"] = row["sort_order"];
  answer["created"] = created;
  return answer;
}

}  // namespace

RecordWrite _record_write(common::Json body) {
  // Parsed before the body is moved into the result, since the move empties it.
  common::Json occurred_at = has_key(body, "occurred_at") ? _parse_occurred_at(body["occurred_at"]) : common::Json();
  return {std::move(body), std::move(occurred_at)};
}

std::int64_t _create_record(db::LedgerConnection& conn, RecordWrite write) {
  common::Json& body = write.body;
  const common::Json& occurred_at = write.occurred_at;
  common::Json settings = _app_settings(conn);
  const common::Json& requested = _member(body, "period_name");
  // A null or empty requested name falls back to the default_period setting.
  std::string period =
      _resolve_period_name(_is_truthy(requested) ? requested : _member(settings, "default_period"), occurred_at);
  // The record's period is always the resolved one, so an empty or auto name never meets the
  // field check.
  if (has_key(body, "period_name")) body["period_name"] = period;

  // The defaults go in first so that the body's fields can overwrite them, and a sparse body still
  // gives a full row.
  common::Json record = common::Json::object();
  record["period_name"] = period;
  record["recipe_name"] = "手动录入";
  record["mode"] = "sell";
  record["self_ratio"] = 0.0;
  record["cost_b"] = 0.0;
  record["value_c"] = 0.0;
  record["output_name_d"] = "";
  record["output_value_e"] = 0.0;
  record["output_sold_f"] = nullptr;
  record["fee_rate"] = 10.0;
  record["fee_mode"] = "rate";
  record["furnace_fee_g"] = 0.0;
  record["extra_adjust"] = 0.0;
  record["manual_settlement_override"] = nullptr;
  record["sale_status"] = "settled";
  record["cd_label"] = "";
  record["note"] = "";
  record["source"] = "manual";
  std::set<std::string> changed = _apply_editable_fields(record, body);
  // Set only when known; otherwise the column stays out of the INSERT and takes the table's own
  // default.
  if (!occurred_at.is_null()) record["occurred_at"] = occurred_at;

  db::ensure_period(conn, record["period_name"].get<std::string>(), std::nullopt);

  if (has_key(body, "sale_status")) {
    record["sale_status"] = _coerce_field("sale_status", body["sale_status"]);
  } else {
    // Derived only after the fields are applied, because it reads the finished record; a status in
    // the body wins over it.
    record["sale_status"] = _derive_sale_status(record, common::Json("settled"));
  }
  record["user_locked_fields"] = _merge_locked_fields(common::Json("[]"), changed);

  std::string columns;
  std::string marks;
  db::Params params;
  // Names, marks and values grow in the same pass, so the nth "?" binds the nth column. Two fields
  // a and b give "a, b" and "?, ?" with two parameters.
  for (const auto& [name, value] : record.items()) {
    if (!columns.empty()) {
      columns += ", ";
      marks += ", ";
    }
    columns += name;
    marks += "?";
    params.push_back(value);
  }
  conn.execute("INSERT INTO furnace_records (" + columns + ") VALUES (" + marks + ")", params);
  // Read right after the insert, as a later insert on this connection would replace it.
  std::int64_t record_id = conn.last_insert_rowid();
  conn.commit();
  return record_id;
}

bool _update_record(db::LedgerConnection& conn, std::int64_t record_id, RecordWrite write) {
  const common::Json& body = write.body;
  const common::Json& new_time = write.occurred_at;
  bool found = false;
  // The row is read, merged and written under the write lock, so an update running beside a sync
  // or another update never writes back a stale row; a new period joins the same transaction.
  db::with_immediate_transaction(conn, [&](db::ImmediateTransaction& scope) {
    std::optional<db::Row> row = conn.query_one("SELECT * FROM furnace_records WHERE id = ?", {record_id});
    // Leaves only the lambda; found stays false and the caller learns that there was no such
    // record.
    if (!row) return;
    found = true;
    common::Json merged = row->to_object();

    const common::Json& body_time = _member(body, "occurred_at");
    // This time serves only to resolve the period: the normalised one first, then a true value in
    // the body, then the stored one. The occurred_at column is written further down, and only from
    // new_time.
    common::Json time = !new_time.is_null()      ? new_time
                        : _is_truthy(body_time) ? body_time
                                                : _member(merged, "occurred_at");
    const common::Json& body_period = _member(body, "period_name");
    std::string resolved =
        _resolve_period_name(_is_truthy(body_period) ? body_period : _member(merged, "period_name"), time);
    // Changed in a copy, so the field check meets the resolved name while body stays as it was
    // sent.
    common::Json payload = body;
    if (has_key(payload, "period_name")) payload["period_name"] = resolved;

    std::set<std::string> changed = _apply_editable_fields(merged, payload);

    // Resolved again from the merged record, because a body without period_name leaves the stored
    // name in place, and that one has not been replaced by its resolved form yet.
    std::string period = _resolve_period_name(_member(merged, "period_name"), time);
    merged["period_name"] = period;
    db::ensure_period_in_scope(scope, period, std::nullopt);

    if (has_key(body, "sale_status")) {
      merged["sale_status"] = _coerce_field("sale_status", body.at("sale_status"));
    } else {
      // The derivation starts from the stored status here, where a new record starts from
      // "settled".
      merged["sale_status"] = _derive_sale_status(merged, _member(merged, "sale_status"));
    }

    // An unsold record keeps no platform sell order; an output that went into a later furnace
    // (REINVEST# marker) keeps its link.
    const std::string status = _text_or_empty(merged["sale_status"]);
    // A settled record with an output_sold_f of 120 keeps its order; setting that field to null
    // releases it, even if the status still says settled.
    if (status == "pending_sale" || status == "in_progress" || _member(merged, "output_sold_f").is_null()) {
      std::string marker = _text_or_empty(_member(merged, "matched_sell_order_id"));
      if (marker.rfind("REINVEST#", 0) != 0) {
        // Runs even when the record's own marker is empty, since the order's row holds its side of
        // the link separately.
        conn.execute("UPDATE raw_sell_orders SET matched_furnace_id = NULL WHERE matched_furnace_id = ?", {record_id});
        if (!marker.empty()) merged["matched_sell_order_id"] = nullptr;
      }
    }

    merged["user_locked_fields"] = _merge_locked_fields(_member(merged, "user_locked_fields"), changed);

    // The id and created_at never change, and updated_at is set by the SQL below, so listing it
    // here as well would assign it twice.
    std::set<std::string> skipped = {"id", "created_at", "updated_at", "occurred_at"};
    if (!new_time.is_null()) {
      merged["occurred_at"] = new_time;
      skipped.erase("occurred_at");
    }
    std::string assignments;
    db::Params params;
    for (const auto& [name, value] : merged.items()) {
      if (skipped.count(name)) continue;
      if (!assignments.empty()) assignments += ", ";
      assignments += name + " = ?";
      params.push_back(value);
    }
    // Bound last, because the WHERE mark follows all the assignments.
    params.push_back(record_id);
    conn.execute("UPDATE furnace_records SET " + assignments +
                     ", updated_at = datetime('now', 'localtime') WHERE id = ?",
                 params);
  });
  return found;
}

std::optional<common::Json> _enriched_record(db::LedgerConnection& conn, std::int64_t record_id) {
  // Reads the stored row afresh, so a call after a write shows what the ledger holds and not what
  // the body asked for.
  std::optional<db::Row> row = conn.query_one("SELECT * FROM furnace_records WHERE id = ?", {record_id});
  if (!row) return std::nullopt;
  return _enrich(row->to_object(), _est_sell_fee_rate(conn));
}

std::string _new_period_name(const common::Json& body) {
  // Trimmed before both checks, so "  " counts as empty and " Auto " as auto. A number 5 becomes
  // the name "5", while 0 is not true and is refused as empty.
  std::string name = common::strip(_text_or_empty(_member(body, "name")));
  if (name.empty()) throw common::ValueError("账期名称不能为空");
  if (common::to_lower(name) == "auto") throw common::ValueError("账期名称不能为 auto");
  return name;
}

PeriodAnswer _create_period(db::LedgerConnection& conn, const std::string& name) {
  if (std::optional<db::Row> row = conn.query_one("SELECT id, name, sort_order FROM periods WHERE name = ?", {name})) {
    return {period_answer(*row, false), false};
  }
  // A request creating the same name at the same moment may win the insert: this one then
  // answers like one that found the period.
  const db::EnsuredPeriod period = db::ensure_period_created(conn, name, std::nullopt);
  // Read back by id, so the answer carries the stored sort_order whichever request inserted the
  // row.
  std::optional<db::Row> row = conn.query_one("SELECT id, name, sort_order FROM periods WHERE id = ?", {period.id});
  if (!row) throw common::LedgerError("period vanished after creation: id=" + std::to_string(period.id));
  return {period_answer(*row, period.created), period.created};
}

std::int64_t _record_count(db::LedgerConnection& conn) {
  std::optional<db::Row> row = conn.query_one("SELECT COUNT(*) AS c FROM furnace_records");
  return row ? (*row)["c"].get<std::int64_t>() : 0;
}

}  // namespace records
