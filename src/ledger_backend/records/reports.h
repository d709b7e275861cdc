#pragma once
// The summary and analytics reports: the figures built here rather than in calc (month
// summaries, the fee-rate distribution of hit records and the count of records per mode), and the
// reads of the ledger that both reports are built from.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ledger_backend/calc/analytics.h"
#include "ledger_backend/calc/record_fields.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/records/enrich.h"
#include "ledger_backend/records/filters.h"

namespace records {

// What the KPI summary reads of each record, typed: a large scope is held in this form when
// only summaries are built from it.
using SummaryInputs = std::vector<calc::SummaryFields>;

// The KPI summary of the inputs at `indices` (in that order); the same figures as
// calc::summarize_records over the records they were read from.
common::Json _summarize_inputs(const SummaryInputs& inputs, const std::vector<std::size_t>& indices);

// One {month, total_count, settled_count, pending_count, true_total_profit, realized_profit,
// total_cost_b, win_rate} per month YYYY-MM of the records' effective days, newest month first;
// records whose effective day is not of the form YYYY-MM-DD are left out.
common::Json _month_summaries(const RecordList& records);
// The same with the records' effective days given (`days[i]` belongs to `records[i]`).
common::Json _month_summaries(const RecordList& records, const std::vector<std::string>& days);
common::Json _month_summaries(const SummaryInputs& inputs, const std::vector<std::string>& days);

// One {fee_rate, count} per distinct effective fee rate (2 decimals) of the hit records ("出货"),
// ascending by rate.
common::Json _fee_distribution(const RecordList& records);

// {sell, co_invest, self, then other modes in order of first appearance} → number of records; a
// missing or empty mode counts as sell.
common::Json _mode_breakdown(const RecordList& records);

// The fee distribution folded record by record: `hit` when the hit status is "出货", the
// effective fee rate as a number (0.0 when it has none).
class FeeDistribution {
 public:
  void add(bool hit, double effective_fee_rate);
  common::Json to_json() const;

 private:
  std::map<double, std::int64_t> counts_;
};

// The mode breakdown folded record by record; `mode` is the mode's text form when it is true,
// "" otherwise.
class ModeBreakdown {
 public:
  void add(std::string_view mode);
  const common::Json& to_json() const { return modes_; }

 private:
  common::Json modes_ = {{"sell", 0}, {"co_invest", 0}, {"self", 0}};
};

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

// Every record of the ledger as the summary reads it: what the KPI summary reads, its effective
// day and its period name (one copy of each distinct name), in ascending id.
struct SummaryLedger {
  SummaryInputs inputs;
  std::vector<std::string> days;
  std::vector<std::uint32_t> period_of;  // index into period_names, per record
  std::vector<PeriodName> period_names;
};

SummaryLedger _read_summary_ledger(db::LedgerConnection& conn);

// The parts of the summary report: the KPI summary of the records in scope (period_name equal to
// `period` when given, passing `dates`), the month summaries and the per-period summaries
// ({...summary, period_name, sort_order, period_id} per period row that has records, in period
// order) of every record, and the application settings. Reads the periods and the settings.
struct SummaryReport {
  common::Json summary;
  common::Json periods;
  common::Json months;
  common::Json settings;
};

SummaryReport _summary_report(db::LedgerConnection& conn, const SummaryLedger& ledger,
                              const std::optional<std::string>& period, const DateSelectors& dates);

// The records of the analytics report as read from the ledger (all, or those of `period`, that
// pass `dates`): the typed records the report and the recipe ranking are built from, their KPI
// totals, fee distribution and mode breakdown, and every period name in display order.
// `read_id` reads an id not stored as an integer, as the recipe ranking reads it.
struct AnalyticsScope {
  calc::ReportRecords records;
  calc::SummaryTotals totals;
  FeeDistribution fees;
  ModeBreakdown modes;
  std::vector<std::string> period_order;
};

AnalyticsScope _read_analytics_scope(db::LedgerConnection& conn, const std::optional<std::string>& period,
                                     const DateSelectors& dates, RecordIdReader read_id);

// The analytics report of `scope` with the recipe ranking of its records (computed by the recipe
// engine): calc's report, then summary, fee_distribution, mode_breakdown and period_order.
common::Json _analytics_report(const AnalyticsScope& scope, calc::CollectionRanking ranking);

}  // namespace records
