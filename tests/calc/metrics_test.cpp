/*
 * Pins the per-record calculation to worked numbers by feeding JSON rows to compute_record_metrics
 * and checking the JSON that comes back. A table of sparse rows drives most of it: each row is
 * parsed, computed and compared only on the keys its expectation lists, so a case can isolate one
 * rule. Separate tests then fix what the table leaves open, namely the exact set and order of
 * keys, the inputs that must throw, and the two number readers called directly. The tests share
 * only constant tables, so they can run in any order.
 */
#include "ledger_backend/calc/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/json.h"
#include "support/json_literal.h"

namespace {

using common::Json;
using test_support::J;

// Compares the listed keys exactly: same JSON kind (60.0 is not 60) and the same double.
void expect_fields(const Json& actual, const Json& expected, const std::string& row) {
  // Iteration runs over the expected object, so extra keys in the actual result go unnoticed here.
  // The tests that compare the full key list cover that side.
  for (const auto& [key, want] : expected.items()) {
    SCOPED_TRACE(row + ": key " + key);
    // ASSERT leaves only this helper, not the calling test: the remaining keys of the row are
    // skipped, and the caller's loop goes on with the next case. It has to come before at(), which
    // needs the key to exist.
    ASSERT_TRUE(actual.contains(key));
    const Json& got = actual.at(key);
    // Kind is checked apart from value, so that an integer where a float is expected is reported
    // as such, with both dumps in the message.
    EXPECT_EQ(got.type(), want.type())
        << common::dump_json(got) << " vs " << common::dump_json(want);
    // There is no tolerance, so an expected number must be the rounded result itself. For the
    // first row the ratio 590 / 600 has to be written as 0.983333, six decimals.
    EXPECT_EQ(got, want) << common::dump_json(got) << " vs " << common::dump_json(want);
  }
}

// One table row: an input record, the part of the result it pins, and the estimate rate passed
// along with it. To add a rule, add a row with just the fields that rule needs.
struct MetricsCase {
  const char* name;
  // Sparse JSON text. Absent fields take the calculation's defaults, and several expectations rely
  // on that: with no fee_rate the rate is 10, so an output value of 150 gives a fee of 15.0, and
  // with no self_ratio the share is 0.
  const char* row;
  // Write amounts with a decimal point, as in 100.0, because the kind is compared too. Null is a
  // real expectation: the key must be present and hold null.
  const char* expected;
  // Share taken off the output value when an unsold item's sale price is estimated. With the
  // default, 1500 becomes 1500 × 0.975 = 1462.5; the row that passes 0.1 expects 200 × 0.9 =
  // 180.0. Rows that leave it out get the default.
  double est_sell_fee_rate = 0.025;
};

// Without an override, the raw settlements below work out as sold price − cost_b + (1 −
// self_ratio) × (value_c − output_value_e) + fee. The first row gives 1400 − 600 + 0.6 × (1000 −
// 1500) + 90 = 590. Unsold, the price counts as 0 and the result is −810; adding the estimate of
// 1462.5 gives the pending profit of 652.5. The rate fee is charged on the other share of the
// output: 1500 × 0.6 × 10% = 90. A fee is standard strictly within 0.5 of 10, so 9.5 and 10.5 both
// fall outside while 10.49 stays inside.
const MetricsCase kCases[] = {
    {"shared hit, sold",
     R"({"mode":"co_invest","self_ratio":0.4,"cost_b":600,"value_c":1000,"output_name_d":"AK",
         "output_value_e":1500,"output_sold_f":1400,"fee_mode":"rate","fee_rate":10,
         "extra_adjust":0,"manual_settlement_override":null,"sale_status":"settled","note":""})",
     R"({"hit_status":"出货","computed_fee_g":90.0,"effective_fee_rate":10.0,
         "is_non_standard_fee":false,"needs_note":true,"settlement_excel_raw":590.0,
         "realized_profit":590.0,"est_sold_f":null,"unrealized_est_profit":0.0,
         "settlement_true":590.0,"roi_true":0.983333,"roi_excel_raw":0.983333,"markup_cb":400.0,
         "self_ratio":0.4,"cost_b":600.0,"output_sold_f":1400.0,"fee_rate":10.0,
         "furnace_fee_g":0.0,"sale_status":"settled"})"},
    {"shared hit, unsold: status derived as pending",
     R"({"mode":"co_invest","self_ratio":0.4,"cost_b":600,"value_c":1000,"output_name_d":"AK",
         "output_value_e":1500,"output_sold_f":null,"fee_mode":"rate","fee_rate":10,
         "extra_adjust":0,"sale_status":"","note":""})",
     R"({"sale_status":"pending_sale","est_sold_f":1462.5,"unrealized_est_profit":652.5,
         "settlement_true":652.5,"realized_profit":null,"settlement_excel_raw":-810.0,
         "roi_true":1.0875,"roi_excel_raw":-1.35,"output_sold_f":null})"},
    {"estimated sale fee rate is the caller's",
     R"({"output_name_d":"X","cost_b":100,"output_value_e":200})",
     R"({"sale_status":"pending_sale","est_sold_f":180.0,"unrealized_est_profit":-100.0})", 0.1},
    {"cost only", R"({"cost_b":100})",
     R"({"hit_status":"特殊/倒货","sale_status":"settled","settlement_excel_raw":-100.0,
         "realized_profit":-100.0,"settlement_true":-100.0,"roi_true":-1.0,"roi_excel_raw":-1.0})"},
    {"self_ratio text above 1 clamps, full self pays no rate fee",
     R"({"self_ratio":"1.5","value_c":100,"output_name_d":"X","output_value_e":150})",
     R"({"self_ratio":1.0,"hit_status":"出货","computed_fee_g":0.0,"effective_fee_rate":0.0})"},
    {"negative self_ratio clamps to 0",
     R"({"self_ratio":"-0.2","value_c":100,"output_name_d":"X","output_value_e":150})",
     R"({"self_ratio":0.0,"computed_fee_g":15.0,"effective_fee_rate":10.0})"},
    {"mode self pays no rate fee",
     R"({"mode":"self","value_c":100,"output_name_d":"X","output_value_e":150})",
     R"({"computed_fee_g":0.0,"effective_fee_rate":0.0,"needs_note":true})"},
    {"fee_rate null reads 10",
     R"({"fee_rate":null,"value_c":100,"output_name_d":"X","output_value_e":150})",
     R"({"fee_rate":10.0,"computed_fee_g":15.0})"},
    {"fee_rate empty text reads 10",
     R"({"fee_rate":"","value_c":100,"output_name_d":"X","output_value_e":150})",
     R"({"fee_rate":10.0,"computed_fee_g":15.0})"},
    {"fee_rate unreadable text reads 10",
     R"({"fee_rate":"ten","value_c":100,"output_name_d":"X","output_value_e":150})",
     R"({"fee_rate":10.0,"computed_fee_g":15.0})"},
    {"fee_rate inf reads 10",
     R"({"fee_rate":"inf","value_c":100,"output_name_d":"X","output_value_e":150})",
     R"({"fee_rate":10.0,"computed_fee_g":15.0})"},
    {"fee_rate 0 stays 0",
     R"({"fee_rate":0,"value_c":100,"output_name_d":"X","output_value_e":150})",
     R"({"fee_rate":0.0,"computed_fee_g":0.0,"effective_fee_rate":0.0,"is_non_standard_fee":true})"},
    {"fee_rate with padding and full-width digits",
     R"({"fee_rate":" １2.5 ","value_c":100,"output_name_d":"X","output_value_e":200})",
     R"({"fee_rate":12.5,"computed_fee_g":25.0,"effective_fee_rate":12.5})"},
    {"output_sold_f empty text is null",
     R"({"output_sold_f":"","output_name_d":"X","output_value_e":10})",
     R"({"output_sold_f":null,"sale_status":"pending_sale"})"},
    {"output_sold_f nan text is null",
     R"({"output_sold_f":"nan","output_name_d":"X","output_value_e":10})",
     R"({"output_sold_f":null,"sale_status":"pending_sale"})"},
    {"value equal to recipe value is a loss",
     R"({"value_c":100,"output_name_d":"X","output_value_e":100})", R"({"hit_status":"炸炉"})"},
    {"sale price goes before output value",
     R"({"value_c":0,"output_sold_f":90,"output_value_e":120,"cost_b":100,"output_name_d":"X"})",
     R"({"hit_status":"炸炉","sale_status":"settled"})"},
    {"slash name without value is special",
     R"({"output_name_d":" / ","output_value_e":0,"cost_b":50})", R"({"hit_status":"特殊/倒货"})"},
    {"slash name with a value falls through", R"({"output_name_d":"/","output_value_e":5})",
     R"({"hit_status":"出货"})"},
    {"in progress keeps true settlement 0 even with override",
     R"({"sale_status":"in_progress","manual_settlement_override":-500.0,"cost_b":100,
         "output_name_d":"X","output_value_e":900,"value_c":10})",
     R"({"hit_status":"进行中","settlement_excel_raw":-500.0,"settlement_true":0.0,
         "realized_profit":null,"est_sold_f":null,"unrealized_est_profit":0.0,"roi_true":0.0,
         "roi_excel_raw":-5.0,"computed_fee_g":0.0})"},
    {"in progress without override",
     R"({"sale_status":"in_progress","cost_b":100,"output_value_e":900})",
     R"({"settlement_true":0.0,"realized_profit":null,"settlement_excel_raw":-1000.0})"},
    {"override settled",
     R"({"sale_status":"settled","manual_settlement_override":"-500","cost_b":100,
         "output_name_d":"X","output_value_e":900,"output_sold_f":1000})",
     R"({"settlement_excel_raw":-500.0,"realized_profit":-500.0,"settlement_true":-500.0,
         "unrealized_est_profit":0.0,"est_sold_f":null})"},
    {"override pending",
     R"({"sale_status":"pending_sale","manual_settlement_override":-500,"cost_b":100,
         "output_name_d":"X","output_value_e":900})",
     R"({"settlement_excel_raw":-500.0,"realized_profit":null,"est_sold_f":null,
         "unrealized_est_profit":-500.0,"settlement_true":-500.0})"},
    {"manual fee in sell mode is non-standard",
     R"({"fee_mode":"manual","mode":"sell","self_ratio":0,"furnace_fee_g":50,"value_c":800,
         "output_name_d":"X","output_value_e":1000,"note":"  "})",
     R"({"computed_fee_g":50.0,"furnace_fee_g":50.0,"effective_fee_rate":5.0,
         "is_non_standard_fee":true,"needs_note":true})"},
    {"a note answers the review",
     R"({"fee_mode":"manual","furnace_fee_g":50,"value_c":800,"output_name_d":"X",
         "output_value_e":1000,"note":" 熟人价 "})",
     R"({"is_non_standard_fee":true,"needs_note":false,"note":" 熟人价 "})"},
    {"manual fee, own furnace: base is the whole output",
     R"({"fee_mode":"manual","mode":"self","self_ratio":1.0,"furnace_fee_g":50,"value_c":800,
         "output_name_d":"X","output_value_e":1000})",
     R"({"effective_fee_rate":5.0,"is_non_standard_fee":false})"},
    {"manual fee, tiny other share: base is the whole output",
     R"({"fee_mode":"manual","mode":"self","self_ratio":0.9999999999,"furnace_fee_g":50,
         "value_c":800,"output_name_d":"X","output_value_e":1000})",
     R"({"effective_fee_rate":5.0})"},
    {"manual fee on a loss is still charged",
     R"({"fee_mode":"manual","furnace_fee_g":7,"value_c":800,"output_name_d":"X",
         "output_value_e":100,"output_sold_f":100,"cost_b":700})",
     R"({"hit_status":"炸炉","computed_fee_g":7.0,"effective_fee_rate":7.0,
         "is_non_standard_fee":false,"settlement_excel_raw":107.0})"},
    {"effective rate 9.5 is non-standard",
     R"({"fee_rate":9.5,"value_c":100,"output_name_d":"X","output_value_e":1000})",
     R"({"effective_fee_rate":9.5,"is_non_standard_fee":true})"},
    {"effective rate 10.5 is non-standard",
     R"({"fee_rate":10.5,"value_c":100,"output_name_d":"X","output_value_e":1000})",
     R"({"effective_fee_rate":10.5,"is_non_standard_fee":true})"},
    {"effective rate 10.49 is standard",
     R"({"fee_rate":10.49,"value_c":100,"output_name_d":"X","output_value_e":1000})",
     R"({"effective_fee_rate":10.49,"is_non_standard_fee":false,"needs_note":false})"},
    {"co-invest share is not tested for a standard rate",
     R"({"fee_rate":5,"self_ratio":0.5,"value_c":100,"output_name_d":"X","output_value_e":1000})",
     R"({"computed_fee_g":25.0,"effective_fee_rate":5.0,"is_non_standard_fee":false,
         "needs_note":false})"},
    {"adjustment 0.001 needs no note", R"({"extra_adjust":0.001})", R"({"needs_note":false})"},
    {"adjustment 0.0011 needs a note", R"({"extra_adjust":"0.0011","note":null})",
     R"({"needs_note":true})"},
    {"unknown stored status is kept and counts as finished",
     R"({"sale_status":"archived","output_name_d":"X","output_value_e":50,"cost_b":20})",
     R"({"sale_status":"archived","realized_profit":-65.0,"settlement_true":-65.0})"},
    {"unknown fee mode takes the fee entered by hand",
     R"({"fee_mode":"flat","furnace_fee_g":"3","value_c":10,"output_name_d":"X",
         "output_value_e":20})",
     R"({"computed_fee_g":3.0})"},
    {"manual fee rounds the exact double up", R"({"fee_mode":"manual","furnace_fee_g":12.345})",
     R"({"computed_fee_g":12.35,"furnace_fee_g":12.35})"},
    {"manual fee rounds the exact double down", R"({"fee_mode":"manual","furnace_fee_g":2.675})",
     R"({"computed_fee_g":2.67,"furnace_fee_g":2.67})"},
    {"markup needs both values", R"({"value_c":105.555,"cost_b":100})",
     R"({"markup_cb":5.56,"value_c":105.56})"},
    {"booleans read as numbers", R"({"cost_b":true,"value_c":false})",
     R"({"cost_b":1.0,"value_c":0.0,"markup_cb":0.0})"},
};

// Runs the whole table in one test. Failures are told apart by the case name, which expect_fields
// puts in its trace, so names should stay unique. Changing a rule usually moves several rows at
// once, since the fee feeds the settlement and the settlement feeds both ROI figures.
TEST(ComputeRecordMetrics, WorkedCases) {
  for (const auto& c : kCases) {
    const Json row = J(c.row);
    // A copy taken before the call, to compare with afterwards.
    const Json before = row;
    const Json result = calc::compute_record_metrics(row, c.est_sell_fee_rate);
    expect_fields(result, J(c.expected), c.name);
    // Comparing dumps rather than values also catches a change in key order or in the written form
    // of a number, such as 600 turning into 600.0.
    EXPECT_EQ(common::dump_json(row), common::dump_json(before)) << c.name << ": input changed";
  }
}

// With no input the result must still be complete: the numeric columns are filled in, while text
// columns such as mode and note are not added. The ROI figures are 0.0 although the cost they
// would be divided by is zero.
TEST(ComputeRecordMetrics, EmptyRecordHoldsExactlyTheMetricKeys) {
  const Json result = calc::compute_record_metrics(Json::object());
  // The dump is matched as one string, so key order, spacing and unescaped non-ASCII text all
  // count. fee_rate shows its default of 10.0 while effective_fee_rate is 0.0, as there is no
  // output to charge.
  const char* expected =
      R"({"self_ratio": 0.0, "cost_b": 0.0, "value_c": 0.0, "output_value_e": 0.0, )"
      R"("output_sold_f": null, "fee_rate": 10.0, "furnace_fee_g": 0.0, )"
      R"("computed_fee_g": 0.0, "effective_fee_rate": 0.0, )"
      R"("is_non_standard_fee": false, "needs_note": false, "sale_status": "settled", )"
      R"("hit_status": "特殊/倒货", "markup_cb": 0.0, "settlement_excel_raw": 0.0, )"
      R"("realized_profit": 0.0, "est_sold_f": null, "unrealized_est_profit": 0.0, )"
      R"("settlement_true": 0.0, "roi_true": 0.0, "roi_excel_raw": 0.0})";
  EXPECT_EQ(common::dump_json(result), expected);
}

// Guards the key order that readers of the result see. Keys already in the row stay where they
// were even when their value is rewritten, and the 13 metrics that the row lacks are appended
// behind its 18 columns.
TEST(ComputeRecordMetrics, ColumnsKeepTheirPlaceAndMetricsFollow) {
  // sale_status is present here and so keeps its place among the columns; in the empty record
  // above it is absent and lands among the metrics instead.
  const Json row = J(R"({"id":7,"period_name":"第五期","recipe_name":"R","mode":"sell",
      "self_ratio":0.0,"cost_b":10,"value_c":20,"output_name_d":"X","output_value_e":30,
      "output_sold_f":null,"fee_rate":10.0,"fee_mode":"rate","furnace_fee_g":0.0,
      "extra_adjust":0.0,"manual_settlement_override":null,"sale_status":"settled","note":"",
      "occurred_at":"2024-05-01 10:00:00"})");
  const Json result = calc::compute_record_metrics(row);
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  const std::vector<std::string> expected = {"id",
                                             "period_name",
                                             "recipe_name",
                                             "mode",
                                             "self_ratio",
                                             "cost_b",
                                             "value_c",
                                             "output_name_d",
                                             "output_value_e",
                                             "output_sold_f",
                                             "fee_rate",
                                             "fee_mode",
                                             "furnace_fee_g",
                                             "extra_adjust",
                                             "manual_settlement_override",
                                             "sale_status",
                                             "note",
                                             "occurred_at",
                                             "computed_fee_g",
                                             "effective_fee_rate",
                                             "is_non_standard_fee",
                                             "needs_note",
                                             "hit_status",
                                             "markup_cb",
                                             "settlement_excel_raw",
                                             "realized_profit",
                                             "est_sold_f",
                                             "unrealized_est_profit",
                                             "settlement_true",
                                             "roi_true",
                                             "roi_excel_raw"};
  // Vector equality covers missing, extra and reordered keys in one check.
  EXPECT_EQ(keys, expected);
  // Fields outside the metrics pass through in their stored form.
  EXPECT_EQ(result["manual_settlement_override"], nullptr);
  // The id is not one of the amounts, so it is not rewritten as a number the way cost_b is.
  EXPECT_EQ(result["id"], 7);
  EXPECT_EQ(result["fee_mode"], "rate");
}

// Text fields are stricter than amounts: an unreadable amount falls back to a default, but a
// non-empty value of the wrong kind in a text field throws, and so does a row that is not an
// object.
TEST(ComputeRecordMetrics, NonTextFreeTextFieldsAndNonObjectsFail) {
  // 5 throws here while 0 is accepted below, so the outcome depends on the value as well as the
  // kind.
  EXPECT_THROW(calc::compute_record_metrics(J(R"({"output_name_d":5})")), common::LedgerError);
  EXPECT_THROW(calc::compute_record_metrics(J(R"({"note":["x"]})")), common::LedgerError);
  EXPECT_THROW(calc::compute_record_metrics(J("[1,2]")), common::LedgerError);
  // False-like values of those fields are simply empty.
  EXPECT_NO_THROW(calc::compute_record_metrics(J(R"({"output_name_d":0,"note":false})")));
}

// Checks both readers against the same inputs, so that they agree on what counts as readable.
// Null, blank or malformed text, non-finite numbers and containers have no value; booleans read as
// 1 and 0.
TEST(NumberReading, LenientReaders) {
  // Built in code because JSON text has no literal for NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Json value;
    Json expected;  // of _to_opt_float; _to_float gives the default -1.5 where this is null
  };
  // "1,000" must be rejected as a whole, not read as 1 up to the comma, while surrounding blanks
  // and an exponent are accepted.
  const Case cases[] = {
      {"null", nullptr, nullptr},
      {"empty text", "", nullptr},
      {"blank text", "   ", nullptr},
      {"padded number", " 12.5\t", 12.5},
      {"exponent", "-1e3", -1000.0},
      {"not a number", "abc", nullptr},
      {"thousands separator", "1,000", nullptr},
      {"inf text", "Infinity", nullptr},
      {"nan text", "nan", nullptr},
      {"nan double", nan, nullptr},
      {"true", true, 1.0},
      {"false", false, 0.0},
      {"integer", 7, 7.0},
      {"array", Json::array({1}), nullptr},
      {"object", Json::object(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json opt = calc::_to_opt_float(c.value);
    EXPECT_EQ(opt, c.expected);
    // The fallback of −1.5 differs from every readable value in the table, so a wrongly used
    // default can't pass for a parsed number; a fallback of 0 would hide behind the "false" case.
    EXPECT_EQ(calc::_to_float(c.value, -1.5),
              c.expected.is_null() ? -1.5 : c.expected.get<double>());
  }
}

}  // namespace
