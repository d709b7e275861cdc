#include "ledger_backend/excel_importer/workbook_reader.h"

#include <limits>
#include <system_error>
#include <utility>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/files.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/excel_importer/xml_stream.h"

namespace excel_importer {
namespace {

constexpr std::int64_t kMaxPosition = std::numeric_limits<std::int64_t>::max();

std::int64_t next_position(std::int64_t last) { return last < kMaxPosition ? last + 1 : last; }

// The whole workbook; a file that vanished since it was found is still a missing workbook.
std::string read_file_bytes(const std::filesystem::path& path) {
  try {
    return common::read_file(path);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) throw WorkbookNotFoundError(path);
    throw;
  }
}

std::int64_t parse_integer(const std::string& text) {
  // Plain ASCII digits are by far the common case; everything else takes the general reader.
  if (!text.empty() && text.size() <= 18) {
    std::int64_t value = 0;
    bool plain = true;
    for (const char ch : text) {
      if (ch < '0' || ch > '9') {
        plain = false;
        break;
      }
      value = value * 10 + (ch - '0');
    }
    if (plain) return value;
  }
  if (const auto value = common::parse_int_text(text)) return *value;
  // An integer too long for 64 bits is still an integer: it saturates (no row or shared string
  // can be that far out, so it finds nothing) instead of failing as if it were no number.
  const std::string trimmed = common::strip(text);
  const std::size_t sign = !trimmed.empty() && (trimmed[0] == '-' || trimmed[0] == '+') ? 1 : 0;
  if (trimmed.size() > sign &&
      trimmed.find_first_not_of("0123456789", sign) == std::string::npos) {
    return trimmed[0] == '-' ? std::numeric_limits<std::int64_t>::min() : kMaxPosition;
  }
  throw common::ValueError("无法解析为整数: '" + text + "'");
}

std::optional<std::int64_t> try_col_index(std::string_view ref) {
  std::int64_t index = 0;
  std::size_t i = 0;
  for (; i < ref.size(); ++i) {
    char ch = ref[i];
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (ch < 'A' || ch > 'Z') break;
    const std::int64_t digit = ch - 'A' + 1;
    // Absurdly long letter runs saturate instead of overflowing; no real sheet gets near.
    index = index > (kMaxPosition - digit) / 26 ? kMaxPosition : index * 26 + digit;
  }
  if (i == 0) return std::nullopt;
  return index;
}

// The text of a cell without copying it: a view into the cell or the shared-string table.
std::optional<std::string_view> cell_text_view(const CellElement& cell, const SharedStrings& shared) {
  if (cell.t == "s" && cell.v && !cell.v->empty()) {
    const std::int64_t index = parse_integer(*cell.v);
    if (index >= 0 && static_cast<std::uint64_t>(index) < shared.size()) return shared[static_cast<std::size_t>(index)];
    return std::nullopt;
  }
  if (cell.t == "inlineStr") {
    if (!cell.has_inline) return std::nullopt;
    return std::string_view(cell.inline_text);
  }
  if (!cell.v || cell.v->empty()) return std::nullopt;
  return std::string_view(*cell.v);
}

void check_declared_size(const ZipMember& m) {
  if (m.uncompressed_size > MAX_ZIP_MEMBER_BYTES) {
    throw common::ValueError("Excel 内部文件体积异常（" + m.name + " 解压后 " + std::to_string(m.uncompressed_size) +
                             " 字节），已中止导入");
  }
}

// Streams one member through `handler`. When the XML is malformed, the member is expanded to its
// end first: damaged data is reported as the archive's error, not as an XML error it caused.
void parse_member(const ZipArchive& zf, const ZipMember& m, XmlHandler& handler) {
  XmlStream stream(handler);
  try {
    zf.read_chunks(m, [&](std::string_view piece) { stream.feed(piece, false); }, MAX_ZIP_MEMBER_BYTES);
  } catch (const XmlParseError&) {
    zf.read_chunks(m, [](std::string_view) {}, MAX_ZIP_MEMBER_BYTES);
    throw;
  }
  stream.feed({}, true);
}

// Collects the text of `t` elements at any depth below a container element (an `si` or an
// `is`): each `t` contributes the text it holds before its first child element.
class TextRuns {
 public:
  void reset() { frames_.clear(); }
  void on_start(int depth, bool is_t) {
    if (!frames_.empty()) frames_.back().collecting = false;
    if (is_t) frames_.push_back({depth, true});
  }
  void on_end(int depth) {
    if (!frames_.empty() && frames_.back().depth == depth) frames_.pop_back();
  }
  // True when text at `depth` belongs to the container's text.
  bool collects(int depth) const {
    return !frames_.empty() && frames_.back().collecting && frames_.back().depth == depth;
  }

 private:
  struct Frame {
    int depth;
    bool collecting;
  };
  std::vector<Frame> frames_;
};

class SharedStringsHandler : public XmlHandler {
 public:
  explicit SharedStringsHandler(SharedStrings& out) : out_(out) {}

  void on_start(std::string_view name, const char**) override {
    ++depth_;
    if (depth_ == 2) {
      in_si_ = name == si_;
      if (in_si_) {
        out_.add_item();
        runs_.reset();
      }
    } else if (in_si_ && depth_ > 2) {
      runs_.on_start(depth_, name == t_);
    }
  }
  void on_end(std::string_view) override {
    if (in_si_) runs_.on_end(depth_);
    if (depth_ == 2) in_si_ = false;
    --depth_;
  }
  void on_text(std::string_view text) override {
    if (in_si_ && runs_.collects(depth_)) out_.append_to_last(text);
  }

 private:
  SharedStrings& out_;
  const std::string si_ = xml_name(SHEET_NS, "si");
  const std::string t_ = xml_name(SHEET_NS, "t");
  int depth_ = 0;
  bool in_si_ = false;
  TextRuns runs_;
};

// Walks root > sheetData > row > c > (v | is > ... t) as the events arrive. The first error of
// the content (a bad row number, shared-string index or cell reference) is kept and raised after
// the parse, so that a part that is not well-formed XML is reported as such first.
class SheetHandler : public XmlHandler {
 public:
  SheetHandler(const SharedStrings& shared, const RowVisitor& visit, const RowFilter* wanted)
      : shared_(shared), visit_(visit), wanted_(wanted) {}

  bool saw_sheet_data() const { return seen_sheet_data_; }
  const std::exception_ptr& content_error() const { return content_error_; }

  void on_start(std::string_view name, const char** attrs) override {
    ++depth_;
    if (content_error_) return;
    try {
      start(name, attrs);
    } catch (const common::ValueError&) {
      content_error_ = std::current_exception();
    }
  }
  void on_end(std::string_view) override {
    if (!content_error_) {
      try {
        end();
      } catch (const common::ValueError&) {
        content_error_ = std::current_exception();
      }
    }
    --depth_;
  }
  void on_text(std::string_view text) override {
    if (content_error_ || !in_cell_) return;
    if (in_v_ && v_collecting_ && depth_ == 5) cell_.v->append(text);
    if (in_is_ && runs_.collects(depth_)) cell_.inline_text.append(text);
  }

 private:
  void start(std::string_view name, const char** attrs) {
    if (depth_ == 2) {
      if (!seen_sheet_data_ && name == sheet_data_) seen_sheet_data_ = in_sheet_data_ = true;
      return;
    }
    if (!in_sheet_data_) return;
    if (depth_ == 3) {
      if (name == row_) start_row(attrs);
      return;
    }
    if (!in_row_) return;
    if (depth_ == 4) {
      if (name == c_) start_cell(attrs);
      return;
    }
    if (!in_cell_) return;
    if (in_v_) v_collecting_ = false;  // the text of v ends at its first child
    if (depth_ == 5) {
      if (name == v_ && !cell_.v) {
        cell_.v.emplace();
        in_v_ = v_collecting_ = true;
      } else if (name == is_ && !cell_.has_inline) {
        cell_.has_inline = in_is_ = true;
        runs_.reset();
      }
    } else if (in_is_) {
      runs_.on_start(depth_, name == t_);
    }
  }

  void end() {
    if (in_is_) runs_.on_end(depth_);
    if (depth_ == 5) in_v_ = in_is_ = false;
    if (depth_ == 4 && in_cell_) finish_cell();
    if (depth_ == 3 && in_row_) finish_row();
    if (depth_ == 2) in_sheet_data_ = false;
  }

  void start_row(const char** attrs) {
    const char* r = xml_attribute(attrs, "r");
    row_num_ = r ? parse_integer(r) : next_position(last_row_);
    last_row_ = row_num_;
    last_col_ = 0;
    cells_.clear();
    in_row_ = true;
    keep_row_ = !wanted_ || (*wanted_)(row_num_);
  }

  void start_cell(const char** attrs) {
    // Buffers are reused from cell to cell: a sheet has millions of cells.
    cell_.t.reset();
    cell_.v.reset();
    cell_.has_inline = false;
    cell_.inline_text.clear();
    cell_ref_.clear();
    for (const char** a = attrs; a && a[0]; a += 2) {
      if (a[0][0] == 'r' && a[0][1] == '\0') {
        cell_ref_ = a[1];
      } else if (a[0][0] == 't' && a[0][1] == '\0') {
        cell_.t = a[1];
      }
    }
    in_cell_ = true;
    in_v_ = v_collecting_ = in_is_ = false;
  }

  void finish_cell() {
    in_cell_ = false;
    const std::optional<std::string_view> text = cell_text_view(cell_, shared_);
    const bool keep = text && !text->empty();
    std::int64_t col;
    if (cell_ref_.empty()) {
      col = next_position(last_col_);
    } else if (keep) {
      col = _col_index(cell_ref_);
    } else {
      // An empty cell never fails on its reference; it only moves the position on.
      col = try_col_index(cell_ref_).value_or(next_position(last_col_));
    }
    last_col_ = col;
    if (keep && keep_row_) cells_[col].assign(*text);
  }

  void finish_row() {
    in_row_ = false;
    if (!keep_row_) return;
    visit_(row_num_, std::move(cells_));
    cells_ = RowCells{};
  }

  const SharedStrings& shared_;
  const RowVisitor& visit_;
  const RowFilter* wanted_;
  const std::string sheet_data_ = xml_name(SHEET_NS, "sheetData");
  const std::string row_ = xml_name(SHEET_NS, "row");
  const std::string c_ = xml_name(SHEET_NS, "c");
  const std::string v_ = xml_name(SHEET_NS, "v");
  const std::string is_ = xml_name(SHEET_NS, "is");
  const std::string t_ = xml_name(SHEET_NS, "t");

  int depth_ = 0;
  bool seen_sheet_data_ = false;
  bool in_sheet_data_ = false;
  bool in_row_ = false;
  bool keep_row_ = true;
  bool in_cell_ = false;
  bool in_v_ = false;
  bool v_collecting_ = false;
  bool in_is_ = false;
  std::int64_t row_num_ = 0;
  std::int64_t last_row_ = 0;
  std::int64_t last_col_ = 0;
  RowCells cells_;
  CellElement cell_;
  std::string cell_ref_;
  TextRuns runs_;
  std::exception_ptr content_error_;
};

}  // namespace

WorkbookNotFoundError::WorkbookNotFoundError(const std::filesystem::path& path)
    : std::filesystem::filesystem_error("找不到原始 Excel 文件: " + path.string(), path,
                                        std::make_error_code(std::errc::no_such_file_or_directory)),
      message_("找不到原始 Excel 文件: " + path.string()) {}

std::int64_t _col_index(std::string_view cell_ref) {
  if (const auto index = try_col_index(cell_ref)) return *index;
  throw common::ValueError("非法单元格引用: '" + std::string(cell_ref) + "'");
}

void SharedStrings::append_to_last(std::string_view text) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max() - text_.size()) {
    throw common::ValueError("Excel 共享字符串表过大，已中止导入");
  }
  text_.append(text);
  ends_.back() = static_cast<std::uint32_t>(text_.size());
}

void SharedStrings::shrink_to_fit() {
  text_.shrink_to_fit();
  ends_.shrink_to_fit();
}

std::optional<std::string> _cell_value(const CellElement& cell, const SharedStrings& shared) {
  const std::optional<std::string_view> text = cell_text_view(cell, shared);
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::string _read_member(const ZipArchive& zf, std::string_view name) {
  const ZipMember& m = zf.member(name);
  check_declared_size(m);
  return zf.read(m, MAX_ZIP_MEMBER_BYTES);
}

SharedStrings _shared_strings(const ZipArchive& zf) {
  SharedStrings table;
  if (!zf.contains(SHARED_STRINGS_PATH)) return table;
  const ZipMember& m = zf.member(SHARED_STRINGS_PATH);
  check_declared_size(m);
  SharedStringsHandler handler(table);
  parse_member(zf, m, handler);
  table.shrink_to_fit();
  return table;
}

void _for_each_worksheet_row(const std::filesystem::path& excel_path, const RowVisitor& visit,
                             const RowFilter* wanted) {
  std::error_code ec;
  if (!std::filesystem::exists(excel_path, ec)) throw WorkbookNotFoundError(excel_path);
  const std::string bytes = read_file_bytes(excel_path);
  _for_each_worksheet_row_in(bytes, visit, wanted);
}

void _for_each_worksheet_row_in(std::string_view workbook_bytes, const RowVisitor& visit, const RowFilter* wanted) {
  const ZipArchive zf(workbook_bytes);
  const SharedStrings shared = _shared_strings(zf);
  const ZipMember& sheet = zf.member(SHEET_PATH);
  check_declared_size(sheet);
  SheetHandler handler(shared, visit, wanted);
  parse_member(zf, sheet, handler);
  if (!handler.saw_sheet_data()) throw common::ValueError("Excel 工作表缺少 sheetData 节点");
  if (handler.content_error()) std::rethrow_exception(handler.content_error());
}

WorksheetRows read_worksheet_rows(const std::filesystem::path& excel_path) {
  WorksheetRows rows;
  _for_each_worksheet_row(excel_path, [&](std::int64_t row_num, RowCells&& cells) { rows[row_num] = std::move(cells); });
  return rows;
}

}  // namespace excel_importer
