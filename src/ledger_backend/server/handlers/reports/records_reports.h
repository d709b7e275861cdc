#pragma once
// The figures of the summary and analytics endpoints that are built here rather than in calc:
// month summaries, the fee-rate distribution of hit records and the count of records per mode.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_backend/calc/record_fields.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/server/handlers/records/records_enrich.h"

namespace server {

// What the KPI summary reads of each record, typed: a large scope is held in this form when
// only summaries are built from it.
using SummaryInputs = std::vector<calc::SummaryFields>;

// The KPI summary of the inputs at `indices` (in that order); the same figures as
// _summarize_selected over the records they were read from.
common::Json _summarize_inputs(const SummaryInputs& inputs, const std::vector<std::size_t>& indices);

// One {month, total_count, settled_count, pending_count, true_total_profit, realized_profit,
// total_cost_b, win_rate} per month YYYY-MM of the records' effective days, newest month first;
// records whose effective day is not of the form YYYY-MM-DD are left out.
common::Json _month_summaries(const RecordList& records);
// The same with the records' effective days given (`days[i]` belongs to `records[i]`), for
// callers that hold only summary views.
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

}  // namespace server
