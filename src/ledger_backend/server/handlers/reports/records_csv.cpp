/*
 * Writes records as CSV text: a header line, then one line per record with the columns in the
 * order of CSV_COLUMNS. Each cell passes through append_cell, which picks the text form and guards
 * text that a spreadsheet could run as a formula, and then append_field, which adds the quoting.
 * _append_csv_line remembers column positions per thread, which affects speed but not the output.
 */
#include "ledger_backend/server/handlers/reports/records_csv.h"

#include <algorithm>
#include <array>

#include "ledger_backend/common/unicode.h"
#include "ledger_backend/server/handlers/records/records_values.h"

namespace server {

namespace {

// -?\d+(?:\.\d+)? over the whole text, \d being any Unicode decimal digit.
bool is_plain_number(std::string_view text) {
  // "-12.50" passes; "-", "1." and "-1+2" do not, because digits are required on both sides of a
  // point and nothing may follow them.
  std::size_t pos = 0;
  if (pos < text.size() && text[pos] == '-') ++pos;
  auto digit_run = [&]() {
    std::size_t count = 0;
    while (pos < text.size()) {
      // Decodes on a copy of the position, so pos stays on the first character that is not a
      // digit.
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

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a"b becomes "a""b".
void append_field(std::string& out, const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

bool needs_formula_guard(const std::string& text) {
  // The number test comes before the prefix test, so a text such as "-12.5" is left unchanged
  // whatever the prefixes are.
  if (text.empty() || is_plain_number(text)) return false;
  return std::find(CSV_FORMULA_PREFIXES.begin(), CSV_FORMULA_PREFIXES.end(), text[0]) != CSV_FORMULA_PREFIXES.end();
}

void append_cell(std::string& out, const common::Json& value) {
  switch (value.type()) {
    case common::Json::value_t::null:
    case common::Json::value_t::discarded:
      return;
    case common::Json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      if (needs_formula_guard(text)) {
        // The apostrophe is added before the quoting, so it ends up inside the quotes as the first
        // character of the cell's content.
        append_field(out, "'" + text);
      } else {
        append_field(out, text);
      }
      return;
    }
    default:
      // Numbers are written as they read back and never pass the formula guard.
      append_field(out, _text_form(value));
  }
}

}  // namespace

// Applies the formula guard alone; separators and quotes in the text are left for the CSV writer
// to handle.
common::Json _csv_safe(const common::Json& value) {
  if (!value.is_string()) return value;
  const std::string& text = value.get_ref<const std::string&>();
  if (needs_formula_guard(text)) return "'" + text;
  return value;
}

std::string _csv_header() {
  // The UTF-8 byte order mark lets spreadsheet programs recognise the encoding.
  std::string out = "\xEF\xBB\xBF";
  for (std::size_t i = 0; i < CSV_COLUMNS.size(); ++i) {
    if (i > 0) out += ',';
    append_field(out, std::string(CSV_COLUMNS[i].first));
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
    // The separator is written before the look-up, so a column the record lacks still takes its
    // place as an empty cell.
    if (i > 0) out += ',';
    const std::string_view key = CSV_COLUMNS[i].second;
    const common::Json* value = &kNull;
    if (members != nullptr) {
      // A remembered position counts only if it lies within this record and holds the right name,
      // so a record with another layout still gets the right values.
      if (hints[i] < members->size() && (*members)[hints[i]].first == key) {
        value = &(*members)[hints[i]].second;
      } else {
        for (std::size_t j = 0; j < members->size(); ++j) {
          if ((*members)[j].first == key) {
            // Remembered for this thread's next record. A column that is not found leaves the hint
            // as it was and is searched for again next time.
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

std::string _csv_document(const RecordList& records) {
  std::string out = _csv_header();
  for (const common::Json& record : records) _append_csv_line(out, record);
  return out;
}

}  // namespace server
