// In-memory parts of the record list and reports: named filters, search, ids, sorting, paging,
// fee distribution and mode breakdown; and the CSV text.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/records/enrich.h"
#include "ledger_backend/records/list.h"
#include "ledger_backend/records/csv.h"
#include "ledger_backend/records/reports.h"
#include "records/records_test_util.h"

namespace {

using common::Json;
using common::ValueError;
using common::parse_json;
using records_test::ids_of;

// The records are built so that each condition is met for separate reasons. self_or_co takes
// record 3 for its ratio of 0.5 although its mode is sell, and record 4 for its mode although its
// ratio is 0. need_cost takes a cost that is zero, negative or null. Record 4 has no
// is_excel_orphan member, which must count as false.
TEST(ApplyFilter, NamedFilters) {
  const records::RecordList records = {
      parse_json(R"({"id": 1, "sale_status": "settled", "mode": "sell", "self_ratio": 0.0, "cost_b": 10.0,
                    "is_non_standard_fee": true, "needs_note": false, "is_excel_orphan": false})"),
      parse_json(R"({"id": 2, "sale_status": "pending_sale", "mode": "co_invest", "self_ratio": 0.5, "cost_b": 0.0,
                    "is_non_standard_fee": false, "needs_note": true, "is_excel_orphan": true})"),
      parse_json(R"({"id": 3, "sale_status": "in_progress", "mode": "sell", "self_ratio": 0.5, "cost_b": -1.0,
                    "is_non_standard_fee": false, "needs_note": false, "is_excel_orphan": false})"),
      parse_json(R"({"id": 4, "sale_status": "settled", "mode": "self", "self_ratio": 0.0, "cost_b": null,
                    "is_non_standard_fee": false, "needs_note": false})"),
  };
  struct Case {
    const char* name;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {"", {1, 2, 3, 4}},           {"all", {1, 2, 3, 4}},     {"pending_sale", {2}},
      {"in_progress", {3}},         {"settled", {1, 4}},       {"non_standard_fee", {1}},
      {"self_or_co", {2, 3, 4}},    {"need_cost", {2, 3, 4}},  {"need_note", {2}},
      {"orphan", {2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids_of(records::_apply_filter(records, c.name)), c.expected) << c.name;
  }
  // Filter names are matched exactly, without trimming or case folding, and "" means the same as
  // all. The message repeats the name as it was given, leading blank included.
  for (const char* bad : {"ALL", " all", "unknown"}) {
    try {
      records::_apply_filter(records, bad);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("未知的记录筛选条件: ") + bad);
    }
  }
}

// The searched text is the fields joined by single blanks and lower-cased, so a needle may run
// across two fields, as "第五期 ak" does. A null field adds empty text but keeps its separator, which
// is why two blanks stand between 红线 and the note. Lower-casing reaches the full-width Ｎ as well,
// and the numeric label 7 is searched as text.
TEST(SearchMatch, JoinsFieldsWithBlanksAndLowerCases) {
  const Json record = parse_json(
      R"({"period_name": "第五期", "recipe_name": "AK-47 | 红线", "output_name_d": null, "note": "Ｎote", "cd_label": 7})");
  struct Case {
    const char* needle;
    bool expected;
  } cases[] = {
      {"ak-47", true}, {"第五期 ak", true}, {"红线  ｎote", true}, {"ｎote 7", true},
      {"47 |", true},  {"ak47", false},     {"第六期", false},
  };
  for (const auto& c : cases) EXPECT_EQ(records::_search_match(record, c.needle), c.expected) << c.needle;
}

// Blank pieces are skipped, so a lone comma gives an empty set and not an error, and repeated ids
// collapse. Signs are allowed.
TEST(FurnaceIds, ParsesCommaSeparatedIntegers) {
  EXPECT_EQ(records::_parse_furnace_ids("3, 7,3"), (std::set<std::int64_t>{3, 7}));
  EXPECT_EQ(records::_parse_furnace_ids(","), (std::set<std::int64_t>{}));
  EXPECT_EQ(records::_parse_furnace_ids(" , "), (std::set<std::int64_t>{}));
  EXPECT_EQ(records::_parse_furnace_ids("+3,-1"), (std::set<std::int64_t>{3, -1}));
  // A well-formed integer that does not fit into 64 bits is dropped without a refusal, unlike text
  // that is not an integer at all.
  EXPECT_EQ(records::_parse_furnace_ids("99999999999999999999999"), (std::set<std::int64_t>{}));
  for (const char* bad : {"3,x", "3.0", "-", "1_0", "0x1"}) {
    try {
      records::_parse_furnace_ids(bad);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "furnace_ids 必须是逗号分隔的整数") << bad;
    }
  }
}

// Records are ordered by their timestamp text, and equal times are ordered by id in the same
// direction. Record 4 sorts by its creation time. Record 2 has no time, and the empty text is
// smaller than any other, so it comes last when descending and first when ascending.
TEST(SortRecords, ByTimeThenIdInBothDirections) {
  records::RecordList records = {
      parse_json(R"({"id": 1, "occurred_at": "2024-01-01 00:00:00"})"),
      parse_json(R"({"id": 2, "occurred_at": "", "created_at": ""})"),
      parse_json(R"({"id": 3, "occurred_at": "2024-01-01 00:00:00"})"),
      parse_json(R"({"id": 4, "occurred_at": null, "created_at": "2023-12-31 23:59:59"})"),
  };
  records::_sort_records(records, true);
  EXPECT_EQ(ids_of(records), (std::vector<std::int64_t>{3, 1, 4, 2}));
  // Sorting the already sorted list again shows that the id breaks ties: a stable sort by time
  // alone would leave 3 before 1.
  records::_sort_records(records, false);
  EXPECT_EQ(ids_of(records), (std::vector<std::int64_t>{2, 4, 1, 3}));
}

// The fallback to created_at is taken after trimming, so an occurred_at made of blanks and U+3000
// counts as empty. The creation time is trimmed too, and a number there is turned into its text,
// 20230505 becoming "20230505".
TEST(RecordTimestamp, TrimsAndFallsBackToTheCreationTime) {
  struct Case {
    const char* record;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"occurred_at": "2024-01-01 00:00:00", "created_at": "2020-01-01"})", "2024-01-01 00:00:00"},
      {R"({"occurred_at": " 2024-01-02 00:00:00\t"})", "2024-01-02 00:00:00"},
      {R"({"occurred_at": "2024-01-03\u3000"})", "2024-01-03"},
      {R"({"occurred_at": " \u3000", "created_at": "2023-05-05 05:05:05 "})", "2023-05-05 05:05:05"},
      {R"({"occurred_at": null, "created_at": 20230505})", "20230505"},
      {R"({"occurred_at": "", "created_at": ""})", ""},
      {R"({})", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(records::_record_timestamp(parse_json(c.record)), c.expected) << c.record;
  }
}

// The pair is a half-open range of indexes, with both ends capped at the number of records. Page 3
// of size 2 starts at (3 - 1) * 2 = 4 and ends before 6, and a page past the end gives the empty
// range 10 to 10.
TEST(PageBounds, NeverOverflows) {
  using Bounds = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(records::_page_bounds(10, 1, 200), (Bounds{0, 10}));
  EXPECT_EQ(records::_page_bounds(10, 3, 2), (Bounds{4, 6}));
  EXPECT_EQ(records::_page_bounds(10, 99, 2), (Bounds{10, 10}));
  EXPECT_EQ(records::_page_bounds(10, 1000000000000, 2000), (Bounds{10, 10}));
  // The plain product (page - 1) * 2000 does not fit into 64 bits for this page, so the start has
  // to be capped without relying on that product.
  EXPECT_EQ(records::_page_bounds(10, std::numeric_limits<std::int64_t>::max(), 2000), (Bounds{10, 10}));
}

// The fee distribution counts records whose hit_status is 出货, so both rates of 3.0 are left out. A
// null rate counts as 0.0, 10.004 falls into the same group as 10.0, and groups are sorted by
// rate. The mode breakdown counts every record: an empty or absent mode is added to sell, which
// gives 1 + 2 = 3.
TEST(Reports, FeeDistributionAndModeBreakdown) {
  const records::RecordList records = {
      parse_json(R"({"hit_status": "出货", "effective_fee_rate": 10.0, "mode": "sell"})"),
      parse_json(R"({"hit_status": "出货", "effective_fee_rate": 7.5, "mode": ""})"),
      parse_json(R"({"hit_status": "出货", "effective_fee_rate": 10.004, "mode": "swap"})"),
      parse_json(R"({"hit_status": "出货", "effective_fee_rate": null, "mode": "self"})"),
      parse_json(R"({"hit_status": "炸炉", "effective_fee_rate": 3.0, "mode": "swap"})"),
      parse_json(R"({"effective_fee_rate": 3.0})"),
  };
  EXPECT_EQ(common::dump_json(records::_fee_distribution(records)),
            R"([{"fee_rate": 0.0, "count": 1}, {"fee_rate": 7.5, "count": 1}, {"fee_rate": 10.0, "count": 2}])");
  EXPECT_EQ(common::dump_json(records::_mode_breakdown(records)),
            R"({"sell": 3, "co_invest": 0, "self": 1, "swap": 2})");
  // The three known modes are listed even with no records, so a reader can rely on these keys.
  // Another mode, such as swap above, appears after them once a record has it.
  EXPECT_EQ(common::dump_json(records::_mode_breakdown({})), R"({"sell": 0, "co_invest": 0, "self": 0})");
  EXPECT_EQ(common::dump_json(records::_fee_distribution({})), "[]");
}

// A spreadsheet reads text beginning with =, +, - or @ as a formula, and a leading apostrophe
// makes it plain text. A leading tab or carriage return is guarded as well. Negative numbers in
// plain form, such as -12.5, stay as they are, but -3., -.5 and -1e5 do not have that form and are
// guarded. Just the first character counts, so "  =1" is untouched, and full-width digits are
// accepted as digits.
TEST(CsvSafe, GuardsFormulaTextsOnly) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"=1+1", "'=1+1"}, {"-cmd", "'-cmd"}, {"@SUM(A1)", "'@SUM(A1)"}, {"+3", "'+3"},
      {"-3", "-3"},      {"-12.5", "-12.5"}, {"007", "007"},           {"-3.", "'-3."},
      {"-.5", "'-.5"},   {"-1e5", "'-1e5"}, {"abc", "abc"},           {"  =1", "  =1"},
      {"\tx", "'\tx"},   {"\rx", "'\rx"},   {"", ""},                 {"-３", "-３"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(records::_csv_safe(Json(c.text)).get<std::string>(), c.expected) << c.text;
  }
  // A JSON number is returned unchanged and keeps its type, since the guard applies to texts.
  EXPECT_EQ(records::_csv_safe(Json(-5.0)), Json(-5.0));
}

// Guarding comes before quoting: the note =A1,B1 first gets its apostrophe and is then quoted
// because of the comma. The source is quoted because it contains a carriage return. Numbers keep
// their JSON form, so 1e16 is written as 1e+16, -0.0 keeps its sign and the integer 0 gets no
// decimals. Null gives an empty cell.
TEST(CsvDocument, HeaderQuotingAndNumberForms) {
  const records::RecordList records = {parse_json(R"({
      "period_name": "第五期", "excel_row_num": 12, "recipe_name": "a,b", "mode": "sell", "self_ratio": 0.5,
      "cost_b": 100.0, "value_c": -500.0, "output_name_d": "say \"hi\"", "output_value_e": 1e-05,
      "output_sold_f": null, "fee_mode": "rate", "fee_rate": 1e16, "furnace_fee_g": -0.0, "extra_adjust": 0,
      "settlement_excel_raw": -3.25, "settlement_true": 2.0, "hit_status": "出货", "sale_status": "settled",
      "cd_label": "", "note": "=A1,B1", "source": "\rmanual"})")};
  std::string csv = records::_csv_document(records);
  // The three leading bytes are the UTF-8 byte order mark, by which spreadsheet programs recognise
  // the encoding. It appears once, before the header, and every line ends with CRLF.
  const std::string header =
      "\xEF\xBB\xBF账期,Excel行号,配方,模式,自占比例,成本B,价值C,产物D,出货价值E,出货卖出F,炉费模式,费率%,炉费G,额外调账,"
      "原表结算H,真实结算,命中,出售状态,CD,备注,来源\r\n";
  const std::string line =
      "第五期,12,\"a,b\",sell,0.5,100.0,-500.0,\"say \"\"hi\"\"\",1e-05,,rate,1e+16,-0.0,0,-3.25,2.0,出货,settled,,"
      "\"'=A1,B1\",\"'\rmanual\"\r\n";
  EXPECT_EQ(csv, header + line);
  // With no records the document is still a complete header line, including the mark and the line
  // end.
  EXPECT_EQ(records::_csv_document({}), header);
}

TEST(CsvDocument, RecordsOfDifferentLayoutsEachReadTheirOwnColumns) {
  // Each record moves or drops the members the one before it had, so a column found by where it
  // sat in the previous record would read the wrong member.
  const records::RecordList records = {
      parse_json(R"({"period_name": "P1", "recipe_name": "r1", "note": "n1", "source": "s1"})"),
      parse_json(R"({"source": "s2", "note": "n2", "recipe_name": "r2", "period_name": "P2"})"),
      parse_json(R"({"note": "n3", "period_name": "P3"})"),
      parse_json(R"([1, 2])"),
      parse_json(R"({"period_name": "P5", "recipe_name": "r5", "note": "n5", "source": "s5"})"),
  };
  // Each line has 21 columns, so even the record that is an array and has no members yields a full
  // row of empty cells.
  const char* const expected[] = {
      "P1,,r1,,,,,,,,,,,,,,,,,n1,s1", "P2,,r2,,,,,,,,,,,,,,,,,n2,s2", "P3,,,,,,,,,,,,,,,,,,,n3,",
      ",,,,,,,,,,,,,,,,,,,,",          "P5,,r5,,,,,,,,,,,,,,,,,n5,s5",
  };
  const std::string csv = records::_csv_document(records);
  std::size_t pos = csv.find("\r\n") + 2;  // past the header
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::size_t end = csv.find("\r\n", pos);
    // This must stop the test: with npos as the end, the addition below would wrap around and the
    // search would start again near the beginning. None of these cells holds a line break, so each
    // CRLF ends one record.
    ASSERT_NE(end, std::string::npos) << "record " << i;
    EXPECT_EQ(csv.substr(pos, end - pos), expected[i]) << "record " << i;
    pos = end + 2;
  }
  // Nothing may follow the last record, neither an extra row nor a blank line.
  EXPECT_EQ(pos, csv.size());
}

// The result follows the order of the record, not of the wanted keys: asking for cost_b and id
// gives id first. Absent keys are ignored, a member that is null is kept, and names must match in
// full and in case, so neither "ID" nor "cost" finds anything.
TEST(Project, KeepsWantedKeysInRecordOrderFromCopiesAndMovedRecords) {
  const Json record = parse_json(
      R"({"id": 1, "a_long_member_name_past_the_usual_length": "x", "note": "kept", "cost_b": 2.5, "ab": null})");
  struct Case {
    std::vector<std::string_view> keys;
    const char* expected;
  };
  const Case cases[] = {
      {{"cost_b", "id"}, R"({"id":1,"cost_b":2.5})"},
      {{"note", "missing", "ab"}, R"({"note":"kept","ab":null})"},
      {{"a_long_member_name_past_the_usual_length"}, R"({"a_long_member_name_past_the_usual_length":"x"})"},
      {{"nope", "ID", "cost"}, "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(records::_project(record, c.keys).dump(), c.expected) << c.expected;
    // The call that takes a moved record may empty it, so it works on a copy and leaves record
    // usable for the next rows.
    Json copy = record;
    EXPECT_EQ(records::_project(std::move(copy), c.keys).dump(), c.expected) << c.expected;
  }
  // More wanted keys than the length table holds.
  std::vector<std::string> many;
  for (int i = 0; i < 70; ++i) many.push_back("k" + std::to_string(i));
  // The views point into the strings of many, so that vector has to be filled before this line and
  // must not change afterwards. The key added next is a literal and lives long enough by itself.
  std::vector<std::string_view> many_keys(many.begin(), many.end());
  many_keys.push_back("note");
  EXPECT_EQ(records::_project(record, many_keys).dump(), R"({"note":"kept"})");
}

}  // namespace
