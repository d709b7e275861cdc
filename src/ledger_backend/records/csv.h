#pragma once
// The CSV export of ledger records: 21 fixed columns, UTF-8 with a byte-order mark, CRLF lines,
// minimal quoting and a guard that keeps a spreadsheet from reading a text cell as a formula.

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/records/enrich.h"
#include "ledger_backend/records/filters.h"

namespace records {

// (header label, record key) of every exported column, in file order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 21> CSV_COLUMNS = {{
    {"账期", "period_name"},
    {"Excel行号", "excel_row_num"},
    {"配方", "recipe_name"},
    {"模式", "mode"},
    {"自占比例", "self_ratio"},
    {"成本B", "cost_b"},
    {"价值C", "value_c"},
    {"产物D", "output_name_d"},
    {"出货价值E", "output_value_e"},
    {"出货卖出F", "output_sold_f"},
    {"炉费模式", "fee_mode"},
    {"费率%", "fee_rate"},
    {"炉费G", "furnace_fee_g"},
    {"额外调账", "extra_adjust"},
    {"原表结算H", "settlement_excel_raw"},
    {"真实结算", "settlement_true"},
    {"命中", "hit_status"},
    {"出售状态", "sale_status"},
    {"CD", "cd_label"},
    {"备注", "note"},
    {"来源", "source"},
}};

// Characters with which a spreadsheet cell starts a formula.
inline constexpr std::array<char, 6> CSV_FORMULA_PREFIXES = {'=', '+', '-', '@', '\t', '\r'};

// Accepted values of the export's basis parameter.
inline constexpr std::array<std::string_view, 2> CSV_BASIS_VALUES = {"true", "excel_raw"};

// The export's basis: `value` trimmed and lower-cased, "true" when absent or empty. Throws
// common::ValueError "basis 非法" for a value not in CSV_BASIS_VALUES.
std::string _csv_basis(const QueryValue& value);

// `value` unchanged, or "'" + value for a text that starts with a formula character and is not a
// plain signed number (-?digits(.digits)?).
common::Json _csv_safe(const common::Json& value);

// The start of the file: the byte-order mark and the header line.
std::string _csv_header();

// Appends the line of one record, ending in CR LF.
void _append_csv_line(std::string& out, const common::Json& record);

// The body of a CSV file while it is written: one buffer that grows by reallocation, so that a
// large body is moved by the system rather than copied and touched again, handed out whole.
class CsvBuffer {
 public:
  CsvBuffer() = default;
  ~CsvBuffer() { std::free(data_); }
  CsvBuffer(const CsvBuffer&) = delete;
  CsvBuffer& operator=(const CsvBuffer&) = delete;

  void append(std::string_view text) {
    if (text.size() > capacity_ - size_) grow(text.size());
    if (!text.empty()) std::memcpy(data_ + size_, text.data(), text.size());
    size_ += text.size();
  }
  void push_back(char c) {
    if (size_ == capacity_) grow(1);
    data_[size_++] = c;
  }
  std::string_view view() const { return {data_, size_}; }

 private:
  // Makes room for `more` bytes; throws std::bad_alloc.
  void grow(std::size_t more);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Appends the line of one record held as its typed row (REPORT_COLUMNS) and metrics: the line
// _append_csv_line writes for the same enriched record.
void _append_csv_row(CsvBuffer& out, const db::RecordRow& row, const calc::RecordMetrics& metrics);

// The whole file: byte-order mark, header line and one line per record, each ending in CR LF.
std::string _csv_document(const RecordList& records);

// Writes the whole file of the stored records (all, or those whose period_name equals `period`
// exactly when it is a non-empty text) that pass `dates`, in ascending id, while they stream in.
void _write_csv(db::LedgerConnection& conn, const std::optional<std::string>& period, const DateSelectors& dates,
                CsvBuffer& out);

}  // namespace records
