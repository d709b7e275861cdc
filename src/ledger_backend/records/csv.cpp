/*
 * Writes ledger records as CSV by two routes that share the quoting and the formula guard.
 * _csv_document() formats JSON records into a string, looking the columns up by name; _write_csv()
 * walks report rows from the database, drops those outside the date selection and formats stored
 * fields and computed metrics straight into a CsvBuffer. Both start with the same header and end a
 * line with CR LF. Text cells get the guard before quoting, while numbers skip it.
 */
#include "ledger_backend/records/csv.h"

#include <algorithm>
#include <array>
#include <new>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/db/record_rows.h"
#include "ledger_backend/records/values.h"

namespace records {

namespace {

// -?\d+(?:\.\d+)? over the whole text, \d being any Unicode decimal digit.
bool is_plain_number(std::string_view text) {
  // A digit is needed on both sides of the point: -12.5 passes, while -.5, 5. and -1+2 do not.
  std::size_t pos = 0;
  if (pos < text.size() && text[pos] == '-') ++pos;
  auto digit_run = [&]() {
    std::size_t count = 0;
    while (pos < text.size()) {
      std::size_t next = pos;
      if (common::decimal_digit_value(common::next_code_point(text, next)) < 0) break;
      pos = next;
      ++count;
    }
    return count > 0;
  };
  if (!digit_run()) return false;
  if (pos == text.size()) return true;
  if (text[pos] != '.') return false;
  ++pos;
  return digit_run() && pos == text.size();
}

bool needs_quotes(std::string_view field) {
  for (char c : field) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

// Writes `field` with the minimal quoting: in double quotes (inner ones doubled) only when it
// holds a comma, a double quote, a CR or an LF. `prefix` goes in front of the field's text, inside
// the quotes.
template <typename Out>
void append_field(Out& out, std::string_view field, std::string_view prefix = {}) {
  if (!needs_quotes(field)) {
    out.append(prefix);
    out.append(field);
    return;
  }
  out.push_back('"');
  out.append(prefix);
  std::size_t from = 0;
  // Copies up to and including a quote, then adds a second one, so a"b becomes "a""b".
  for (std::size_t at = field.find('"'); at != std::string_view::npos; at = field.find('"', at + 1)) {
    out.append(field.substr(from, at + 1 - from));
    out.push_back('"');
    from = at + 1;
  }
  out.append(field.substr(from));
  out.push_back('"');
}

// Spreadsheets may run a cell as a formula by its first character, so text starting with a listed
// prefix gets an apostrophe. Plain numbers are exempt: -5 stays as it is, because an apostrophe
// would turn it into text.
bool needs_formula_guard(std::string_view text) {
  if (text.empty()) return false;
  if (std::find(CSV_FORMULA_PREFIXES.begin(), CSV_FORMULA_PREFIXES.end(), text[0]) == CSV_FORMULA_PREFIXES.end()) {
    return false;
  }
  return !is_plain_number(text);
}

// A text cell: the formula guard, then the quoting.
template <typename Out>
void append_text_cell(Out& out, std::string_view text) {
  append_field(out, text, needs_formula_guard(text) ? "'" : "");
}

void append_cell(std::string& out, const common::Json& value) {
  switch (value.type()) {
    case common::Json::value_t::null:
    case common::Json::value_t::discarded:
      return;
    case common::Json::value_t::string:
      append_text_cell(out, value.get_ref<const std::string&>());
      return;
    default:
      // Numbers are written as they read back and never pass the formula guard.
      append_field(out, _text_form(value));
  }
}

void append_number_cell(CsvBuffer& out, double value) {
  // Reused between cells to save allocations; it must be cleared because append_float_text adds to
  // what is there.
  thread_local std::string text;
  text.clear();
  common::append_float_text(text, value);
  out.append(text);
}

void append_stored_cell(CsvBuffer& out, const db::StoredValue& value) {
  switch (value.type) {
    case db::StoredValue::Type::Null:
      return;
    case db::StoredValue::Type::Text:
      append_text_cell(out, value.bytes);
      return;
    case db::StoredValue::Type::Real:
      append_number_cell(out, value.real);
      return;
    default:
      append_field(out, db::text_form(value));
  }
}

}  // namespace

std::string _csv_basis(const QueryValue& value) {
  // The default applies before trimming, so an absent or empty value means true, while a text of
  // blanks does not.
  std::string basis = value.value_or("");
  if (basis.empty()) basis = "true";
  basis = common::to_lower(common::strip(basis));
  if (std::find(CSV_BASIS_VALUES.begin(), CSV_BASIS_VALUES.end(), basis) == CSV_BASIS_VALUES.end()) {
    throw common::ValueError("basis 非法");
  }
  return basis;
}

common::Json _csv_safe(const common::Json& value) {
  if (!value.is_string()) return value;
  const std::string& text = value.get_ref<const std::string&>();
  if (needs_formula_guard(text)) return "'" + text;
  return value;
}

std::string _csv_header() {
  // The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding.
  std::string out = "\xEF\xBB\xBF";
  for (std::size_t i = 0; i < CSV_COLUMNS.size(); ++i) {
    if (i > 0) out += ',';
    append_field(out, CSV_COLUMNS[i].first);
  }
  out += "\r\n";
  return out;
}

void _append_csv_line(std::string& out, const common::Json& record) {
  // The records of one export share their member layout, so each column is first looked for
  // where it sat in the previous record of this thread; only a miss searches by name.
  thread_local std::array<std::size_t, CSV_COLUMNS.size()> hints{};
  static const common::Json kNull;
  using Members = common::Json::object_t::Container;
  const Members* members = record.is_object() ? &record.get_ref<const common::Json::object_t&>() : nullptr;
  for (std::size_t i = 0; i < CSV_COLUMNS.size(); ++i) {
    if (i > 0) out += ',';
    const std::string_view key = CSV_COLUMNS[i].second;
    // A column that is not found keeps this null and gives an empty cell, so later columns stay
    // aligned.
    const common::Json* value = &kNull;
    if (members != nullptr) {
      // The name is checked again at the remembered place, so an outdated position costs a search
      // and cannot yield another column's value. The size test comes first because this record may
      // have fewer members.
      if (hints[i] < members->size() && (*members)[hints[i]].first == key) {
        value = &(*members)[hints[i]].second;
      } else {
        for (std::size_t j = 0; j < members->size(); ++j) {
          if ((*members)[j].first == key) {
            hints[i] = j;
            value = &(*members)[j].second;
            break;
          }
        }
      }
    }
    append_cell(out, *value);
  }
  out += "\r\n";
}

void CsvBuffer::grow(std::size_t more) {
  // At least doubles, so repeated appends stay cheap, and never asks for less than 65536 bytes.
  // With capacity 65536, size 65000 and 100000 more bytes, the need of 165000 exceeds the doubled
  // 131072 and wins.
  std::size_t capacity = std::max({capacity_ * 2, size_ + more, std::size_t{1} << 16});
  void* data = std::realloc(data_, capacity);
  // A failed realloc leaves the old block valid, and data_ still points to it because the result
  // is kept apart until checked.
  if (data == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(data);
  capacity_ = capacity;
}

// The cells are listed by hand while the header comes from CSV_COLUMNS, so both must keep the same
// order and number of columns.
void _append_csv_row(CsvBuffer& out, const db::RecordRow& row, const calc::RecordMetrics& m) {
  using db::RecordField;
  auto stored = [&](RecordField field) { append_stored_cell(out, row[field]); };
  auto number = [&](double value) { append_number_cell(out, value); };
  stored(RecordField::PeriodName);
  out.push_back(',');
  stored(RecordField::ExcelRowNum);
  out.push_back(',');
  stored(RecordField::RecipeName);
  out.push_back(',');
  stored(RecordField::Mode);
  out.push_back(',');
  number(m.self_ratio);
  out.push_back(',');
  number(m.cost_b);
  out.push_back(',');
  number(m.value_c);
  out.push_back(',');
  stored(RecordField::OutputNameD);
  out.push_back(',');
  number(m.output_value_e);
  out.push_back(',');
  // Without a sold amount the cell is empty, but the comma below is still written.
  if (m.output_sold_f) number(*m.output_sold_f);
  out.push_back(',');
  stored(RecordField::FeeMode);
  out.push_back(',');
  number(m.fee_rate);
  out.push_back(',');
  number(m.furnace_fee_g);
  out.push_back(',');
  stored(RecordField::ExtraAdjust);
  out.push_back(',');
  number(m.settlement_excel_raw);
  out.push_back(',');
  number(m.settlement_true);
  out.push_back(',');
  append_text_cell(out, m.hit_status);
  out.push_back(',');
  if (m.sale_status_kept) {
    stored(RecordField::SaleStatus);
  } else {
    append_text_cell(out, m.derived_sale_status);
  }
  out.push_back(',');
  stored(RecordField::CdLabel);
  out.push_back(',');
  stored(RecordField::Note);
  out.push_back(',');
  stored(RecordField::Source);
  out.append("\r\n");
}

std::string _csv_document(const RecordList& records) {
  std::string out = _csv_header();
  for (const common::Json& record : records) _append_csv_line(out, record);
  return out;
}

void _write_csv(db::LedgerConnection& conn, const std::optional<std::string>& period, const DateSelectors& dates,
                CsvBuffer& out) {
  // Written before the rows are read, so a selection without rows still yields the header.
  out.append(_csv_header());
  std::string storage;
  _each_report_row(conn, period, [&](const db::RecordRow& row, const calc::RecordMetrics& metrics) {
    // With no selectors the first test ends the condition and no date is worked out; a rejected
    // row leaves nothing in the buffer.
    if (!dates.empty() &&
        !dates.keeps_day_text(_row_date(row), _stored_text_or_empty(row[db::RecordField::PeriodName], storage))) {
      return;
    }
    _append_csv_row(out, row, metrics);
  });
}

}  // namespace records
