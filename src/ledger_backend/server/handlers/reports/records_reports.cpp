#include "ledger_backend/server/handlers/reports/records_reports.h"

#include <map>
#include <string>
#include <utility>

#include "ledger_backend/calc/summary.h"
#include "ledger_backend/common/decimal.h"
#include "ledger_backend/server/handlers/records/records_values.h"

namespace server {

namespace {

// What calc's KPI summary reads of a record.
const std::vector<std::string_view> kSummaryKeys = {
    "cost_b",     "settlement_excel_raw", "computed_fee_g", "is_non_standard_fee",   "needs_note",
    "hit_status", "sale_status",          "output_value_e", "unrealized_est_profit", "realized_profit"};

// What the analytics report (with its recipe ranking, its summaries and trends) and the figures
// added beside it read of a record.
const std::vector<std::string_view> kAnalyticsKeys = {
    "id",          "period_name",    "recipe_name",        "mode",           "self_ratio",
    "cost_b",      "value_c",        "output_value_e",     "sale_status",    "occurred_at",
    "created_at",  "computed_fee_g", "effective_fee_rate", "is_non_standard_fee", "needs_note",
    "hit_status",  "markup_cb",      "settlement_excel_raw", "realized_profit", "unrealized_est_profit"};

constexpr std::string_view kMonthKeys[] = {"total_count",     "settled_count", "pending_count", "true_total_profit",
                                           "realized_profit", "total_cost_b",  "win_rate"};

}  // namespace

common::Json _summary_view(const common::Json& record) { return _project(record, kSummaryKeys); }

common::Json _analytics_view(const common::Json& record) { return _project(record, kAnalyticsKeys); }

common::Json _analytics_view(common::Json&& record) { return _project(std::move(record), kAnalyticsKeys); }

common::Json _summarize_selected(const RecordList& records, const std::vector<std::size_t>& indices) {
  // The reader looks up only the summary's keys, so whole records are read in place.
  calc::detail::SummaryFieldReader reader;
  calc::detail::SummaryTotals totals;
  for (std::size_t index : indices) totals.add(reader.read(records[index]));
  return totals.finish().to_json();
}

common::Json _summarize_inputs(const SummaryInputs& inputs, const std::vector<std::size_t>& indices) {
  calc::detail::SummaryTotals totals;
  for (std::size_t index : indices) totals.add(inputs[index]);
  return totals.finish().to_json();
}

common::Json _month_summaries(const RecordList& records) {
  std::vector<std::string> days;
  days.reserve(records.size());
  for (const common::Json& record : records) days.push_back(_record_date(record));
  return _month_summaries(records, days);
}

common::Json _month_summaries(const RecordList& records, const std::vector<std::string>& days) {
  calc::detail::SummaryFieldReader reader;
  // Only the records that fall into a month are read.
  SummaryInputs inputs(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (_matches_day_form(days[i])) inputs[i] = reader.read(records[i]);
  }
  return _month_summaries(inputs, days);
}

common::Json _month_summaries(const SummaryInputs& inputs, const std::vector<std::string>& days) {
  std::map<std::string, std::vector<std::size_t>, std::greater<>> buckets;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (!_matches_day_form(days[i])) continue;
    buckets[_first_code_points(days[i], 7)].push_back(i);
  }
  common::Json months = common::Json::array();
  for (const auto& [month, indices] : buckets) {
    common::Json summary = _summarize_inputs(inputs, indices);
    common::Json entry = common::Json::object();
    entry["month"] = month;
    for (std::string_view key : kMonthKeys) entry[std::string(key)] = summary[std::string(key)];
    months.push_back(std::move(entry));
  }
  return months;
}

common::Json _fee_distribution(const RecordList& records) {
  std::map<double, std::int64_t> counts;
  for (const common::Json& record : records) {
    const common::Json& hit = _member(record, "hit_status");
    if (!hit.is_string() || hit.get_ref<const std::string&>() != "出货") continue;
    counts[common::round_to(_number_or_zero(_member(record, "effective_fee_rate")), 2)] += 1;
  }
  common::Json buckets = common::Json::array();
  for (const auto& [rate, count] : counts) buckets.push_back({{"fee_rate", rate}, {"count", count}});
  return buckets;
}

common::Json _mode_breakdown(const RecordList& records) {
  common::Json modes = {{"sell", 0}, {"co_invest", 0}, {"self", 0}};
  for (const common::Json& record : records) {
    std::string mode = _text_or_empty(_member(record, "mode"));
    if (mode.empty()) mode = "sell";
    common::Json& count = modes[mode];
    count = count.is_null() ? 1 : count.get<std::int64_t>() + 1;
  }
  return modes;
}

}  // namespace server
