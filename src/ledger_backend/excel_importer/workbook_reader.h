#pragma once
// The minimal workbook reader: one worksheet of an xlsx file as cell texts keyed by worksheet row
// number and 1-based column index. Strictly read-only toward the file: it is opened once for
// reading, read whole into memory and closed; the zip members are expanded and parsed from there.
//
// The worksheet is streamed through the XML parser piece by piece as it is inflated, so no
// member is held expanded and no element tree is built.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/excel_importer/zip_archive.h"

namespace excel_importer {

// Namespace of every element the reader looks for (the transitional SpreadsheetML namespace,
// under whatever prefix the file binds it to). Strict-form files use another namespace and so
// find no sheetData.
inline constexpr std::string_view SHEET_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view SHEET_PATH = "xl/worksheets/sheet1.xml";
inline constexpr std::string_view SHARED_STRINGS_PATH = "xl/sharedStrings.xml";
// Largest declared expanded size of a member that is read (64 MiB).
inline constexpr std::uint64_t MAX_ZIP_MEMBER_BYTES = 67108864;

// Column index (A = 1) to the cell's non-empty, untrimmed text.
using RowCells = std::map<std::int64_t, std::string>;
// Worksheet row number to its cells. A row element without any kept cell is present with empty
// RowCells. Iteration is by row number.
using WorksheetRows = std::map<std::int64_t, RowCells>;

// No file at the workbook path. A file-not-found error (ENOENT) whose what() is exactly the
// user-facing text "找不到原始 Excel 文件: <path>".
class WorkbookNotFoundError : public std::filesystem::filesystem_error {
 public:
  explicit WorkbookNotFoundError(const std::filesystem::path& path);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A part is not well-formed XML, or declares entities (refused so that no entity can expand).
class XmlParseError : public common::LedgerError {
 public:
  using LedgerError::LedgerError;
};

// One `c` element as far as its text is concerned.
struct CellElement {
  std::optional<std::string> t;  // the type attribute
  std::optional<std::string> v;  // text of the first `v` child; "" when it has none
  bool has_inline = false;       // an `is` child exists
  std::string inline_text;       // joined `t` texts below the first `is`
};

// Reads the worksheet of the workbook at `excel_path`. Throws WorkbookNotFoundError when no
// file is there, std::system_error when it cannot be read, ZipError / ZipMemberNotFoundError for
// an unreadable archive or a missing worksheet, XmlParseError for malformed XML, and
// common::ValueError for an oversized member, a worksheet without sheetData, a row number or
// shared-string index that is no integer, or a cell reference that does not start with a letter.
// Rows and cells without an `r` attribute take the position after the previous one.
WorksheetRows read_worksheet_rows(const std::filesystem::path& excel_path);

// As read_worksheet_rows, but hands each row to `visit` as soon as its element ends (a row
// number may come twice; the later one replaces the earlier). When `wanted` is given, only the
// rows it accepts are collected and visited; every row is still checked. On any failure nothing
// visited may be used: the error is raised after the whole sheet was checked.
using RowVisitor = std::function<void(std::int64_t row_num, RowCells&& cells)>;
using RowFilter = std::function<bool(std::int64_t row_num)>;
void _for_each_worksheet_row(const std::filesystem::path& excel_path, const RowVisitor& visit,
                             const RowFilter* wanted = nullptr);
// The same over the workbook's bytes already in memory (everything after the file read).
void _for_each_worksheet_row_in(std::string_view workbook_bytes, const RowVisitor& visit,
                                const RowFilter* wanted = nullptr);

// The member's whole expanded content after the declared-size check (ValueError when it
// declares more than MAX_ZIP_MEMBER_BYTES).
std::string _read_member(const ZipArchive& zf, std::string_view name);

// The shared-string table: every text in one buffer, each item an end offset into it. A workbook
// may hold millions of items (a few bytes of XML each, most of them empty), so an item costs four
// bytes beside its text instead of a string object of its own.
class SharedStrings {
 public:
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // Item `index` (< size()); valid while the table lives.
  std::string_view operator[](std::size_t index) const {
    const std::uint32_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(text_).substr(begin, ends_[index] - begin);
  }
  // Starts a new, empty item.
  void add_item() { ends_.push_back(static_cast<std::uint32_t>(text_.size())); }
  // Appends to the last item (there must be one). ValueError when the table outgrows its offsets,
  // which no member within MAX_ZIP_MEMBER_BYTES can make it do.
  void append_to_last(std::string_view text);
  // Gives back the spare capacity of a finished table.
  void shrink_to_fit();
  // Bytes the table holds on the heap: text and offsets, capacity included.
  std::size_t memory_bytes() const { return text_.capacity() + ends_.capacity() * sizeof(std::uint32_t); }

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;
};

// The shared-string table, one item per `si` in document order; empty without the member.
SharedStrings _shared_strings(const ZipArchive& zf);

// The text of one cell, or nullopt when it has none.
std::optional<std::string> _cell_value(const CellElement& cell, const SharedStrings& shared);

// 1-based column index of an A1-style reference ("AA3" -> 27). ValueError
// "非法单元格引用: '<ref>'" when it does not start with an ASCII letter.
std::int64_t _col_index(std::string_view cell_ref);

}  // namespace excel_importer
