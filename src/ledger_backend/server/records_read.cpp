// GET /api/records, /api/summary, /api/health, /api/analytics and /api/export/csv: the read-only
// endpoints of the ledger. Each opens its own connection, reads the records once and does the
// rest in memory; the connection is closed before the answer is built wherever nothing else needs
// it.
#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ledger_backend/calc/analytics.h"
#include "ledger_backend/calc/summary.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/recipe_engine/ranking.h"
#include "ledger_backend/recipe_engine/recipe_filter.h"
#include "ledger_backend/server/http_server.h"
#include "ledger_backend/server/records_csv.h"
#include "ledger_backend/server/records_enrich.h"
#include "ledger_backend/server/records_filters.h"
#include "ledger_backend/server/records_list.h"
#include "ledger_backend/server/records_reports.h"
#include "ledger_backend/server/records_settings.h"
#include "ledger_backend/server/records_values.h"
#include "ledger_backend/server/request_handler.h"

namespace server {

namespace {

QueryValue query_value(const std::map<std::string, std::string>& query, const std::string& name) {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

// A period filter: the value as given (not trimmed), none when absent or empty.
std::optional<std::string> period_filter(const std::map<std::string, std::string>& query) {
  QueryValue value = query_value(query, "period");
  if (value && value->empty()) return std::nullopt;
  return value;
}

bool excel_exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

common::Json text_or_null(const std::string& text) { return text.empty() ? common::Json() : common::Json(text); }

// A read over the whole ledger leaves hundreds of megabytes freed inside the allocator of the
// thread that served it; without handing them back, every worker thread keeps its own high-water
// mark resident long after the answer is sent.
void return_freed_memory() { ::malloc_trim(0); }

bool is_text(const common::Json& value, const std::string& expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

}  // namespace

void LedgerRequestHandler::_handle_list_records() {
  const std::string recipe_key = common::strip(query_value(_query, "recipe_key").value_or(""));
  const std::string furnace_ids_raw = common::strip(query_value(_query, "furnace_ids").value_or(""));
  const std::optional<std::string> period = period_filter(_query);

  db::LedgerConnection conn = _connect();

  // Every query value is checked, in the order the filters apply, before the records are read, so
  // the records can be filtered while they stream in.
  std::optional<std::set<std::int64_t>> id_set;
  if (!furnace_ids_raw.empty()) id_set = _parse_furnace_ids(furnace_ids_raw);
  const DateSelectors dates =
      _parse_date_selectors(query_value(_query, "date_from"), query_value(_query, "date_to"),
                            query_value(_query, "month"), query_value(_query, "date_month"));
  const std::string status = query_value(_query, "status").value_or("");
  std::string filter_name = query_value(_query, "filter").value_or("");
  if (filter_name.empty()) filter_name = "all";
  const NamedFilter filter = _named_filter(filter_name);
  const std::string search = common::to_lower(common::strip(query_value(_query, "search").value_or("")));
  std::string order = query_value(_query, "order").value_or("");
  if (order.empty()) order = "desc";
  order = common::to_lower(common::strip(order));
  if (order != "asc" && order != "desc") throw ApiError(400, "order 必须是 asc 或 desc");
  const std::int64_t page = _int_param("page", 1);
  const std::int64_t page_size = _int_param("page_size", 200);
  if (page < 1) throw ApiError(400, "page 必须从 1 开始");
  if (page_size < 1 || page_size > 2000) throw ApiError(400, "page_size 必须在 1 到 2000 之间");

  auto keeps = [&](const common::Json& record) {
    if (id_set) {
      const common::Json& id = _member(record, "id");
      if (!id.is_number_integer() || !id_set->count(id.get<std::int64_t>())) return false;
    }
    if (!dates.empty() && !dates.keeps(record)) return false;
    if (!status.empty() && !is_text(_member(record, "sale_status"), status)) return false;
    if (!_passes_filter(record, filter)) return false;
    return search.empty() || _search_match(record, search);
  };

  // A matching record is held as its id, sort time and what the summary reads of it only; the
  // records of the requested page are read again, whole, inside the same read transaction.
  struct Match {
    std::int64_t id;
    std::string time;
    calc::SummaryFields fields;
  };
  std::vector<Match> matches;
  calc::SummaryFieldReader reader;
  RecordList recipe_input;
  conn.execute("BEGIN");
  const double rate = _each_report_record(conn, period, [&](common::Json&& record) {
    const common::Json& id = _member(record, "id");
    if (!recipe_key.empty()) recipe_input.push_back(common::Json{{"id", id}});
    if (!keeps(record)) return;
    matches.push_back({id.is_number_integer() ? id.get<std::int64_t>() : 0, _record_timestamp(record),
                       reader.read(record)});
  });
  if (!recipe_key.empty()) {
    // The recipe classification sees every record of the read and reads only their ids.
    std::set<std::int64_t> in_recipe;
    for (const common::Json& kept : recipe_engine::filter_records_by_recipe_key(conn, std::move(recipe_input), recipe_key)) {
      in_recipe.insert(_member(kept, "id").get<std::int64_t>());
    }
    std::erase_if(matches, [&](const Match& m) { return !in_recipe.count(m.id); });
  }

  auto ascending = [](const Match& a, const Match& b) {
    int c = a.time.compare(b.time);
    return c != 0 ? c < 0 : a.id < b.id;
  };
  if (order == "desc") {
    std::stable_sort(matches.begin(), matches.end(), [&](const Match& a, const Match& b) { return ascending(b, a); });
  } else {
    std::stable_sort(matches.begin(), matches.end(), ascending);
  }
  calc::SummaryTotals totals;
  for (const Match& m : matches) totals.add(m.fields);
  common::Json summary = totals.finish().to_json();

  auto [first, last] = _page_bounds(matches.size(), page, page_size);
  common::Json items = common::Json::array();
  if (first < last) {
    std::string marks;
    db::Params ids;
    for (std::size_t i = first; i < last; ++i) {
      marks += marks.empty() ? "?" : ", ?";
      ids.push_back(matches[i].id);
    }
    std::unordered_map<std::int64_t, common::Json> page_records;
    conn.for_each_row("SELECT * FROM furnace_records WHERE id IN (" + marks + ")", ids, [&](const db::Row& row) {
      std::int64_t id = row["id"].get<std::int64_t>();
      page_records.emplace(id, _enrich(_row_object(row), rate));
      return true;
    });
    for (std::size_t i = first; i < last; ++i) items.push_back(std::move(page_records.at(matches[i].id)));
  }
  conn.commit();
  conn.close();

  common::Json answer = common::Json::object();
  answer["items"] = std::move(items);
  answer["total"] = matches.size();
  answer["page"] = page;
  answer["page_size"] = page_size;
  answer["summary"] = std::move(summary);
  _send_json(answer);
  return_freed_memory();
}

void LedgerRequestHandler::_handle_summary() {
  db::LedgerConnection conn = _connect();
  // Every record is held as what the summary reads of it, its period name and effective day.
  SummaryInputs inputs;
  std::vector<std::string> days;
  std::vector<common::Json> period_names;
  calc::SummaryFieldReader reader;
  _each_report_record(conn, std::nullopt, [&](common::Json&& record) {
    inputs.push_back(reader.read(record));
    days.push_back(_record_date(record));
    period_names.push_back(_member(record, "period_name"));
  });

  const std::optional<std::string> period = period_filter(_query);
  const std::string date_from = _parse_day_param(query_value(_query, "date_from"), "date_from");
  const std::string date_to = _parse_day_param(query_value(_query, "date_to"), "date_to");
  const std::string month = _parse_month_param(query_value(_query, "month"));
  const std::string date_month = _parse_month_param(query_value(_query, "date_month"), "date_month");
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

  std::string basis = query_value(_query, "basis").value_or("");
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
  meta["excel_path"] = server().excel_path;
  meta["excel_exists"] = excel_exists(server().excel_path);

  common::Json answer = common::Json::object();
  answer["summary"] = std::move(summary);
  answer["periods"] = std::move(periods);
  answer["months"] = std::move(months);
  answer["meta"] = std::move(meta);
  _send_json(answer);
  return_freed_memory();
}

void LedgerRequestHandler::_handle_health() {
  std::int64_t count = 0;
  {
    db::LedgerConnection conn = _connect();
    std::optional<db::Row> row = conn.query_one("SELECT COUNT(*) AS c FROM furnace_records");
    if (row) count = (*row)["c"].get<std::int64_t>();
  }
  common::Json answer = common::Json::object();
  answer["ok"] = true;
  answer["db_path"] = server().db_path;
  answer["excel_path"] = server().excel_path;
  answer["excel_exists"] = excel_exists(server().excel_path);
  answer["record_count"] = count;
  _send_json(answer);
}

void LedgerRequestHandler::_handle_analytics() {
  db::LedgerConnection conn = _connect();
  const std::optional<std::string> period = period_filter(_query);
  // The date selectors are checked before the read so that records out of scope are dropped as
  // they stream in; the scope is held in the smaller form that carries everything the report
  // reads.
  const DateSelectors dates =
      _parse_date_selectors(query_value(_query, "date_from"), query_value(_query, "date_to"),
                            query_value(_query, "month"), query_value(_query, "date_month"));
  RecordList scoped;
  _each_report_record(conn, period, [&](common::Json&& record) {
    if (dates.empty() || dates.keeps(record)) scoped.push_back(_analytics_view(std::move(record)));
  });
  std::vector<std::string> period_order;
  for (const common::Json& row : _period_rows(conn)) period_order.push_back(_text_form(_member(row, "name")));
  auto [ranking, ranking_meta] = recipe_engine::build_recipe_ranking_v2(conn, scoped);
  common::Json report =
      calc::build_analytics(scoped, period_order, calc::CollectionRanking{std::move(ranking), std::move(ranking_meta)});
  conn.close();

  report["summary"] = calc::summarize_records(scoped);
  report["fee_distribution"] = _fee_distribution(scoped);
  report["mode_breakdown"] = _mode_breakdown(scoped);
  report["period_order"] = period_order;
  _send_json(report);
  return_freed_memory();
}

void LedgerRequestHandler::_handle_export_csv() {
  const std::optional<std::string> period = period_filter(_query);
  db::LedgerConnection conn = _connect();
  // Both checks come before the read so that the file can be written while the rows stream in;
  // the date selectors are checked first, as their message wins over the basis one.
  const DateSelectors dates =
      _parse_date_selectors(query_value(_query, "date_from"), query_value(_query, "date_to"),
                            query_value(_query, "month"), query_value(_query, "date_month"));
  std::string basis = query_value(_query, "basis").value_or("");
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
  _send_bytes(document, "text/csv; charset=utf-8", 200,
              {{"Content-Disposition", "attachment; filename=\"ledger.csv\""}});
  return_freed_memory();
}

}  // namespace server
