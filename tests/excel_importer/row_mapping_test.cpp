/*
 * Checks how one worksheet row, held as a map from column number (A is 1) to cell text, becomes a
 * ledger record. The tests build up from reading a single number, through deciding whether a row
 * is blank, to the fields derived from several columns and finally the whole record with its key
 * order. They need neither a workbook nor a database, and no case depends on another.
 */
#include "ledger_backend/excel_importer/row_mapping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace excel_importer {
namespace {

using common::Json;

TEST(RowMapping, NumberReading) {
  // An empty text stands for an absent cell and is passed as a null pointer; an empty expectation
  // means the text is not a number.
  struct Case {
    std::optional<std::string> text;
    std::optional<double> expected;
  };
  // Surrounding blanks are trimmed, including the no-break and ideographic spaces, and underscores
  // between digits and full-width digits are read. Thousands commas, percent signs, the full-width
  // point and the typographic minus are not. Values that are not finite count as no number, which
  // includes 1e400 because it overflows a double.
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt}, {"  \u3000", std::nullopt}, {"12.5", 12.5},
      {" 12.5 ", 12.5}, {"\u00a012.5\u3000", 12.5}, {"1e3", 1000.0}, {"5.", 5.0}, {".5", 0.5},
      {"-3", -3.0}, {"+3", 3.0}, {"1_000", 1000.0}, {"\uff11\uff12", 12.0}, {"1,234", std::nullopt},
      {"10%", std::nullopt}, {"nan", std::nullopt}, {"-inf", std::nullopt}, {"Infinity", std::nullopt},
      {"1e400", std::nullopt}, {"-", std::nullopt}, {"\u22125", std::nullopt}, {"0x10", std::nullopt},
      {"1\uff0e5", std::nullopt}, {"¥5", std::nullopt}, {"abc", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string* p = c.text ? &*c.text : nullptr;
    const std::string label = c.text ? "'" + *c.text + "'" : "null";
    EXPECT_EQ(_to_optional_float(p), c.expected) << label;
    // The fallback of -7 is no case's real value, so a returned fallback cannot pass for a parsed
    // number.
    EXPECT_EQ(_to_float(p, -7.0), c.expected.value_or(-7.0)) << label;
  }
}

TEST(RowMapping, BlankRowsLookOnlyAtBToG) {
  // Keys 2 to 7 are B to G. A name, note or label outside them does not make a row count, and
  // neither does whitespace inside them, but a zero in G does.
  const std::pair<RowCells, bool> cases[] = {
      {{}, true},
      {{{1, "配方"}, {10, "自己"}, {11, "CD"}, {12, "x"}}, true},
      {{{2, " "}, {3, "\u3000"}, {7, "\t"}}, true},
      {{{4, "产物"}}, false},
      {{{7, "0"}}, false},
  };
  for (const auto& [cells, blank] : cases) EXPECT_EQ(_is_blank_row(cells), blank) << cells.size();
}

TEST(RowMapping, DerivedFields) {
  struct Case {
    const char* name;
    RowCells cells;
    const char* sale_status;
    double fee_rate;
    const char* mode;
    double self_ratio;
  };
  // A sale is pending when E is positive and F is not a finite number; a zero in F is a number and
  // settles it. With a fee, the rate is G / E * 100 to two decimals: 12 / 200 gives 6, 1 / 3 gives
  // 33.33, and 1 / 800 is exactly 0.125, a tie that goes to the even 0.12. Without a fee, E above
  // a positive C gives 10, as with 80 over 50. The self note gives "self" when nothing is valued
  // and "co_invest" when C is positive; a negative C gives "sell".
  const Case cases[] = {
      {"pending: E > 0 and F letters", {{5, "30"}, {6, "abc"}}, "pending_sale", 0.0, "sell", 0.0},
      {"pending: F inf", {{5, "30"}, {6, "inf"}}, "pending_sale", 0.0, "sell", 0.0},
      {"pending: F blanks", {{5, "30"}, {6, "  "}}, "pending_sale", 0.0, "sell", 0.0},
      {"settled: F zero", {{5, "30"}, {6, "0"}}, "settled", 0.0, "sell", 0.0},
      {"settled: nothing out", {{2, "10"}}, "settled", 0.0, "sell", 0.0},
      {"fee 12 of 200", {{5, "200"}, {6, "1"}, {7, "12"}}, "settled", 6.0, "sell", 0.0},
      {"fee 1 of 3", {{5, "3"}, {6, "1"}, {7, "1"}}, "settled", 33.33, "sell", 0.0},
      {"fee tie to even", {{5, "800"}, {6, "1"}, {7, "1"}}, "settled", 0.12, "sell", 0.0},
      {"fee without E", {{5, "0"}, {7, "5"}}, "settled", 0.0, "sell", 0.0},
      {"hit without fee", {{3, "50"}, {5, "80"}, {6, "1"}}, "settled", 10.0, "sell", 0.0},
      {"no hit", {{3, "50"}, {5, "50"}, {6, "1"}}, "settled", 0.0, "sell", 0.0},
      {"no C", {{3, "0"}, {5, "80"}, {6, "1"}}, "settled", 0.0, "sell", 0.0},
      {"self note, nothing valued", {{2, "9"}, {10, "给自己用的"}}, "settled", 0.0, "self", 1.0},
      {"self note, C valued", {{3, "40"}, {10, " 自己 "}}, "settled", 0.0, "co_invest", 0.0},
      {"self note, negative C", {{3, "-5"}, {10, "自己"}}, "settled", 0.0, "sell", 0.0},
      {"other note", {{3, "0"}, {10, "朋友"}}, "settled", 0.0, "sell", 0.0},
  };
  for (const Case& c : cases) {
    // The period and the row number stay the same throughout, so differences between cases come
    // from the cells alone.
    const Json record = build_record_from_row("第一期", 10, c.cells);
    EXPECT_EQ(record["sale_status"], c.sale_status) << c.name;
    EXPECT_EQ(record["fee_rate"].get<double>(), c.fee_rate) << c.name;
    EXPECT_EQ(record["mode"], c.mode) << c.name;
    EXPECT_EQ(record["self_ratio"].get<double>(), c.self_ratio) << c.name;
  }
}

TEST(RowMapping, RecordShape) {
  // Names, label and note are trimmed. The unreadable C becomes 0.0, the 999 in column 8 leaves no
  // trace in the record, and the fee rate is 3 / 30 * 100 = 10. Row 63 brings the override of
  // -500.
  const RowCells cells = {{1, "  配方一 "}, {2, "12.5"}, {3, "x"}, {4, " 产物 "}, {5, "30"},
                          {6, "31"},        {7, "3"},    {8, "999"}, {10, " 备注 "}, {11, " CD1 "}};
  const Json record = build_record_from_row("第二期", 63, cells);
  const Json expected = Json::parse(R"({
    "period_name": "第二期", "recipe_name": "配方一", "mode": "sell", "self_ratio": 0.0, "cost_b": 12.5,
    "value_c": 0.0, "output_name_d": "产物", "output_value_e": 30.0, "output_sold_f": 31.0, "fee_rate": 10.0,
    "fee_mode": "manual", "furnace_fee_g": 3.0, "extra_adjust": 0.0, "manual_settlement_override": -500.0,
    "sale_status": "settled", "cd_label": "CD1", "note": "备注", "source": "excel", "excel_row_num": 63,
    "is_excel_orphan": 0})");
  EXPECT_EQ(record, expected);
  // Stops the test on a size mismatch, which keeps the index below within the column list. The
  // loop then checks that the keys come in exactly the column order.
  ASSERT_EQ(record.size(), FURNACE_RECORD_COLUMNS.size());
  std::size_t i = 0;
  for (const auto& [key, value] : record.items()) EXPECT_EQ(key, FURNACE_RECORD_COLUMNS[i++]);

  // A missing F stays null, unlike a missing C, so "not sold yet" differs from "sold for 0".
  const Json orphan = build_record_from_row("第三期", 289, {{2, "1"}});
  EXPECT_EQ(orphan["is_excel_orphan"], 1);
  EXPECT_TRUE(orphan["manual_settlement_override"].is_null());
  EXPECT_TRUE(orphan["output_sold_f"].is_null());
  EXPECT_EQ(orphan["recipe_name"], "");
}

}  // namespace
}  // namespace excel_importer
