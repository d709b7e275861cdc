// GET /api/records, POST /api/records, PATCH and DELETE /api/records/<id>, POST /api/periods: the
// ledger records of the API.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ledger_backend/calc/record_fields.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/db/record_rows.h"
#include "ledger_backend/db/settings.h"
#include "ledger_backend/recipe_engine/classify.h"
#include "ledger_backend/recipe_engine/recipe_filter.h"
#include "ledger_backend/server/api_error.h"
#include "ledger_backend/server/handlers/records/records_enrich.h"
#include "ledger_backend/server/handlers/records/records_fields.h"
#include "ledger_backend/server/handlers/records/records_filters.h"
#include "ledger_backend/server/handlers/records/records_list.h"
#include "ledger_backend/server/handlers/records/records_query.h"
#include "ledger_backend/server/handlers/records/records_settings.h"
#include "ledger_backend/server/handlers/records/records_values.h"
#include "ledger_backend/server/request_handler.h"
#include "ledger_backend/server/responses.h"
#include "ledger_backend/server/route_table.h"

namespace server {

namespace {

bool has_key(const common::Json& object, std::string_view key) {
  return object.is_object() && object.find(key) != object.end();
}

// The stored record `record_id` as the API shows it, read after the write was committed.
common::Json read_back(db::LedgerConnection& conn, std::int64_t record_id) {
  std::optional<db::Row> row = conn.query_one("SELECT * FROM furnace_records WHERE id = ?", {record_id});
  if (!row) throw ApiError(404, "记录 " + std::to_string(record_id) + " 不存在");
  return _enrich(_row_to_dict(*row), _est_sell_fee_rate(conn));
}

common::Json period_answer(const db::Row& row, bool created) {
  common::Json answer = common::Json::object();
  answer["id"] = row["id"];
  answer["name"] = row["name"];
  answer["sort_order"] = row["sort_order"];
  answer["created"] = created;
  return answer;
}

void _handle_list_records(RequestContext& ctx) {
  keep_large_buffers_mapped();
  const std::string recipe_key = common::strip(query_value(ctx._query, "recipe_key").value_or(""));
  const std::string furnace_ids_raw = common::strip(query_value(ctx._query, "furnace_ids").value_or(""));
  const std::optional<std::string> period = period_filter(ctx._query);

  db::LedgerConnection conn = ctx._connect();

  // Every query value is checked, in the order the filters apply, before the records are read, so
  // the records can be filtered while they stream in.
  std::optional<std::set<std::int64_t>> id_set;
  if (!furnace_ids_raw.empty()) id_set = _parse_furnace_ids(furnace_ids_raw);
  const DateSelectors dates =
      _parse_date_selectors(query_value(ctx._query, "date_from"), query_value(ctx._query, "date_to"),
                            query_value(ctx._query, "month"), query_value(ctx._query, "date_month"));
  const std::string status = query_value(ctx._query, "status").value_or("");
  std::string filter_name = query_value(ctx._query, "filter").value_or("");
  if (filter_name.empty()) filter_name = "all";
  const NamedFilter filter = _named_filter(filter_name);
  const std::string search = common::to_lower(common::strip(query_value(ctx._query, "search").value_or("")));
  std::string order = query_value(ctx._query, "order").value_or("");
  if (order.empty()) order = "desc";
  order = common::to_lower(common::strip(order));
  if (order != "asc" && order != "desc") throw ApiError(400, "order 必须是 asc 或 desc");
  const std::int64_t page = ctx._int_param("page", 1);
  const std::int64_t page_size = ctx._int_param("page_size", 200);
  if (page < 1) throw ApiError(400, "page 必须从 1 开始");
  if (page_size < 1 || page_size > 2000) throw ApiError(400, "page_size 必须在 1 到 2000 之间");

  std::string period_storage;
  auto keeps = [&](const db::RecordRow& row, const calc::RecordMetrics& metrics) {
    if (id_set) {
      const db::StoredValue& id = row[db::RecordField::Id];
      if (id.type != db::StoredValue::Type::Integer || !id_set->count(id.integer)) return false;
    }
    if (!dates.empty() &&
        !dates.keeps_day_text(_row_date(row), _stored_text_or_empty(row[db::RecordField::PeriodName], period_storage))) {
      return false;
    }
    if (!status.empty() && !_sale_status_is(row, metrics, status)) return false;
    if (!_passes_filter(row, metrics, filter)) return false;
    return search.empty() || _search_match(row, search);
  };

  // A matching record is held as its id, sort time and what the summary reads of it only; the
  // records of the requested page are read again, whole, inside the same read transaction.
  struct Match {
    std::int64_t id;
    std::size_t time_at;  // the sort time is times[time_at, time_at + time_size)
    std::size_t time_size;
    calc::SummaryFields fields;
  };
  std::vector<Match> matches;
  std::string times;
  std::vector<std::int64_t> read_ids;  // every record of the read, for the recipe classification
  std::optional<db::ReadSnapshot> snapshot(std::in_place, conn);
  matches.reserve(_count_report_rows(conn, period));
  const double rate = _each_report_row(conn, period, [&](const db::RecordRow& row, const calc::RecordMetrics& metrics) {
    const db::StoredValue& id = row[db::RecordField::Id];
    if (!recipe_key.empty()) {
      read_ids.push_back(id.type == db::StoredValue::Type::Integer
                             ? id.integer
                             : recipe_engine::_record_id(common::Json{{"id", id.to_json()}}));
    }
    if (!keeps(row, metrics)) return;
    const std::string time = _row_timestamp(row);
    matches.push_back({id.type == db::StoredValue::Type::Integer ? id.integer : 0, times.size(), time.size(),
                       metrics.summary_fields()});
    times += time;
  });
  if (!recipe_key.empty()) {
    // The recipe classification sees every record of the read.
    const std::vector<bool> in_recipe = recipe_engine::recipe_key_matches(conn, read_ids, recipe_key);
    std::set<std::int64_t> kept;
    for (std::size_t i = 0; i < read_ids.size(); ++i) {
      if (in_recipe[i]) kept.insert(read_ids[i]);
    }
    std::erase_if(matches, [&](const Match& m) { return !kept.count(m.id); });
  }

  auto time_of = [&](const Match& m) { return std::string_view(times).substr(m.time_at, m.time_size); };
  auto ascending = [&](const Match& a, const Match& b) {
    const int c = time_of(a).compare(time_of(b));
    return c != 0 ? c < 0 : a.id < b.id;
  };
  if (order == "desc") {
    std::stable_sort(matches.begin(), matches.end(), [&](const Match& a, const Match& b) { return ascending(b, a); });
  } else {
    std::stable_sort(matches.begin(), matches.end(), ascending);
  }
  calc::SummaryTotals totals;
  for (const Match& m : matches) totals.add(m.fields);
  const common::Json summary = totals.finish().to_json();

  // The answer is written straight from the page's rows, in page order.
  auto [first, last] = _page_bounds(matches.size(), page, page_size);
  std::string body = "{\"items\": [";
  if (first < last) {
    std::string marks;
    db::Params ids;
    for (std::size_t i = first; i < last; ++i) {
      marks += marks.empty() ? "?" : ", ?";
      ids.push_back(matches[i].id);
    }
    std::unordered_map<std::int64_t, std::string> page_records;
    db::RecordCursor cursor(conn, "SELECT * FROM furnace_records WHERE id IN (" + marks + ")", ids);
    while (cursor.next()) {
      const db::RecordRow row = cursor.row();
      std::string text;
      _append_enriched_json(text, row, calc::compute_row_metrics(row, rate));
      page_records.emplace(row[db::RecordField::Id].integer, std::move(text));
    }
    for (std::size_t i = first; i < last; ++i) {
      if (i > first) body += ", ";
      body += page_records.at(matches[i].id);
    }
  }
  snapshot.reset();
  conn.close();

  body += "], \"total\": " + std::to_string(matches.size());
  body += ", \"page\": " + std::to_string(page);
  body += ", \"page_size\": " + std::to_string(page_size);
  body += ", \"summary\": " + common::dump_json(summary) + "}";
  _send_json_text(ctx, body);
  return_freed_memory();
}

void _handle_create_record(RequestContext& ctx) {
  common::Json body = ctx._json_body();
  common::Json occurred_at = has_key(body, "occurred_at") ? _parse_occurred_at(body["occurred_at"]) : common::Json();

  db::LedgerConnection conn = ctx._connect();
  common::Json settings = _app_settings(conn);
  const common::Json& requested = _member(body, "period_name");
  std::string period =
      _resolve_period_name(_is_truthy(requested) ? requested : _member(settings, "default_period"), occurred_at);
  // The record's period is always the resolved one, so an empty or auto name never meets the
  // field check.
  if (has_key(body, "period_name")) body["period_name"] = period;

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
  if (!occurred_at.is_null()) record["occurred_at"] = occurred_at;

  db::ensure_period(conn, record["period_name"].get<std::string>(), std::nullopt, /*commit=*/true);

  if (has_key(body, "sale_status")) {
    record["sale_status"] = _coerce_field("sale_status", body["sale_status"]);
  } else {
    record["sale_status"] = _derive_sale_status(record, common::Json("settled"));
  }
  record["user_locked_fields"] = _merge_locked_fields(common::Json("[]"), changed);

  std::string columns;
  std::string marks;
  db::Params params;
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
  std::int64_t record_id = conn.last_insert_rowid();
  conn.commit();

  ctx._send_json(read_back(conn, record_id), 201);
}

void _handle_update_record(RequestContext& ctx) {
  const std::int64_t record_id = ctx._record_id;
  common::Json body = ctx._json_body();
  common::Json new_time = has_key(body, "occurred_at") ? _parse_occurred_at(body["occurred_at"]) : common::Json();

  db::LedgerConnection conn = ctx._connect();
  // The row is read, merged and written under the write lock, so an update running beside a sync
  // or another update never writes back a stale row; a new period joins the same transaction.
  db::with_immediate_transaction(conn, [&] {
    std::optional<db::Row> row = conn.query_one("SELECT * FROM furnace_records WHERE id = ?", {record_id});
    if (!row) throw ApiError(404, "记录 " + std::to_string(record_id) + " 不存在");
    common::Json merged = _row_to_dict(*row);

    const common::Json& body_time = _member(body, "occurred_at");
    common::Json time = !new_time.is_null()      ? new_time
                        : _is_truthy(body_time) ? body_time
                                                : _member(merged, "occurred_at");
    const common::Json& body_period = _member(body, "period_name");
    std::string resolved =
        _resolve_period_name(_is_truthy(body_period) ? body_period : _member(merged, "period_name"), time);
    common::Json payload = body;
    if (has_key(payload, "period_name")) payload["period_name"] = resolved;

    std::set<std::string> changed = _apply_editable_fields(merged, payload);

    std::string period = _resolve_period_name(_member(merged, "period_name"), time);
    merged["period_name"] = period;
    db::ensure_period(conn, period, std::nullopt, /*commit=*/false);

    if (has_key(body, "sale_status")) {
      merged["sale_status"] = _coerce_field("sale_status", body["sale_status"]);
    } else {
      merged["sale_status"] = _derive_sale_status(merged, _member(merged, "sale_status"));
    }

    // An unsold record keeps no platform sell order; an output that went into a later furnace
    // (REINVEST# marker) keeps its link.
    const std::string status = _text_or_empty(merged["sale_status"]);
    if (status == "pending_sale" || status == "in_progress" || _member(merged, "output_sold_f").is_null()) {
      std::string marker = _text_or_empty(_member(merged, "matched_sell_order_id"));
      if (marker.rfind("REINVEST#", 0) != 0) {
        conn.execute("UPDATE raw_sell_orders SET matched_furnace_id = NULL WHERE matched_furnace_id = ?", {record_id});
        if (!marker.empty()) merged["matched_sell_order_id"] = nullptr;
      }
    }

    merged["user_locked_fields"] = _merge_locked_fields(_member(merged, "user_locked_fields"), changed);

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
    params.push_back(record_id);
    conn.execute("UPDATE furnace_records SET " + assignments +
                     ", updated_at = datetime('now', 'localtime') WHERE id = ?",
                 params);
  });

  ctx._send_json(read_back(conn, record_id));
}

void _handle_create_period(RequestContext& ctx) {
  common::Json body = ctx._json_body();
  std::string name = common::strip(_text_or_empty(_member(body, "name")));
  if (name.empty()) throw ApiError(400, "账期名称不能为空");
  if (common::to_lower(name) == "auto") throw ApiError(400, "账期名称不能为 auto");

  db::LedgerConnection conn = ctx._connect();
  if (std::optional<db::Row> row = conn.query_one("SELECT id, name, sort_order FROM periods WHERE name = ?", {name})) {
    ctx._send_json(period_answer(*row, false), 200);
    return;
  }
  // A request creating the same name at the same moment may win the insert: this one then
  // answers like one that found the period.
  const db::EnsuredPeriod period = db::ensure_period_created(conn, name, std::nullopt, /*commit=*/true);
  std::optional<db::Row> row = conn.query_one("SELECT id, name, sort_order FROM periods WHERE id = ?", {period.id});
  if (!row) throw common::LedgerError("period vanished after creation: id=" + std::to_string(period.id));
  ctx._send_json(period_answer(*row, period.created), period.created ? 201 : 200);
}

}  // namespace

void register_record_delete_route(RouteTable& table);  // record_delete.cpp

void register_records_routes(RouteTable& table) {
  table.add("GET", "/api/records", _handle_list_records);
  table.add("POST", "/api/records", _handle_create_record);
  table.add_record_route("PATCH", _handle_update_record);
  register_record_delete_route(table);
  table.add("POST", "/api/periods", _handle_create_period);
}

}  // namespace server
