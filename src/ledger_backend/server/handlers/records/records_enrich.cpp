/*
 * Reads ledger rows from the database and turns each into a JSON object that carries its computed
 * metrics. A row callback builds the plain object with _row_object, and compute_record_metrics
 * extends it. _enriched_records gathers the whole list first and also converts the lock list and
 * the orphan flag, while _each_report_record hands on one record at a time without those
 * conversions. Both read the fee rate before the rows, so one pass uses a single rate throughout.
 * The projection and date functions work on any such object and need no connection.
 */
#include "ledger_backend/server/handlers/records/records_enrich.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <utility>

#include "ledger_backend/calc/metrics.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/server/handlers/records/records_settings.h"
#include "ledger_backend/server/handlers/records/records_values.h"

namespace server {

namespace {

// Lock lists are decoded leniently: whatever cannot be read is shown as no locks at all.
common::Json decode_locks(const common::Json& stored) {
  // A true value that is not text also gives an empty array, so get_ref below is reached only with
  // a string. Text that parses is returned as parsed, whatever its JSON type.
  if (!_is_truthy(stored)) return common::Json::array();
  if (!stored.is_string()) return common::Json::array();
  try {
    return common::parse_json(stored.get_ref<const std::string&>());
  } catch (const common::JsonParseError&) {
    return common::Json::array();
  }
}

// Replaces the stored forms in the record itself. The right side of each assignment is finished as
// a value of its own before operator[] may append a member and move the others in memory.
void add_api_conversions(common::Json& record) {
  record["user_locked_fields"] = decode_locks(_member(record, "user_locked_fields"));
  record["is_excel_orphan"] = _is_truthy(_member(record, "is_excel_orphan"));
}

}  // namespace

common::Json _row_object(const db::Row& row) {
  // No room is reserved for the metric keys: the metrics are computed on a copy of this object.
  common::Json object = common::Json::object();
  // Appends straight to the object's member container. Unlike operator[], emplace_back does not
  // search for an existing key, which saves a scan per column but relies on the names being
  // distinct.
  auto& members = object.get_ref<common::Json::object_t&>();
  const std::vector<std::string>& names = row.columns();
  const std::vector<common::Json>& values = row.values();
  // Should the two lists differ in length, only the columns that have both a name and a value are
  // copied.
  const std::size_t count = std::min(names.size(), values.size());
  members.reserve(count);
  for (std::size_t i = 0; i < count; ++i) members.emplace_back(names[i], values[i]);
  return object;
}

namespace {

// Tells whether a member name is one of `keys`. The wanted keys are grouped by length, so that most
// members of a record are passed over after a single table look-up instead of a comparison with
// every wanted key.
class KeyFilter {
 public:
  // Bit i of a length's mask stands for keys[i], hence the limit of 64 keys. With the keys id,
  // note and mode, by_length_[2] is binary 001 and by_length_[4] is binary 110.
  explicit KeyFilter(const std::vector<std::string_view>& keys) : keys_(keys), bucketed_(keys.size() <= 64) {
    if (!bucketed_) return;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].size() < kShortKeys) {
        by_length_[keys[i].size()] |= std::uint64_t{1} << i;
      } else {
        // by_length_ has slots for lengths 0 to 63 only, so longer keys are kept in a list of
        // their own.
        long_keys_.push_back(keys[i]);
      }
    }
  }

  bool wanted(const std::string& key) const {
    if (!bucketed_) return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
    if (key.size() >= kShortKeys) return std::find(long_keys_.begin(), long_keys_.end(), key) != long_keys_.end();
    // Visits the candidates of this length by their set bits; bits & (bits - 1) clears the lowest
    // one. Binary 110 tests keys_[1], becomes 100, tests keys_[2], becomes 0 and ends the loop.
    for (std::uint64_t bits = by_length_[key.size()]; bits != 0; bits &= bits - 1) {
      if (keys_[static_cast<std::size_t>(std::countr_zero(bits))] == key) return true;
    }
    return false;
  }

 private:
  static constexpr std::size_t kShortKeys = 64;
  // Held by reference, so the vector and the characters its views point to must outlive the
  // filter. _project meets this by keeping the filter local to the call.
  const std::vector<std::string_view>& keys_;
  bool bucketed_;
  std::array<std::uint64_t, kShortKeys> by_length_{};
  std::vector<std::string_view> long_keys_;
};

}  // namespace

common::Json _project(const common::Json& record, const std::vector<std::string_view>& keys) {
  common::Json view = common::Json::object();
  auto& members = view.get_ref<common::Json::object_t&>();
  members.reserve(keys.size());
  const KeyFilter filter(keys);
  for (const auto& [key, value] : record.get_ref<const common::Json::object_t&>()) {
    if (filter.wanted(key)) members.emplace_back(key, value);
  }
  return view;
}

common::Json _project(common::Json&& record, const std::vector<std::string_view>& keys) {
  common::Json view = common::Json::object();
  auto& members = view.get_ref<common::Json::object_t&>();
  members.reserve(keys.size());
  const KeyFilter filter(keys);
  for (auto& [key, value] : record.get_ref<common::Json::object_t&>()) {
    // The record keeps its key but loses the value, so the caller should not read the kept members
    // from it afterwards.
    if (filter.wanted(key)) members.emplace_back(key, std::move(value));
  }
  return view;
}

// The metrics come first and work on the stored values; only then are the two members overwritten
// in the result.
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
  // An empty period selects the whole ledger, just as an absent one does. The name is bound to the
  // placeholder, so quotes in it do not alter the statement.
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
  // Each element is consumed and replaced in its place, so the raw and the enriched list are never
  // both held in full.
  for (common::Json& record : records) record = _enrich(std::move(record), rate);
  return records;
}

const char* const REPORT_COLUMNS =
    "id, period_name, recipe_name, mode, self_ratio, cost_b, value_c, output_name_d, output_value_e, "
    "output_sold_f, fee_rate, fee_mode, furnace_fee_g, extra_adjust, manual_settlement_override, sale_status, "
    "cd_label, note, source, excel_row_num, is_excel_orphan, occurred_at, created_at";

double _each_report_record(db::LedgerConnection& conn, const std::optional<std::string>& period,
                           const std::function<void(common::Json&&)>& on_record) {
  double rate = _est_sell_fee_rate(conn);
  auto visit = [&](const db::Row& row) {
    // The record is a temporary passed during the row iteration. A callback that wants to keep it
    // must move or copy it before returning.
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

// With "2024-03-05 14:20:00" as the chosen value the result is "2024-03-05". Counting code points
// rather than bytes keeps a multi-byte character from being cut in half.
std::string _record_date(const common::Json& record) {
  const common::Json& occurred = _member(record, "occurred_at");
  const common::Json& created = _member(record, "created_at");
  const common::Json& chosen = _is_truthy(occurred) ? occurred : created;
  if (!_is_truthy(chosen)) return {};
  if (chosen.is_string()) return _first_code_points(chosen.get_ref<const std::string&>(), 10);
  return _first_code_points(_text_form(chosen), 10);
}

std::string _record_timestamp(const common::Json& record) {
  // A stored time nearly always starts and ends with a visible ASCII character, and then has
  // nothing to trim.
  auto visible = [](char c) { return c > ' ' && c < '\x7f'; };
  for (std::string_view key : {"occurred_at", "created_at"}) {
    const common::Json& value = _member(record, key);
    if (value.is_string()) {
      const std::string& stored = value.get_ref<const std::string&>();
      // Bytes of a multi-byte character fail this test whether char is signed or not, so text that
      // begins or ends with one goes through strip below.
      if (!stored.empty() && visible(stored.front()) && visible(stored.back())) return stored;
    }
    std::string text = common::strip(_text_or_empty(value));
    // Text that trims to nothing does not count as a time: an occurred_at of blanks only leads on
    // to created_at.
    if (!text.empty()) return text;
  }
  return {};
}

}  // namespace server
