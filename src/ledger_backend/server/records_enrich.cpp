/*
 * Turns furnace_records rows into JSON records with computed metrics, in two ways.
 * _enriched_records() loads full rows into a list and adds the metrics and API conversions in
 * place, while _each_report_record() passes a narrower set of columns through the metrics one row
 * at a time, so the caller decides what is held. Both read the estimated sell fee rate once before
 * the rows, so one read applies a single rate throughout. The date and timestamp helpers then
 * derive a record's day and sort text.
 */
#include "ledger_backend/server/records_enrich.h"

#include <algorithm>
#include <utility>

#include "ledger_backend/calc/metrics.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/server/records_settings.h"
#include "ledger_backend/server/records_values.h"

namespace server {

namespace {

// Lock lists are decoded leniently: whatever cannot be read is shown as no locks at all.
common::Json decode_locks(const common::Json& stored) {
  if (!_is_truthy(stored)) return common::Json::array();
  if (!stored.is_string()) return common::Json::array();
  try {
    return common::parse_json(stored.get_ref<const std::string&>());
  } catch (const common::JsonParseError&) {
    return common::Json::array();
  }
}

void add_api_conversions(common::Json& record) {
  record["user_locked_fields"] = decode_locks(_member(record, "user_locked_fields"));
  record["is_excel_orphan"] = _is_truthy(_member(record, "is_excel_orphan"));
}

}  // namespace

// Appends straight to the object's underlying storage, without looking for an existing key, so the
// column names of the query must be distinct. Names and values are paired by position, up to the
// shorter of the two.
common::Json _row_object(const db::Row& row) {
  // The metric keys are appended to this object later; reserving them now saves a reallocation.
  constexpr std::size_t kMetricKeys = 21;
  common::Json object = common::Json::object();
  auto& members = object.get_ref<common::Json::object_t&>();
  const std::vector<std::string>& names = row.columns();
  const std::vector<common::Json>& values = row.values();
  const std::size_t count = std::min(names.size(), values.size());
  members.reserve(count + kMetricKeys);
  for (std::size_t i = 0; i < count; ++i) members.emplace_back(names[i], values[i]);
  return object;
}

// The result follows the record's key order, not that of `keys`, and a key the record lacks is
// left out: {id, note, mode} projected on (mode, id) gives {id, mode}.
common::Json _project(const common::Json& record, const std::vector<std::string_view>& keys) {
  common::Json view = common::Json::object();
  auto& members = view.get_ref<common::Json::object_t&>();
  members.reserve(keys.size());
  for (const auto& [key, value] : record.get_ref<const common::Json::object_t&>()) {
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) members.emplace_back(key, value);
  }
  return view;
}

common::Json _enrich(const common::Json& row, double est_sell_fee_rate) {
  common::Json record = calc::compute_record_metrics(row, est_sell_fee_rate);
  add_api_conversions(record);
  return record;
}

common::Json _enrich(common::Json&& row, double est_sell_fee_rate) {
  common::Json record = calc::compute_record_metrics(std::move(row), est_sell_fee_rate);
  add_api_conversions(record);
  return record;
}

RecordList _fetch_raw_records(db::LedgerConnection& conn, const std::optional<std::string>& period) {
  RecordList rows;
  auto collect = [&rows](const db::Row& row) {
    rows.push_back(_row_object(row));
    return true;
  };
  // An empty period means the same as none: the whole ledger is read.
  if (period && !period->empty()) {
    conn.for_each_row("SELECT * FROM furnace_records WHERE period_name = ? ORDER BY id", {*period}, collect);
  } else {
    conn.for_each_row("SELECT * FROM furnace_records ORDER BY id", {}, collect);
  }
  return rows;
}

RecordList _enriched_records(db::LedgerConnection& conn, const std::optional<std::string>& period) {
  double rate = _est_sell_fee_rate(conn);
  RecordList records = _fetch_raw_records(conn, period);
  for (common::Json& record : records) record = _enrich(std::move(record), rate);
  return records;
}

// The names here must cover what the report callers read from a record. user_locked_fields is not
// among them, and _each_report_record() applies no API conversions, so is_excel_orphan keeps its
// stored form.
const char* const REPORT_COLUMNS =
    "id, period_name, recipe_name, mode, self_ratio, cost_b, value_c, output_name_d, output_value_e, "
    "output_sold_f, fee_rate, fee_mode, furnace_fee_g, extra_adjust, manual_settlement_override, sale_status, "
    "cd_label, note, source, excel_row_num, is_excel_orphan, occurred_at, created_at";

// Returns the rate it used, so that a caller reading some rows again, as the record list does for
// its page, can enrich them with the same one.
double _each_report_record(db::LedgerConnection& conn, const std::optional<std::string>& period,
                           const std::function<void(common::Json&&)>& on_record) {
  double rate = _est_sell_fee_rate(conn);
  auto visit = [&](const db::Row& row) {
    on_record(calc::compute_record_metrics(_row_object(row), rate));
    return true;
  };
  const std::string select = std::string("SELECT ") + REPORT_COLUMNS + " FROM furnace_records";
  if (period && !period->empty()) {
    conn.for_each_row(select + " WHERE period_name = ? ORDER BY id", {*period}, visit);
  } else {
    conn.for_each_row(select + " ORDER BY id", {}, visit);
  }
  return rate;
}

RecordList _period_rows(db::LedgerConnection& conn) {
  RecordList periods;
  conn.for_each_row("SELECT id, name, sort_order FROM periods ORDER BY sort_order, id", {},
                    [&periods](const db::Row& row) {
                      periods.push_back(row.to_object());
                      return true;
                    });
  return periods;
}

// Cuts to ten code points, which leaves the day of an ISO text: "2024-03-05 18:20" gives
// "2024-03-05". Empty when neither field holds a value.
std::string _record_date(const common::Json& record) {
  const common::Json& occurred = _member(record, "occurred_at");
  const common::Json& created = _member(record, "created_at");
  const common::Json& chosen = _is_truthy(occurred) ? occurred : created;
  if (!_is_truthy(chosen)) return {};
  if (chosen.is_string()) return _first_code_points(chosen.get_ref<const std::string&>(), 10);
  return _first_code_points(_text_form(chosen), 10);
}

// Keeps the whole stripped text, unlike _record_date(), and an occurred_at of blanks falls through
// to created_at. The record list compares these as plain text, so a record with neither sorts
// first in ascending order.
std::string _record_timestamp(const common::Json& record) {
  for (std::string_view key : {"occurred_at", "created_at"}) {
    std::string text = common::strip(_text_or_empty(_member(record, key)));
    if (!text.empty()) return text;
  }
  return {};
}

}  // namespace server
