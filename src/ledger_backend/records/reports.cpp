/*
 * Condenses ledger records into the summary and analytics reports. For the summary,
 * _read_summary_ledger streams the records once into parallel arrays, and _summary_report then
 * groups them by index for the chosen scope, the months and the periods. For analytics,
 * _read_analytics_scope filters while streaming and fills records, totals, fees and modes in the
 * same pass, which _analytics_report turns into JSON. The RecordList functions feed the same
 * accumulators from records already in memory.
 */
#include "ledger_backend/records/reports.h"

#include <map>
#include <string>
#include <utility>

#include "ledger_backend/calc/summary.h"
#include "ledger_backend/common/decimal.h"
#include "ledger_backend/records/settings.h"
#include "ledger_backend/records/values.h"

namespace records {

namespace {

// The part of a full summary that a month entry repeats; each name must match a key written by the
// summary's to_json.
constexpr std::string_view kMonthKeys[] = {"total_count",     "settled_count", "pending_count", "true_total_profit",
                                           "realized_profit", "total_cost_b",  "win_rate"};

}  // namespace

// Picks records by index, so scope, month and period groups can overlap and share one array
// without copying it. The indices are not checked and must lie inside inputs.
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
  // Inputs stay aligned with days by index. Records without a proper day keep a default entry,
  // which the overload below skips by the same form test.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (_matches_day_form(days[i])) inputs[i] = reader.read(records[i]);
  }
  return _month_summaries(inputs, days);
}

common::Json _month_summaries(const SummaryInputs& inputs, const std::vector<std::string>& days) {
  // The greater comparison puts the newest month first, which works because YYYY-MM keys sort as
  // text in calendar order.
  std::map<std::string, std::vector<std::size_t>, std::greater<>> buckets;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (!_matches_day_form(days[i])) continue;
    // The first 7 characters are the month: 2024-03-15 goes into the bucket 2024-03.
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
  FeeDistribution distribution;
  for (const common::Json& record : records) {
    // The typed path tests metrics.outcome for a hit; here the same accumulator is fed by
    // comparing the status text, and a status that is not text counts as no hit.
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
  // Rounding before the lookup puts nearly equal rates into one bucket: 12.301 and 12.304 both
  // count under 12.3. A rate seen for the first time starts from zero.
  if (hit) counts_[common::round_to(effective_fee_rate, 2)] += 1;
}

common::Json FeeDistribution::to_json() const {
  common::Json buckets = common::Json::array();
  for (const auto& [rate, count] : counts_) buckets.push_back({{"fee_rate", rate}, {"count", count}});
  return buckets;
}

void ModeBreakdown::add(std::string_view mode) {
  // Records without a mode are counted together with the sell records.
  if (mode.empty()) mode = "sell";
  common::Json& count = modes_[std::string(mode)];
  // Looking up a new mode creates a null value, which is how its first record is recognised.
  count = count.is_null() ? 1 : count.get<std::int64_t>() + 1;
}

SummaryLedger _read_summary_ledger(db::LedgerConnection& conn) {
  SummaryLedger ledger;
  // Each distinct period name is stored once and records refer to it by position: the names A, B,
  // A give period_names [A, B] and period_of [0, 1, 0].
  std::unordered_map<PeriodName, std::uint32_t, PeriodNameHash> period_index;
  PeriodName name;
  std::string storage;
  const std::size_t expected = _count_report_rows(conn, std::nullopt);
  ledger.inputs.reserve(expected);
  ledger.days.reserve(expected);
  ledger.period_of.reserve(expected);
  _each_report_row(conn, std::nullopt, [&](const db::RecordRow& row, const calc::RecordMetrics& metrics) {
    // One push into each of inputs, days and period_of per row keeps them the same length;
    // _summary_report relies on index i meaning the same record in all three.
    ledger.inputs.push_back(metrics.summary_fields());
    ledger.days.push_back(_row_date(row));
    const db::StoredValue& stored = row[db::RecordField::PeriodName];
    // Kept beside the text because a name stored as a number also has a text form. The month
    // selector may compare that form, but the period selection and the period groups accept real
    // text names alone.
    name.is_text = stored.is_text();
    name.text.assign(_stored_text_or_empty(stored, storage));
    // The size before the push below is the position a new name will get; for a known name
    // try_emplace changes nothing and returns the earlier position.
    auto [it, added] = period_index.try_emplace(name, static_cast<std::uint32_t>(ledger.period_names.size()));
    if (added) ledger.period_names.push_back(name);
    ledger.period_of.push_back(it->second);
  });
  return ledger;
}

SummaryReport _summary_report(db::LedgerConnection& conn, const SummaryLedger& ledger,
                              const std::optional<std::string>& period, const DateSelectors& dates) {
  const SummaryInputs& inputs = ledger.inputs;
  // The scope narrows the main summary alone; the months and periods further down are built from
  // the whole ledger.
  std::vector<std::size_t> scoped;
  scoped.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const PeriodName& record_period = ledger.period_names[ledger.period_of[i]];
    if (period && !(record_period.is_text && record_period.text == *period)) continue;
    if (!dates.empty() && !dates.keeps_day_text(ledger.days[i], record_period.text)) continue;
    scoped.push_back(i);
  }
  SummaryReport report;
  report.summary = _summarize_inputs(inputs, scoped);
  report.months = _month_summaries(inputs, ledger.days);
  // Period rows and settings come from the connection at this point, not from the ledger passed
  // in.
  const RecordList period_rows = _period_rows(conn);
  report.settings = _app_settings(conn);

  std::unordered_map<std::string, std::vector<std::size_t>> by_period;
  // Groups the records once, so each period row below needs a lookup and not another pass over all
  // records.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const PeriodName& record_period = ledger.period_names[ledger.period_of[i]];
    if (record_period.is_text) by_period[record_period.text].push_back(i);
  }
  report.periods = common::Json::array();
  for (const common::Json& row : period_rows) {
    const common::Json& name = _member(row, "name");
    if (!name.is_string()) continue;
    auto it = by_period.find(name.get<std::string>());
    // A period without records gets no entry, and records whose period has no row appear in none.
    // The entries follow the order of the period rows.
    if (it == by_period.end()) continue;
    common::Json entry = _summarize_inputs(inputs, it->second);
    entry["period_name"] = name;
    entry["sort_order"] = _member(row, "sort_order");
    entry["period_id"] = _member(row, "id");
    report.periods.push_back(std::move(entry));
  }
  return report;
}

AnalyticsScope _read_analytics_scope(db::LedgerConnection& conn, const std::optional<std::string>& period,
                                     const DateSelectors& dates, RecordIdReader read_id) {
  AnalyticsScope scope;
  calc::ReportRecords& scoped = scope.records;
  std::string storage;
  scoped.records.reserve(_count_report_rows(conn, period));
  _each_report_row(conn, period, [&](const db::RecordRow& row, const calc::RecordMetrics& metrics) {
    using db::RecordField;
    const db::StoredValue& period_name = row[RecordField::PeriodName];
    // Returns before anything is added, so the records, totals, fees and modes all cover exactly
    // the same rows.
    if (!dates.empty() && !dates.keeps_day_text(_row_date(row), _stored_text_or_empty(period_name, storage))) return;
    calc::ReportRecord r;
    r.id = _row_id(row, read_id);
    r.summary = metrics.summary_fields();
    r.value_c = metrics.value_c;
    r.cost_b = metrics.cost_b;
    r.markup_cb = metrics.markup_cb;
    const db::StoredValue& mode = row[RecordField::Mode];
    // The same test as the self_or_co filter of the record list; the two need to change together.
    r.self_or_co = !(mode.is_text() && mode.bytes == "sell") || metrics.self_ratio > 0;
    r.period = period_name.is_text() ? scoped.text_name_index(period_name.bytes) : scoped.name_index(period_name.to_json());
    const db::StoredValue& recipe = row[RecordField::RecipeName];
    // Records with a null or empty recipe name share one placeholder name and so form a group of
    // their own instead of dropping out.
    r.recipe = !recipe.truthy()   ? scoped.text_name_index("未命名")
               : recipe.is_text() ? scoped.text_name_index(recipe.bytes)
                                  : scoped.name_index(recipe.to_json());
    // The first time that is set wins, so created_at counts when occurred_at is empty; with
    // neither, r.time keeps its default.
    for (RecordField field : {RecordField::OccurredAt, RecordField::CreatedAt}) {
      const db::StoredValue& time = row[field];
      if (!time.truthy()) continue;
      // Assigning to storage first gives the view a text that outlives the expression. The buffer
      // is reused by later calls, so the text goes to keep_text at once.
      r.time = scoped.keep_text(time.is_text() ? time.bytes : std::string_view(storage = db::text_form(time)));
      break;
    }
    scoped.records.push_back(r);
    scope.totals.add(r.summary);
    scope.fees.add(metrics.outcome == calc::Outcome::Hit, metrics.effective_fee_rate);
    scope.modes.add(_stored_text_or_empty(mode, storage));
  });
  // Takes the names of all period rows, whatever period and dates were selected.
  for (const common::Json& row : _period_rows(conn)) scope.period_order.push_back(_text_form(_member(row, "name")));
  return scope;
}

common::Json _analytics_report(const AnalyticsScope& scope, calc::CollectionRanking ranking) {
  // The scope is read and not changed, so one scope can serve several reports with different
  // rankings. The keys below are added to the object that the typed analytics return.
  common::Json report = calc::build_typed_analytics(scope.records, scope.period_order, std::move(ranking));
  report["summary"] = scope.totals.finish().to_json();
  report["fee_distribution"] = scope.fees.to_json();
  report["mode_breakdown"] = scope.modes.to_json();
  report["period_order"] = scope.period_order;
  return report;
}

}  // namespace records
