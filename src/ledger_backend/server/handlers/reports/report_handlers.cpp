// GET /api/summary, /api/health, /api/analytics and /api/export/csv: the reports over the ledger.
// Each opens its own connection, reads the records once and does the rest in memory; the
// connection is closed before the answer is built wherever nothing else needs it.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ledger_backend/calc/analytics.h"
#include "ledger_backend/calc/summary.h"
#include "ledger_backend/server/api_error.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/server/handlers/records/records_enrich.h"
#include "ledger_backend/server/handlers/records/records_filters.h"
#include "ledger_backend/server/handlers/records/records_query.h"
#include "ledger_backend/server/handlers/records/records_settings.h"
#include "ledger_backend/server/handlers/records/records_values.h"
#include "ledger_backend/server/handlers/reports/records_csv.h"
#include "ledger_backend/server/handlers/reports/records_reports.h"
#include "ledger_backend/recipe_engine/classify.h"
#include "ledger_backend/recipe_engine/ranking.h"
#include "ledger_backend/server/http_server.h"
#include "ledger_backend/server/request_handler.h"
#include "ledger_backend/server/route_table.h"

namespace server {

namespace {

bool excel_exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

common::Json text_or_null(const std::string& text) { return text.empty() ? common::Json() : common::Json(text); }

// A stored period name as the summary reads it: equal to a period filter or a period row only as
// a text; the month selector compares its text form.
struct PeriodName {
  bool is_text = false;
  std::string text;  // the text, or the text form of a true non-text value, or ""
  bool operator==(const PeriodName&) const = default;
};

struct PeriodNameHash {
  std::size_t operator()(const PeriodName& name) const {
    return std::hash<std::string>{}(name.text) ^ static_cast<std::size_t>(name.is_text);
  }
};

void _handle_summary(RequestContext& ctx) {
  keep_large_buffers_mapped();
  db::LedgerConnection conn = ctx._connect();
  // Every record is held as what the summary reads of it, its effective day and its period name
  // (one copy of each distinct name).
  SummaryInputs inputs;
  std::vector<std::string> days;
  std::vector<std::uint32_t> period_of;
  std::vector<PeriodName> period_names;
  std::unordered_map<PeriodName, std::uint32_t, PeriodNameHash> period_index;
  PeriodName name;
  std::string storage;
  const std::size_t expected = _count_report_rows(conn, std::nullopt);
  inputs.reserve(expected);
  days.reserve(expected);
  period_of.reserve(expected);
  _each_report_row(conn, std::nullopt, [&](const db::RecordRow& row, const calc::RecordMetrics& metrics) {
    inputs.push_back(metrics.summary_fields());
    days.push_back(_row_date(row));
    const db::StoredValue& stored = row[db::RecordField::PeriodName];
    name.is_text = stored.is_text();
    name.text.assign(_stored_text_or_empty(stored, storage));
    auto [it, added] = period_index.try_emplace(name, static_cast<std::uint32_t>(period_names.size()));
    if (added) period_names.push_back(name);
    period_of.push_back(it->second);
  });

  const std::optional<std::string> period = period_filter(ctx._query);
  const std::string date_from = _parse_day_param(query_value(ctx._query, "date_from"), "date_from");
  const std::string date_to = _parse_day_param(query_value(ctx._query, "date_to"), "date_to");
  const std::string month = _parse_month_param(query_value(ctx._query, "month"));
  const std::string date_month = _parse_month_param(query_value(ctx._query, "date_month"), "date_month");
  const DateSelectors dates = _parse_date_selectors(date_from, date_to, month, date_month);

  std::vector<std::size_t> scoped;
  scoped.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const PeriodName& record_period = period_names[period_of[i]];
    if (period && !(record_period.is_text && record_period.text == *period)) continue;
    if (!dates.empty() && !dates.keeps_day_text(days[i], record_period.text)) continue;
    scoped.push_back(i);
  }
  common::Json summary = _summarize_inputs(inputs, scoped);
  common::Json months = _month_summaries(inputs, days);
  RecordList period_rows = _period_rows(conn);
  common::Json settings = _app_settings(conn);
  conn.close();

  std::unordered_map<std::string, std::vector<std::size_t>> by_period;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const PeriodName& record_period = period_names[period_of[i]];
    if (record_period.is_text) by_period[record_period.text].push_back(i);
  }
  common::Json periods = common::Json::array();
  for (const common::Json& row : period_rows) {
    const common::Json& name = _member(row, "name");
    if (!name.is_string()) continue;
    auto it = by_period.find(name.get<std::string>());
    if (it == by_period.end()) continue;
    common::Json entry = _summarize_inputs(inputs, it->second);
    entry["period_name"] = name;
    entry["sort_order"] = _member(row, "sort_order");
    entry["period_id"] = _member(row, "id");
    periods.push_back(std::move(entry));
  }

  std::string basis = query_value(ctx._query, "basis").value_or("");
  basis = basis.empty() ? "true" : common::to_lower(basis);

  common::Json meta = common::Json::object();
  meta["est_sell_fee_rate"] = _member(settings, "est_sell_fee_rate");
  meta["default_period"] = _member(settings, "default_period");
  meta["basis"] = basis;
  meta["period_filter"] = period ? common::Json(*period) : common::Json();
  meta["date_from"] = text_or_null(date_from);
  meta["date_to"] = text_or_null(date_to);
  meta["month_filter"] = text_or_null(month);
  meta["date_month_filter"] = text_or_null(date_month);
  meta["pending_count"] = summary["pending_count"];
  meta["in_progress_count"] = summary["in_progress_count"];
  meta["record_count"] = summary["total_count"];
  meta["all_record_count"] = inputs.size();
  meta["excel_path"] = ctx.server().excel_path;
  meta["excel_exists"] = excel_exists(ctx.server().excel_path);

  common::Json answer = common::Json::object();
  answer["summary"] = std::move(summary);
  answer["periods"] = std::move(periods);
  answer["months"] = std::move(months);
  answer["meta"] = std::move(meta);
  ctx._send_json(answer);
  return_freed_memory();
}

void _handle_health(RequestContext& ctx) {
  std::int64_t count = 0;
  {
    db::LedgerConnection conn = ctx._connect();
    std::optional<db::Row> row = conn.query_one("SELECT COUNT(*) AS c FROM furnace_records");
    if (row) count = (*row)["c"].get<std::int64_t>();
  }
  common::Json answer = common::Json::object();
  answer["ok"] = true;
  answer["db_path"] = ctx.server().db_path;
  answer["excel_path"] = ctx.server().excel_path;
  answer["excel_exists"] = excel_exists(ctx.server().excel_path);
  answer["record_count"] = count;
  ctx._send_json(answer);
}

void _handle_analytics(RequestContext& ctx) {
  keep_large_buffers_mapped();
  db::LedgerConnection conn = ctx._connect();
  const std::optional<std::string> period = period_filter(ctx._query);
  // The date selectors are checked before the read so that records out of scope are dropped as
  // they stream in; the scope is held as the typed records the report reads.
  const DateSelectors dates =
      _parse_date_selectors(query_value(ctx._query, "date_from"), query_value(ctx._query, "date_to"),
                            query_value(ctx._query, "month"), query_value(ctx._query, "date_month"));
  calc::ReportRecords scoped;
  calc::SummaryTotals totals;
  FeeDistribution fees;
  ModeBreakdown modes;
  std::string storage;
  scoped.records.reserve(_count_report_rows(conn, period));
  _each_report_row(conn, period, [&](const db::RecordRow& row, const calc::RecordMetrics& metrics) {
    using db::RecordField;
    const db::StoredValue& period_name = row[RecordField::PeriodName];
    if (!dates.empty() && !dates.keeps_day_text(_row_date(row), _stored_text_or_empty(period_name, storage))) return;
    calc::ReportRecord r;
    const db::StoredValue& id = row[RecordField::Id];
    r.id = id.type == db::StoredValue::Type::Integer ? id.integer
                                                     : recipe_engine::_record_id(common::Json{{"id", id.to_json()}});
    r.summary = metrics.summary_fields();
    r.value_c = metrics.value_c;
    r.cost_b = metrics.cost_b;
    r.markup_cb = metrics.markup_cb;
    const db::StoredValue& mode = row[RecordField::Mode];
    r.self_or_co = !(mode.is_text() && mode.bytes == "sell") || metrics.self_ratio > 0;
    r.period = period_name.is_text() ? scoped.text_name_index(period_name.bytes) : scoped.name_index(period_name.to_json());
    const db::StoredValue& recipe = row[RecordField::RecipeName];
    r.recipe = !recipe.truthy()   ? scoped.text_name_index("未命名")
               : recipe.is_text() ? scoped.text_name_index(recipe.bytes)
                                  : scoped.name_index(recipe.to_json());
    for (RecordField field : {RecordField::OccurredAt, RecordField::CreatedAt}) {
      const db::StoredValue& time = row[field];
      if (!time.truthy()) continue;
      r.time = scoped.keep_text(time.is_text() ? time.bytes : std::string_view(storage = db::text_form(time)));
      break;
    }
    scoped.records.push_back(r);
    totals.add(r.summary);
    fees.add(metrics.outcome == calc::Outcome::Hit, metrics.effective_fee_rate);
    modes.add(_stored_text_or_empty(mode, storage));
  });
  std::vector<std::string> period_order;
  for (const common::Json& row : _period_rows(conn)) period_order.push_back(_text_form(_member(row, "name")));
  auto [ranking, ranking_meta] = recipe_engine::build_typed_recipe_ranking(conn, scoped);
  common::Json report = calc::build_typed_analytics(
      scoped, period_order, calc::CollectionRanking{std::move(ranking), std::move(ranking_meta)});
  conn.close();

  report["summary"] = totals.finish().to_json();
  report["fee_distribution"] = fees.to_json();
  report["mode_breakdown"] = modes.to_json();
  report["period_order"] = period_order;
  ctx._send_json(report);
  return_freed_memory();
}

void _handle_export_csv(RequestContext& ctx) {
  keep_large_buffers_mapped();
  const std::optional<std::string> period = period_filter(ctx._query);
  db::LedgerConnection conn = ctx._connect();
  // Both checks come before the read so that the file can be written while the rows stream in;
  // the date selectors are checked first, as their message wins over the basis one.
  const DateSelectors dates =
      _parse_date_selectors(query_value(ctx._query, "date_from"), query_value(ctx._query, "date_to"),
                            query_value(ctx._query, "month"), query_value(ctx._query, "date_month"));
  std::string basis = query_value(ctx._query, "basis").value_or("");
  if (basis.empty()) basis = "true";
  basis = common::to_lower(common::strip(basis));
  if (std::find(CSV_BASIS_VALUES.begin(), CSV_BASIS_VALUES.end(), basis) == CSV_BASIS_VALUES.end()) {
    throw ApiError(400, "basis 非法");
  }

  CsvBuffer document;
  document.append(_csv_header());
  std::string storage;
  _each_report_row(conn, period, [&](const db::RecordRow& row, const calc::RecordMetrics& metrics) {
    if (!dates.empty() &&
        !dates.keeps_day_text(_row_date(row), _stored_text_or_empty(row[db::RecordField::PeriodName], storage))) {
      return;
    }
    _append_csv_row(document, row, metrics);
  });
  conn.close();
  ctx._send_bytes(document.view(), "text/csv; charset=utf-8", 200,
                  {{"Content-Disposition", "attachment; filename=\"ledger.csv\""}});
  return_freed_memory();
}

}  // namespace

// The reports' routes sit in three places of the match order, so they register in three groups.
void register_summary_routes(RouteTable& table) {
  table.add("GET", "/api/health", _handle_health);
  table.add("GET", "/api/summary", _handle_summary);
}

void register_analytics_routes(RouteTable& table) { table.add("GET", "/api/analytics", _handle_analytics); }

void register_export_routes(RouteTable& table) { table.add("GET", "/api/export/csv", _handle_export_csv); }

}  // namespace server
