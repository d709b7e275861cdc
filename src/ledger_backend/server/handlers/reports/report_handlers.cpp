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
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/server/handlers/records/records_enrich.h"
#include "ledger_backend/server/handlers/records/records_filters.h"
#include "ledger_backend/server/handlers/records/records_query.h"
#include "ledger_backend/server/handlers/records/records_settings.h"
#include "ledger_backend/server/handlers/records/records_values.h"
#include "ledger_backend/server/handlers/reports/records_csv.h"
#include "ledger_backend/server/handlers/reports/records_reports.h"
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

void _handle_summary(RequestContext& ctx) {
  db::LedgerConnection conn = ctx._connect();
  // Every record is held as what the summary reads of it, its period name and effective day.
  SummaryInputs inputs;
  std::vector<std::string> days;
  std::vector<common::Json> period_names;
  calc::detail::SummaryFieldReader reader;
  _each_report_record(conn, std::nullopt, [&](common::Json&& record) {
    inputs.push_back(reader.read(record));
    days.push_back(_record_date(record));
    period_names.push_back(_member(record, "period_name"));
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
    if (period && !is_text(period_names[i], *period)) continue;
    if (!dates.empty() && !dates.keeps_day(days[i], period_names[i])) continue;
    scoped.push_back(i);
  }
  common::Json summary = _summarize_inputs(inputs, scoped);
  common::Json months = _month_summaries(inputs, days);
  RecordList period_rows = _period_rows(conn);
  common::Json settings = _app_settings(conn);
  conn.close();

  std::unordered_map<std::string, std::vector<std::size_t>> by_period;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (period_names[i].is_string()) by_period[period_names[i].get<std::string>()].push_back(i);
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
  db::LedgerConnection conn = ctx._connect();
  const std::optional<std::string> period = period_filter(ctx._query);
  // The date selectors are checked before the read so that records out of scope are dropped as
  // they stream in; the scope is held in the smaller form that carries everything the report
  // reads.
  const DateSelectors dates =
      _parse_date_selectors(query_value(ctx._query, "date_from"), query_value(ctx._query, "date_to"),
                            query_value(ctx._query, "month"), query_value(ctx._query, "date_month"));
  RecordList scoped;
  _each_report_record(conn, period, [&](common::Json&& record) {
    if (dates.empty() || dates.keeps(record)) scoped.push_back(_analytics_view(std::move(record)));
  });
  std::vector<std::string> period_order;
  for (const common::Json& row : _period_rows(conn)) period_order.push_back(_text_form(_member(row, "name")));
  common::Json report = calc::build_analytics(scoped, period_order, &conn);
  conn.close();

  report["summary"] = calc::summarize_records(scoped);
  report["fee_distribution"] = _fee_distribution(scoped);
  report["mode_breakdown"] = _mode_breakdown(scoped);
  report["period_order"] = period_order;
  ctx._send_json(report);
  return_freed_memory();
}

void _handle_export_csv(RequestContext& ctx) {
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

  std::string document = _csv_header();
  _each_report_record(conn, period, [&](common::Json&& record) {
    if (dates.empty() || dates.keeps(record)) _append_csv_line(document, record);
  });
  conn.close();
  ctx._send_bytes(document, "text/csv; charset=utf-8", 200,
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
