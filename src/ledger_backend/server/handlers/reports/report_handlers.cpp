// GET /api/summary, /api/health, /api/analytics and /api/export/csv: the reports over the ledger.
// The records module reads the records once and builds the figures; each handler opens its own
// connection, closes it before the answer is written wherever nothing else needs it, and answers.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ledger_backend/common/unicode.h"
#include "ledger_backend/recipe_engine/classify.h"
#include "ledger_backend/recipe_engine/ranking.h"
#include "ledger_backend/records/csv.h"
#include "ledger_backend/records/reports.h"
#include "ledger_backend/records/values.h"
#include "ledger_backend/records/writes.h"
#include "ledger_backend/server/handlers/records/records_query.h"
#include "ledger_backend/server/http_connection.h"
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
  keep_large_buffers_mapped();
  db::LedgerConnection conn = ctx._connect();
  const records::SummaryLedger ledger = records::_read_summary_ledger(conn);

  const std::optional<std::string> period = period_filter(ctx._query);
  const std::string date_from = records::_parse_day_param(query_value(ctx._query, "date_from"), "date_from");
  const std::string date_to = records::_parse_day_param(query_value(ctx._query, "date_to"), "date_to");
  const std::string month = records::_parse_month_param(query_value(ctx._query, "month"));
  const std::string date_month = records::_parse_month_param(query_value(ctx._query, "date_month"), "date_month");
  const records::DateSelectors dates = records::_parse_date_selectors(date_from, date_to, month, date_month);

  records::SummaryReport report = records::_summary_report(conn, ledger, period, dates);
  conn.close();

  std::string basis = query_value(ctx._query, "basis").value_or("");
  basis = basis.empty() ? "true" : common::to_lower(basis);

  const common::Json& settings = report.settings;
  common::Json meta = common::Json::object();
  meta["est_sell_fee_rate"] = records::_member(settings, "est_sell_fee_rate");
  meta["default_period"] = records::_member(settings, "default_period");
  meta["basis"] = basis;
  meta["period_filter"] = period ? common::Json(*period) : common::Json();
  meta["date_from"] = text_or_null(date_from);
  meta["date_to"] = text_or_null(date_to);
  meta["month_filter"] = text_or_null(month);
  meta["date_month_filter"] = text_or_null(date_month);
  meta["pending_count"] = report.summary["pending_count"];
  meta["in_progress_count"] = report.summary["in_progress_count"];
  meta["record_count"] = report.summary["total_count"];
  meta["all_record_count"] = ledger.inputs.size();
  meta["excel_path"] = ctx.server().excel_path;
  meta["excel_exists"] = excel_exists(ctx.server().excel_path);

  common::Json answer = common::Json::object();
  answer["summary"] = std::move(report.summary);
  answer["periods"] = std::move(report.periods);
  answer["months"] = std::move(report.months);
  answer["meta"] = std::move(meta);
  ctx._send_json(answer);
  return_freed_memory();
}

void _handle_health(RequestContext& ctx) {
  std::int64_t count = 0;
  {
    db::LedgerConnection conn = ctx._connect();
    count = records::_record_count(conn);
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
  // they stream in.
  const records::DateSelectors dates = date_selectors(ctx._query);
  const records::AnalyticsScope scope = records::_read_analytics_scope(conn, period, dates, recipe_engine::_record_id);
  auto [ranking, ranking_meta] = recipe_engine::build_typed_recipe_ranking(conn, scope.records);
  common::Json report =
      records::_analytics_report(scope, calc::CollectionRanking{std::move(ranking), std::move(ranking_meta)});
  conn.close();
  ctx._send_json(report);
  return_freed_memory();
}

void _handle_export_csv(RequestContext& ctx) {
  keep_large_buffers_mapped();
  const std::optional<std::string> period = period_filter(ctx._query);
  db::LedgerConnection conn = ctx._connect();
  // Both checks come before the read so that the file can be written while the rows stream in;
  // the date selectors are checked first, as their message wins over the basis one.
  const records::DateSelectors dates = date_selectors(ctx._query);
  records::_csv_basis(query_value(ctx._query, "basis"));

  auto document = std::make_shared<records::CsvBuffer>();
  records::_write_csv(conn, period, dates, *document);
  conn.close();
  // Handed over whole: what the socket does not take is held as the document, not a copy of it.
  const SharedAnswerBytes handed(document, document->view());
  ctx._send_bytes(document->view(), "text/csv; charset=utf-8", 200,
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
