/*
 * Builds workbook archives in memory, writes them to a temporary file and reads them back through
 * the public reader, comparing the rows as one printed string. Faults are told apart by exception
 * type: system errors for the file, ZipError for the archive, XmlParseError for the markup and
 * ValueError for size limits and cell content. Several tests put two faults in one workbook to pin
 * which is reported first: declared sizes come before expansion, and well-formed XML before cell
 * content.
 */
#include "ledger_backend/excel_importer/workbook_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "excel_importer/xlsx_builder.h"
#include "support/temp_dir.h"

namespace excel_importer {
namespace {

using xlsx_test::Member;
using xlsx_test::sheet_xml;
using xlsx_test::shared_strings_xml;
using xlsx_test::workbook;

// Each call has its own directory, so cases cannot see each other's book. Errors from the reader
// pass through unchanged.
WorksheetRows read_bytes(const std::string& bytes) {
  test_support::TempDir dir;
  const std::string path = dir.file("book.xlsx");
  test_support::write_file(path, bytes);
  return read_worksheet_rows(path);
}

// The brackets make blanks inside a text visible, and a row without cells still prints, as in
// "7:{} ", so a row that was read but is empty differs from one that is absent.
std::string describe(const WorksheetRows& rows) {
  std::string out;
  for (const auto& [row, cells] : rows) {
    out += std::to_string(row) + ":{";
    for (const auto& [col, text] : cells) out += std::to_string(col) + "=[" + text + "]";
    out += "} ";
  }
  return out;
}

// Runs `body` and returns the text of the exception of type E it throws ("" when none).
template <typename E>
std::string error_of(const std::function<void()>& body) {
  // Classes derived from E are caught as well. Another exception type escapes and fails the test,
  // and when nothing is thrown the marker text returned matches no expected message.
  try {
    body();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(WorkbookReader, CellTypesAndPositions) {
  // The indexes used by the cases below: 0 is "zero", 1 is the padded text and 2 is "two", so 3 is
  // the first index outside the table.
  const std::string shared = shared_strings_xml({"zero", "  padded  ", "two"});
  struct Case {
    const char* name;
    std::string rows_xml;
    std::string expected;
  };
  // A cell that yields no text is left out while its row stays. Positions come from the r
  // attributes; without them a row or cell follows its predecessor, so after row 10 comes 11 and
  // after C comes column 4. Only the letters of a cell reference count: C9 inside row 4 is column
  // 3 of row 4, and aa is 27. A reference is parsed only once the cell has text, so a bad one on
  // an empty cell does no harm.
  const Case cases[] = {
      {"empty sheetData", "", ""},
      {"shared, inline, number, boolean, error, str, date",
       "<row r=\"4\"><c r=\"A4\" t=\"s\"><v>0</v></c><c r=\"B4\"><v>12.5</v></c>"
       "<c r=\"C4\" t=\"inlineStr\"><is><t>in</t><r><t>line</t></r></is></c><c r=\"D4\" t=\"b\"><v>1</v></c>"
       "<c r=\"E4\" t=\"e\"><v>#DIV/0!</v></c><c r=\"F4\" t=\"str\"><f>A1</f><v>txt</v></c>"
       "<c r=\"G4\" t=\"d\"><v>2024-01-02T00:00:00</v></c><c r=\"H4\"><v>1.5E-3</v></c></row>",
       "4:{1=[zero]2=[12.5]3=[inline]4=[1]5=[#DIV/0!]6=[txt]7=[2024-01-02T00:00:00]8=[1.5E-3]} "},
      {"number stored as text and leading spaces kept",
       "<row r=\"5\"><c r=\"B5\" t=\"s\"><v> 1 </v></c><c r=\"C5\" t=\"inlineStr\"><is><t> 7.5 </t></is></c></row>",
       "5:{2=[  padded  ]3=[ 7.5 ]} "},
      {"formula with cached value, formula without value",
       "<row r=\"6\"><c r=\"B6\"><f>1+1</f><v>2</v></c><c r=\"C6\"><f>1+2</f></c></row>", "6:{2=[2]} "},
      {"shared index out of table, missing v, empty v",
       "<row r=\"7\"><c r=\"A7\" t=\"s\"><v>-1</v></c><c r=\"B7\" t=\"s\"><v>3</v></c><c r=\"C7\" t=\"s\"/>"
       "<c r=\"D7\" t=\"s\"><v></v></c><c r=\"E7\"><v></v></c></row>",
       "7:{} "},
      {"inline string without t, single space cell",
       "<row r=\"8\"><c r=\"A8\" t=\"inlineStr\"><is/></c><c r=\"B8\" t=\"inlineStr\"><v>ignored</v></c>"
       "<c r=\"C8\"><v> </v></c></row>",
       "8:{3=[ ]} "},
      {"cell reference row part ignored, lower case letters",
       "<row r=\"4\"><c r=\"C9\"><v>x</v></c><c r=\"aa4\"><v>y</v></c></row>", "4:{3=[x]27=[y]} "},
      {"duplicate rows: the later replaces the earlier, even when empty",
       "<row r=\"4\"><c r=\"B4\"><v>1</v></c></row><row r=\"5\"><c r=\"B5\"><v>5</v></c></row>"
       "<row r=\"4\"><c r=\"B4\"/></row>",
       "4:{} 5:{2=[5]} "},
      {"same column twice: later non-empty text wins, later empty changes nothing",
       "<row r=\"4\"><c r=\"B4\"><v>1</v></c><c r=\"B4\"><v>2</v></c><c r=\"B4\"><v></v></c></row>",
       "4:{2=[2]} "},
      {"rows and cells without r follow their predecessors",
       "<row><c><v>a</v></c><c><v>b</v></c></row><row r=\"10\"><c r=\"C10\"><v>c</v></c><c><v>d</v></c></row>"
       "<row><c t=\"s\"><v>2</v></c><c r=\"\"><v>e</v></c></row>",
       "1:{1=[a]2=[b]} 10:{3=[c]4=[d]} 11:{1=[two]2=[e]} "},
      {"shared index beyond 64 bits finds nothing",
       "<row r=\"13\"><c r=\"A13\" t=\"s\"><v>99999999999999999999999</v></c><c r=\"B13\" t=\"s\"><v>-99999999999999999999</v></c></row>",
       "13:{} "},
      {"row r with surrounding blanks",
       "<row r=\" 12 \"><c r=\"A12\"><v>z</v></c></row>", "12:{1=[z]} "},
      {"empty cell with a bad reference is skipped without error",
       "<row r=\"4\"><c r=\"12\"/><c r=\"$A$1\"><v></v></c></row>", "4:{} "},
      {"text of v before its first child; comments and CDATA inside text",
       "<row r=\"4\"><c r=\"A4\"><v>1<!-- c -->2<x/>3</v></c><c r=\"B4\" t=\"inlineStr\"><is><t><![CDATA[<b>]]>&amp;</t></is></c></row>",
       "4:{1=[12]2=[<b>&]} "},
  };
  for (const Case& c : cases) {
    // The shared table is in each workbook, including those whose cells never refer to it.
    const auto rows = read_bytes(workbook(sheet_xml(c.rows_xml), shared));
    EXPECT_EQ(describe(rows), c.expected) << c.name;
  }
}

TEST(WorkbookReader, SharedStringRunsPhoneticAndPrefixes) {
  // Another prefix for the main namespace, rich-text runs, a phonetic run, an item without t.
  const std::string shared =
      std::string("<x:sst xmlns:x=\"") + xlsx_test::kMainNs +
      "\"><x:si><x:r><x:t>Ab</x:t></x:r><x:r><x:rPr/><x:t>cd</x:t></x:r></x:si>"
      "<x:si><x:t>漢字</x:t><x:rPh sb=\"0\" eb=\"2\"><x:t>かんじ</x:t></x:rPh></x:si>"
      "<x:si/><x:si><x:t> sp </x:t></x:si></x:sst>";
  // The sheet uses yet another prefix than the table, so elements can only be matched by
  // namespace, not by the prefix as written.
  const std::string sheet =
      std::string("<s:worksheet xmlns:s=\"") + xlsx_test::kMainNs +
      "\"><s:sheetData><s:row r=\"4\"><s:c r=\"A4\" t=\"s\"><s:v>0</s:v></s:c><s:c r=\"B4\" t=\"s\"><s:v>1</s:v></s:c>"
      "<s:c r=\"C4\" t=\"s\"><s:v>2</s:v></s:c><s:c r=\"D4\" t=\"s\"><s:v>3</s:v></s:c></s:row></s:sheetData></s:worksheet>";
  // Column 3 is missing because the item it points to is empty, which counts as no text.
  EXPECT_EQ(describe(read_bytes(workbook(sheet, shared))), "4:{1=[Abcd]2=[漢字かんじ]4=[ sp ]} ");
}

TEST(WorkbookReader, SharedStringsCostTheirTextAndFourBytesAnItem) {
  // A few kilobytes of compressed XML naming a million empty items, between two real ones.
  constexpr std::size_t kEmpty = 1000000;
  std::string shared = std::string("<sst xmlns=\"") + xlsx_test::kMainNs + "\"><si><t>first</t></si>";
  // Alternates the two ways to write an empty item, without a text element and with an empty one.
  // Both must take up an index, or those after them would shift.
  for (std::size_t i = 0; i < kEmpty; ++i) shared += (i % 2 ? "<si/>" : "<si><t></t></si>");
  shared += "<si><r><t>la</t></r><r><t>st</t></r></si></sst>";
  // Index 0 is "first" and 1 to 1000000 are the empty items, so "last" sits at 1000001.
  const std::string last = std::to_string(kEmpty + 1);
  const std::string book = workbook(
      sheet_xml("<row r=\"4\"><c r=\"A4\" t=\"s\"><v>0</v></c><c r=\"B4\" t=\"s\"><v>" + last +
                "</v></c><c r=\"C4\" t=\"s\"><v>7</v></c></row>"),
      shared);
  // Confirms that the archive really is tiny compared with the table it expands to; otherwise the
  // memory check would show little.
  ASSERT_LT(book.size(), 64u * 1024);

  // Uses the archive and the table directly, because the rows returned by the public reader do not
  // show how much memory the table takes.
  const ZipArchive archive(book);
  const SharedStrings table = _shared_strings(archive);
  ASSERT_EQ(table.size(), kEmpty + 2);
  EXPECT_EQ(table[0], "first");
  EXPECT_EQ(table[7], "");
  EXPECT_EQ(table[kEmpty + 1], "last");
  // The text ("firstlast") fits the buffer's own inline storage; what remains is the offsets.
  EXPECT_LE(table.memory_bytes(), table.size() * sizeof(std::uint32_t) + 64);
  // The same book through the public reader: C4 points at an empty item and is dropped.
  EXPECT_EQ(describe(read_bytes(book)), "4:{1=[first]2=[last]} ");
}

TEST(WorkbookReader, WithoutSharedStringsTheirCellsAreSkipped) {
  // Without a table, any shared index finds nothing. That is no error, and the plain number beside
  // it is still read.
  const auto rows = read_bytes(workbook(sheet_xml("<row r=\"4\"><c r=\"A4\" t=\"s\"><v>0</v></c><c r=\"B4\"><v>3</v></c></row>")));
  EXPECT_EQ(describe(rows), "4:{2=[3]} ");
}

TEST(WorkbookReader, Zip64DirectoryAndStoredMembers) {
  const std::string shared = shared_strings_xml({"s0"});
  const std::string sheet = sheet_xml("<row r=\"4\"><c r=\"A4\" t=\"s\"><v>0</v></c><c r=\"B4\"><v>1</v></c></row>");
  // One member is stored and the other compressed, so both ways of holding data are read through
  // the Zip64 directory.
  const std::vector<Member> members = {Member("xl/sharedStrings.xml", shared, false), Member("xl/worksheets/sheet1.xml", sheet)};
  EXPECT_EQ(describe(read_bytes(xlsx_test::zip(members, true))), "4:{1=[s0]2=[1]} ");
  // A Zip64 size still counts against the limit before anything is expanded.
  const std::vector<Member> big = {Member("xl/worksheets/sheet1.xml", sheet).declare(std::uint64_t{1} << 40)};
  EXPECT_EQ(error_of<common::ValueError>([&] { read_bytes(xlsx_test::zip(big, true)); }),
            "Excel 内部文件体积异常（xl/worksheets/sheet1.xml 解压后 1099511627776 字节），已中止导入");
}

TEST(WorkbookReader, ContentErrors) {
  struct Case {
    const char* name;
    std::string sheet;
    std::string message;
  };
  // The element names are the usual ones and only the namespace differs, so sheetData is not found
  // although it is there.
  const std::string strict =
      "<worksheet xmlns=\"http://purl.oclc.org/ooxml/spreadsheetml/main\"><sheetData><row r=\"4\"><c r=\"B4\"><v>1</v>"
      "</c></row></sheetData></worksheet>";
  // sheetData counts only as a direct child of the root. The messages about references and
  // integers quote the text exactly as the workbook has it.
  const Case cases[] = {
      {"no sheetData", std::string("<worksheet xmlns=\"") + xlsx_test::kMainNs + "\"/>", "Excel 工作表缺少 sheetData 节点"},
      {"strict namespace", strict, "Excel 工作表缺少 sheetData 节点"},
      {"sheetData not a direct child of the root",
       std::string("<worksheet xmlns=\"") + xlsx_test::kMainNs + "\"><x><sheetData/></x></worksheet>",
       "Excel 工作表缺少 sheetData 节点"},
      {"cell reference without letters", sheet_xml("<row r=\"4\"><c r=\"12\"><v>1</v></c></row>"), "非法单元格引用: '12'"},
      {"absolute reference", sheet_xml("<row r=\"4\"><c r=\"$A$1\"><v>1</v></c></row>"), "非法单元格引用: '$A$1'"},
      {"row number not an integer", sheet_xml("<row r=\"4x\"/>"), "无法解析为整数: '4x'"},
      {"shared index not an integer", sheet_xml("<row r=\"4\"><c r=\"A4\" t=\"s\"><v>3.0</v></c></row>"),
       "无法解析为整数: '3.0'"},
  };
  for (const Case& c : cases) {
    // The table has four items, so "3.0" would be a valid index if it were cut to 3; the error is
    // therefore about its form, not its range.
    const std::string bytes = workbook(c.sheet, shared_strings_xml({"a", "b", "c", "d"}));
    EXPECT_EQ(error_of<common::ValueError>([&] { read_bytes(bytes); }), c.message) << c.name;
  }
}

TEST(WorkbookReader, MalformedXmlIsReportedBeforeContentErrors) {
  // A bad reference early and a broken tag later: the document is judged as XML first.
  const std::string sheet = sheet_xml("<row r=\"4\"><c r=\"12\"><v>1</v></c></row>") + "<broken";
  EXPECT_THROW(read_bytes(workbook(sheet)), XmlParseError);
  // The sheet has no cells at all, yet a malformed shared table is still an error: it is parsed
  // whether or not it is used.
  EXPECT_THROW(read_bytes(workbook(sheet_xml(""), std::string("<sst><si></sst>"))), XmlParseError);
}

TEST(WorkbookReader, EntityDeclarationsAreRefused) {
  // Three levels of nesting: the one reference in the cell would expand to 8 * 8 * 10 = 640
  // characters. The second sheet names a local file instead.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>" +
      std::string("<worksheet xmlns=\"") + xlsx_test::kMainNs +
      "\"><sheetData><row r=\"4\"><c r=\"B4\" t=\"inlineStr\"><is><t>&c;</t></is></c></row></sheetData></worksheet>";
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
      std::string("<worksheet xmlns=\"") + xlsx_test::kMainNs +
      "\"><sheetData><row r=\"4\"><c r=\"B4\" t=\"inlineStr\"><is><t>&x;</t></is></c></row></sheetData></worksheet>";
  for (const std::string& sheet : {laughs, external}) {
    // The message must speak of the declarations, which tells this refusal from an ordinary syntax
    // error of the same type.
    EXPECT_NE(error_of<XmlParseError>([&] { read_bytes(workbook(sheet)); }).find("entity declarations"), std::string::npos);
  }
}

TEST(WorkbookReader, ArchiveFaults) {
  const std::string good_sheet = sheet_xml("<row r=\"4\"><c r=\"B4\"><v>1</v></c></row>");
  // Genuine compressed data, so that half of it is a valid beginning that merely stops too early.
  const std::string deflated = xlsx_test::raw_deflate(good_sheet);
  struct Case {
    const char* name;
    std::string bytes;
    std::string message_part;
  };
  // Each case spoils one property of an otherwise good archive. The capital S shows that member
  // names are matched by case. The sizes are off by ten in either direction, so both a longer and
  // a shorter result are noticed. In the last case three characters are overwritten and the length
  // stays the same; the text is no longer XML, but the checksum must object first.
  const Case cases[] = {
      {"not a zip", "PK\x03\x04 this is not an archive at all, just text", "not a zip"},
      {"worksheet member missing", xlsx_test::zip({Member("xl/worksheets/Sheet1.xml", good_sheet)}), "no member named"},
      {"CRC mismatch", xlsx_test::zip({Member("xl/worksheets/sheet1.xml", good_sheet).with_crc(0x12345678u)}), "CRC"},
      {"inflates beyond its declared size",
       xlsx_test::zip({Member("xl/worksheets/sheet1.xml", good_sheet).declare(good_sheet.size() - 10)}), "beyond its declared size"},
      {"declares more than it holds",
       xlsx_test::zip({Member("xl/worksheets/sheet1.xml", good_sheet).declare(good_sheet.size() + 10)}), "shorter than"},
      {"truncated deflate stream",
       xlsx_test::zip({Member("xl/worksheets/sheet1.xml", good_sheet).raw(deflated.substr(0, deflated.size() / 2))}),
       "Truncated"},
      {"garbage deflate stream",
       xlsx_test::zip({Member("xl/worksheets/sheet1.xml", good_sheet).raw(std::string(64, '\xff'))}),
       "decompressing"},
      {"encrypted member", xlsx_test::zip({Member("xl/worksheets/sheet1.xml", good_sheet).encrypt()}), "encrypted"},
      {"stored member with damaged bytes: archive error, not XML error",
       xlsx_test::zip({Member("xl/worksheets/sheet1.xml", good_sheet, false).raw("<<<" + good_sheet.substr(3))}),
       "CRC"},
  };
  for (const Case& c : cases) {
    const std::string message = error_of<ZipError>([&] { read_bytes(c.bytes); });
    // Only a fragment is compared; the full message is printed when it is absent.
    EXPECT_NE(message.find(c.message_part), std::string::npos) << c.name << ": " << message;
  }
  // A missing worksheet has its own exception type, so callers can tell it from a damaged archive.
  EXPECT_THROW(read_bytes(xlsx_test::zip({Member("xl/workbook.xml", "<w/>")})), ZipMemberNotFoundError);
}

TEST(WorkbookReader, DeclaredSizeLimit) {
  // Only the declared size matters, and it is judged before a byte is expanded.
  const std::string sheet = sheet_xml("");
  // The limit is 67108864 bytes, 64 MiB, and one more is refused although the real content is
  // tiny.
  const std::string too_big = xlsx_test::zip({Member("xl/worksheets/sheet1.xml", sheet).declare(MAX_ZIP_MEMBER_BYTES + 1)});
  EXPECT_EQ(error_of<common::ValueError>([&] { read_bytes(too_big); }),
            "Excel 内部文件体积异常（xl/worksheets/sheet1.xml 解压后 67108865 字节），已中止导入");

  // The shared strings are checked first, even when the worksheet is missing altogether.
  const std::string big_shared = xlsx_test::zip({Member("xl/sharedStrings.xml", "<sst/>").declare(0xFFFFFFFFu - 1)});
  EXPECT_EQ(error_of<common::ValueError>([&] { read_bytes(big_shared); }),
            "Excel 内部文件体积异常（xl/sharedStrings.xml 解压后 4294967294 字节），已中止导入");

  // Exactly at the limit is read.
  std::string at_limit = sheet_xml("<row r=\"4\"><c r=\"B4\"><v>9</v></c></row>");
  // Pads with spaces just before the closing root element, where whitespace has no meaning. The
  // number of spaces is the limit minus the current size, which makes the total exactly the limit.
  at_limit.insert(at_limit.size() - std::string("</worksheet>").size(),
                  std::string(MAX_ZIP_MEMBER_BYTES - at_limit.size(), ' '));
  ASSERT_EQ(at_limit.size(), MAX_ZIP_MEMBER_BYTES);
  EXPECT_EQ(describe(read_bytes(workbook(at_limit))), "4:{2=[9]} ");
}

TEST(WorkbookReader, MissingFileIsAFileNotFoundError) {
  test_support::TempDir dir;
  const std::string path = dir.file("absent.xlsx");
  try {
    read_worksheet_rows(path);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    // The message must be the bare text without the suffix std::system_error usually adds, and the
    // code must still identify a missing file.
    EXPECT_EQ(std::string(e.what()), "找不到原始 Excel 文件: " + path);
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  // A directory is the file system's error, not a missing file.
  try {
    // The path exists, so reporting it as not found would mislead; the error must carry the
    // platform's own code for a directory.
    read_worksheet_rows(dir.path());
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EISDIR);
  }
}

TEST(WorkbookReader, ColumnIndex) {
  // Letters are base-26 digits from 1 to 26, and case does not matter: AZ is 26 + 26 = 52, and XFD
  // is 24 * 676 + 6 * 26 + 4 = 16384.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"A1", 1}, {"K7", 11}, {"Z3", 26}, {"AA3", 27}, {"b12", 2}, {"XFD1048576", 16384}, {"AZ", 52}};
  for (const auto& [ref, expected] : cases) EXPECT_EQ(_col_index(ref), expected) << ref;
  // A reference must begin with a letter. The dollar signs of an absolute reference are not
  // skipped, and an empty reference is an error too.
  for (const char* bad : {"12", "$A$1", "", "_A1"}) {
    EXPECT_EQ(error_of<common::ValueError>([&] { _col_index(bad); }), std::string("非法单元格引用: '") + bad + "'") << bad;
  }
}

}  // namespace
}  // namespace excel_importer
