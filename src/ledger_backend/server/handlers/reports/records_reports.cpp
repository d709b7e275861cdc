/*
 * Builds report figures by folding records into month groups, fee-rate counts and mode counts. The
 * month overloads form a chain: records give their days, records with days give typed inputs, and
 * the last overload groups those and summarises each group. Within the chain, position i in one
 * list belongs to position i in the others. The fee and mode functions only feed their accumulator
 * classes, which can equally be fed one record at a time.
 */
#include "ledger_backend/server/handlers/reports/records_reports.h"

#include <map>
#include <string>
#include <utility>

#include "ledger_backend/calc/summary.h"
#include "ledger_backend/common/decimal.h"
#include "ledger_backend/server/handlers/records/records_values.h"

namespace server {

namespace {

constexpr std::string_view kMonthKeys[] = {"total_count",     "settled_count", "pending_count", "true_total_profit",
                                           "realized_profit", "total_cost_b",  "win_rate"};

}  // namespace

common::Json _summarize_inputs(const SummaryInputs& inputs, const std::vector<std::size_t>& indices) {
  calc::SummaryTotals totals;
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
  calc::SummaryFieldReader reader;
  // Only the records that fall into a month are read.
  SummaryInputs inputs(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // A skipped record keeps its default entry so that the indices still line up with days. The
    // grouping overload applies the same test and never counts that entry.
    if (_matches_day_form(days[i])) inputs[i] = reader.read(records[i]);
  }
  return _month_summaries(inputs, days);
}

common::Json _month_summaries(const SummaryInputs& inputs, const std::vector<std::string>& days) {
  // Descending text order puts the newest month first, because YYYY-MM sorts as text in time
  // order.
  std::map<std::string, std::vector<std::size_t>, std::greater<>> buckets;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (!_matches_day_form(days[i])) continue;
    // "2024-03-05" goes into the group "2024-03". Indices are added in input order, and the
    // summary reads them in that order.
    buckets[_first_code_points(days[i], 7)].push_back(i);
  }
  common::Json months = common::Json::array();
  for (const auto& [month, indices] : buckets) {
    common::Json summary = _summarize_inputs(inputs, indices);
    common::Json entry = common::Json::object();
    entry["month"] = month;
    // Copies only the figures named in kMonthKeys, in that order, out of the full summary.
    for (std::string_view key : kMonthKeys) entry[std::string(key)] = summary[std::string(key)];
    months.push_back(std::move(entry));
  }
  return months;
}

common::Json _fee_distribution(const RecordList& records) {
  FeeDistribution distribution;
  for (const common::Json& record : records) {
    const common::Json& hit = _member(record, "hit_status");
    distribution.add(hit.is_string() && hit.get_ref<const std::string&>() == "出货",
                     _number_or_zero(_member(record, "effective_fee_rate")));
  }
  return distribution.to_json();
}

common::Json _mode_breakdown(const RecordList& records) {
  ModeBreakdown breakdown;
  for (const common::Json& record : records) breakdown.add(_text_or_empty(_member(record, "mode")));
  return breakdown.to_json();
}

void FeeDistribution::add(bool hit, double effective_fee_rate) {
  // Rounding before the look-up is what makes near-equal rates share one count: 0.049 and 0.051
  // both become 0.05. Without it, tiny differences between doubles would make separate entries.
  if (hit) counts_[common::round_to(effective_fee_rate, 2)] += 1;
}

common::Json FeeDistribution::to_json() const {
  common::Json buckets = common::Json::array();
  for (const auto& [rate, count] : counts_) buckets.push_back({{"fee_rate", rate}, {"count", count}});
  return buckets;
}

void ModeBreakdown::add(std::string_view mode) {
  if (mode.empty()) mode = "sell";
  // operator[] adds an unseen mode as null, which the next line turns into 1. The three preset
  // modes start at 0, so they appear even without records.
  common::Json& count = modes_[std::string(mode)];
  count = count.is_null() ? 1 : count.get<std::int64_t>() + 1;
}

}  // namespace server
