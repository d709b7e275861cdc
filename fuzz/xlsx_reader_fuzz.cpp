// libFuzzer target for the workbook reader: the zip directory and member expansion, and the
// shared-string and worksheet XML. The first input byte picks what the rest is:
//   0: a whole workbook file;
//   1: a worksheet part, stored in an otherwise valid workbook;
//   2: a shared-string part, beside a worksheet that refers to its first items.
// Any exception is an accepted outcome; crashes, leaks, hangs and sanitizer reports are not.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "../tests/excel_importer/xlsx_builder.h"
#include "ledger_backend/excel_importer/workbook_reader.h"

namespace {

void read_rows(std::string_view workbook) {
  std::size_t cells = 0;
  excel_importer::_for_each_worksheet_row_in(
      workbook, [&](std::int64_t, excel_importer::RowCells&& row) { cells += row.size(); });
}

std::string stored_workbook(const std::string& sheet, const std::string* shared) {
  std::vector<xlsx_test::Member> members = {xlsx_test::Member("xl/worksheets/sheet1.xml", sheet, false)};
  if (shared) members.emplace_back("xl/sharedStrings.xml", *shared, false);
  return xlsx_test::zip(members);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 3) {
      case 0:
        read_rows(rest);
        break;
      case 1:
        read_rows(stored_workbook(rest, nullptr));
        break;
      default: {
        const std::string sheet = xlsx_test::sheet_xml(
            "<row r=\"4\"><c r=\"A4\" t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c><c t=\"s\"><v>2</v></c></row>");
        read_rows(stored_workbook(sheet, &rest));
        break;
      }
    }
  } catch (const std::exception&) {
    // Refusing bad input is the expected result.
  }
  return 0;
}
