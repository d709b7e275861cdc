/*
 * Turns stored ledger rows into enriched records along two paths: one builds JSON objects and
 * reworks them, the other streams typed cursor rows and writes or reads them without building an
 * object for each. Both paths have to give the same answers for the same row, so decode_locks and
 * append_locks, _record_date and _row_date, and _record_timestamp and _row_timestamp have to
 * change together. The readers that enrich take the fee rate setting before the first record, so a
 * single rate applies to the whole result. An absent period and an empty one both select every
 * record.
 */
#include "ledger_backend/records/enrich.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <utility>

#include "ledger_backend/calc/metrics.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/records/settings.h"
#include "ledger_backend/records/values.h"

namespace records {

namespace {

// Lock lists are decoded leniently: whatever cannot be read is shown as no locks at all.
common::Json decode_locks(const common::Json& stored) {
  // Valid JSON text is handed back as parsed, whatever its type; only a false value, a non-text
  // value or a parse error becomes the empty list.
  if (!_is_truthy(stored)) return common::Json::array();
  if (!stored.is_string()) return common::Json::array();
  try {
    return common::parse_json(stored.get_ref<const std::string&>());
  } catch (const common::JsonParseError&) {
    return common::Json::array();
  }
}

void add_api_conversions(common::Json& record) {
  // The right side of an assignment is evaluated first, so the stored value is read before
  // operator[] can append a missing member. A member that exists keeps its place; a missing one
  // goes to the end, locks before the orphan flag, the order _append_enriched_json reproduces.
  record["user_locked_fields"] = decode_locks(_member(record, "user_locked_fields"));
  record["is_excel_orphan"] = _is_truthy(_member(record, "is_excel_orphan"));
}

}  // namespace

common::Json _row_object(const db::Row& row) {
  // No room is reserved for the metric keys: the metrics are computed on a copy of this object.
  common::Json object = common::Json::object();
  // Members are appended straight to the underlying list, with no search for an existing key.
  // Unique column names are therefore a precondition: a repeated name would give two members with
  // the same key.
  auto& members = object.get_ref<common::Json::object_t&>();
  const std::vector<std::string>& names = row.columns();
  const std::vector<common::Json>& values = row.values();
  // Pairs names with values only as far as both lists reach, so neither index can run past its
  // end.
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
  // Each short key gets the bit of its position in the mask for its length. For {"id", "note",
  // "mode"} by_length_[2] becomes 0b001 and by_length_[4] becomes 0b110. A mask holds 64 bits, so
  // a longer key list skips the grouping and is searched linearly.
  explicit KeyFilter(const std::vector<std::string_view>& keys) : keys_(keys), bucketed_(keys.size() <= 64) {
    if (!bucketed_) return;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].size() < kShortKeys) {
        by_length_[keys[i].size()] |= std::uint64_t{1} << i;
      } else {
        long_keys_.push_back(keys[i]);
      }
    }
  }

  bool wanted(const std::string& key) const {
    if (!bucketed_) return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
    if (key.size() >= kShortKeys) return std::find(long_keys_.begin(), long_keys_.end(), key) != long_keys_.end();
    // Visits the set bits from lowest to highest; bits &= bits - 1 clears the one just tested.
    // With the keys {"id", "note", "mode"}, looking up "mode" starts at 0b110, compares position 1
    // ("note"), goes on with 0b100 and matches at position 2.
    for (std::uint64_t bits = by_length_[key.size()]; bits != 0; bits &= bits - 1) {
      if (keys_[static_cast<std::size_t>(std::countr_zero(bits))] == key) return true;
    }
    return false;
  }

 private:
  // A limit on key length, not on the number of keys: lengths 0 to 63 index by_length_, longer
  // keys go to long_keys_.
  static constexpr std::size_t kShortKeys = 64;
  // Held by reference, and long_keys_ holds views of the same texts, so the key list must outlive
  // the filter.
  const std::vector<std::string_view>& keys_;
  bool bucketed_;
  std::array<std::uint64_t, kShortKeys> by_length_{};
  std::vector<std::string_view> long_keys_;
};

}  // namespace

common::Json _project(const common::Json& record, const std::vector<std::string_view>& keys) {
  common::Json view = common::Json::object();
  auto& members = view.get_ref<common::Json::object_t&>();
  // The number of wanted keys bounds the result as long as the record's keys are unique. A wanted
  // key the record lacks is left out, not filled with null.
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
    // Only the kept values are moved out; their keys stay behind in `record`, so the caller must
    // not rely on those values afterwards.
    if (filter.wanted(key)) members.emplace_back(key, std::move(value));
  }
  return view;
}

common::Json _enrich(const common::Json& row, double est_sell_fee_rate) {
  common::Json record = calc::compute_record_metrics(row, est_sell_fee_rate);
  // Applied to the result and not to `row`, so the caller's object keeps its stored lock text and
  // flag.
  add_api_conversions(record);
  return record;
}

common::Json _enrich(common::Json&& row, double est_sell_fee_rate) {
  // `row` is given away here; everything after this line has to work on `record`.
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
  // The name is bound as a parameter, so quotes in it cannot alter the statement. An empty name
  // does not look for records with an empty period_name.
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
  // Each record is consumed and its enriched form put back in the same slot, so no second list is
  // built.
  for (common::Json& record : records) record = _enrich(std::move(record), rate);
  return records;
}

// The list leaves out user_locked_fields, so a row of this selection does not suit
// _append_enriched_json, which would show its locks as "[]". Dropping id, sale_status, occurred_at
// or created_at would take away the input of the typed row helpers below.
const char* const REPORT_COLUMNS =
    "id, period_name, recipe_name, mode, self_ratio, cost_b, value_c, output_name_d, output_value_e, "
    "output_sold_f, fee_rate, fee_mode, furnace_fee_g, extra_adjust, manual_settlement_override, sale_status, "
    "cd_label, note, source, excel_row_num, is_excel_orphan, occurred_at, created_at";

double _each_report_row(db::LedgerConnection& conn, const std::optional<std::string>& period,
                        const std::function<void(const db::RecordRow&, const calc::RecordMetrics&)>& on_row) {
  const double rate = _est_sell_fee_rate(conn);
  const std::string select = std::string("SELECT ") + REPORT_COLUMNS + " FROM furnace_records";
  // One flag picks both the statement and its parameters, which keeps the placeholder and the
  // bound value in step.
  const bool by_period = period && !period->empty();
  db::RecordCursor cursor(conn, by_period ? select + " WHERE period_name = ? ORDER BY id" : select + " ORDER BY id",
                          by_period ? db::Params{*period} : db::Params{});
  // Rows are handled one at a time, so memory here does not grow with the table; on_row has to
  // copy whatever it wants to keep.
  while (cursor.next()) {
    const db::RecordRow row = cursor.row();
    on_row(row, calc::compute_row_metrics(row, rate));
  }
  return rate;
}

std::size_t _count_report_rows(db::LedgerConnection& conn, const std::optional<std::string>& period) {
  const bool by_period = period && !period->empty();
  db::RecordCursor cursor(conn,
                          by_period ? "SELECT COUNT(*) FROM furnace_records WHERE period_name = ?"
                                    : "SELECT COUNT(*) FROM furnace_records",
                          by_period ? db::Params{*period} : db::Params{});
  if (!cursor.next()) return 0;
  const db::StoredValue& count = cursor.row().at(0);
  // The sign is tested before the cast, because a negative number turned into size_t would become
  // a huge size.
  return count.type == db::StoredValue::Type::Integer && count.integer > 0 ? static_cast<std::size_t>(count.integer) : 0;
}

namespace {

// The lock list as _enrich shows it: the stored text decoded, an empty list when it cannot be.
void append_locks(std::string& out, const db::StoredValue& stored) {
  if (!stored.truthy() || !stored.is_text()) {
    out += "[]";
    return;
  }
  // A shortcut for the empty list, whose text needs no parsing.
  if (stored.bytes == "[]") {
    out += "[]";
    return;
  }
  try {
    // Parsed and written again instead of copied, so spacing and escapes are those of dump_json
    // and not those of the stored text. A parse error is thrown before anything is appended, so
    // `out` holds no partial list when the handler adds "[]".
    out += common::dump_json(common::parse_json(stored.bytes));
  } catch (const common::JsonParseError&) {
    out += "[]";
  }
}

}  // namespace

void _append_enriched_json(std::string& out, const db::RecordRow& row, const calc::RecordMetrics& metrics) {
  bool first = true;
  auto key = [&](std::string_view name) {
    // The opening brace comes with the first key. The two API fields are written for every row, so
    // there is at least one key and the closing brace always has its partner.
    out += first ? "{" : ", ";
    first = false;
    common::append_json_string(out, name);
    out += ": ";
  };
  // The columns in their order, the metric columns taking their computed values in place; then
  // the metrics the row has no column for; then the two API fields when the row lacks them.
  std::array<bool, calc::METRIC_KEYS.size()> written{};
  bool has_locks = false;
  bool has_orphan = false;
  const db::RecordLayout& layout = row.layout();
  for (std::size_t column = 0; column < layout.size(); ++column) {
    const std::string& name = layout.name(column);
    key(name);
    const int metric = calc::metric_index(name);
    if (metric >= 0) {
      // Marks the metric as done, so the loop over METRIC_KEYS below does not write the same key
      // twice.
      written[static_cast<std::size_t>(metric)] = true;
      calc::append_metric_json(out, metrics, static_cast<std::size_t>(metric), row.at(column));
    } else if (name == "user_locked_fields") {
      has_locks = true;
      append_locks(out, row.at(column));
    } else if (name == "is_excel_orphan") {
      has_orphan = true;
      out += row.at(column).truthy() ? "true" : "false";
    } else {
      db::append_json_value(out, row.at(column));
    }
  }
  for (std::size_t metric = 0; metric < written.size(); ++metric) {
    if (written[metric]) continue;
    key(calc::METRIC_KEYS[metric]);
    // These metrics have no column in the row, so the stored sale status is passed where the loop
    // above passes the column's own value.
    calc::append_metric_json(out, metrics, metric, row[db::RecordField::SaleStatus]);
  }
  if (!has_locks) {
    key("user_locked_fields");
    out += "[]";
  }
  if (!has_orphan) {
    key("is_excel_orphan");
    out += "false";
  }
  out += '}';
}

std::string_view _stored_text_or_empty(const db::StoredValue& value, std::string& storage) {
  // The result points into either `value` or `storage`, so both must stay alive and unchanged
  // while it is used.
  if (!value.truthy()) return {};
  if (value.is_text()) return value.bytes;
  storage = db::text_form(value);
  return storage;
}

std::string _row_date(const db::RecordRow& row) {
  const db::StoredValue& occurred = row[db::RecordField::OccurredAt];
  // The choice is made once, on the untrimmed value: unlike _row_timestamp, nothing returns to
  // created_at after occurred_at was taken. "2024-03-05 10:20:30" gives "2024-03-05".
  const db::StoredValue& chosen = occurred.truthy() ? occurred : row[db::RecordField::CreatedAt];
  if (!chosen.truthy()) return {};
  if (chosen.is_text()) return _first_code_points(chosen.bytes, 10);
  return _first_code_points(db::text_form(chosen), 10);
}

std::string _row_timestamp(const db::RecordRow& row) {
  // A stored time nearly always starts and ends with a visible ASCII character, and then has
  // nothing to trim.
  auto visible = [](char c) { return c > ' ' && c < '\x7f'; };
  for (db::RecordField field : {db::RecordField::OccurredAt, db::RecordField::CreatedAt}) {
    const db::StoredValue& value = row[field];
    if (value.is_text() && !value.bytes.empty() && visible(value.bytes.front()) && visible(value.bytes.back())) {
      return std::string(value.bytes);
    }
    std::string storage;
    // A value that trims to nothing counts as absent, and the loop goes on to created_at.
    std::string text = common::strip(_stored_text_or_empty(value, storage));
    if (!text.empty()) return text;
  }
  return {};
}

bool _sale_status_is(const db::RecordRow& row, const calc::RecordMetrics& metrics, std::string_view expected) {
  // When the metrics derived a status, the stored one is ignored; otherwise the stored one
  // decides, and a value that is not text equals no status.
  if (!metrics.sale_status_kept) return metrics.derived_sale_status == expected;
  const db::StoredValue& stored = row[db::RecordField::SaleStatus];
  return stored.is_text() && stored.bytes == expected;
}

std::int64_t _row_id(const db::RecordRow& row, RecordIdReader read_id) {
  const db::StoredValue& id = row[db::RecordField::Id];
  // The JSON object for `read_id` is built only for an id that is not an integer, so ordinary rows
  // skip that cost.
  return id.type == db::StoredValue::Type::Integer ? id.integer : read_id(common::Json{{"id", id.to_json()}});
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

std::string _record_date(const common::Json& record) {
  const common::Json& occurred = _member(record, "occurred_at");
  const common::Json& created = _member(record, "created_at");
  // Must pick the same column as _row_date, or a record would fall on different days depending on
  // which path read it.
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
      // Returned as stored, without trimming; both end characters were just shown to be visible
      // ASCII.
      if (!stored.empty() && visible(stored.front()) && visible(stored.back())) return stored;
    }
    std::string text = common::strip(_text_or_empty(value));
    if (!text.empty()) return text;
  }
  return {};
}

}  // namespace records
