/*
 * Checks the totals that summarize_records draws from a list of computed records, in two ways.
 * Hand-written cases feed it minimal records and compare selected totals with worked numbers. A
 * generated ledger goes through compute_record_metrics first, and the summary is then compared
 * with sums built independently in the test. Further tests fix the key order and the records that
 * must be refused. The generator uses a fixed seed, so a failure can be reproduced.
 */
#include "ledger_backend/calc/summary.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ledger_backend/calc/metrics.h"
#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/json.h"
#include "support/json_literal.h"

namespace {

using common::Json;
using test_support::J;

// A record carrying only what the summary reads; unspecified amounts are 0.0 and flags false.
Json summary_record(const char* fields) {
  // The defaults form a neutral settled record that adds nothing to the amounts, though it does
  // count as one settled record and one loss. A case on win rate must therefore set hit_status
  // itself.
  Json r = J(R"({"cost_b":0.0,"settlement_excel_raw":0.0,"computed_fee_g":0.0,
      "is_non_standard_fee":false,"needs_note":false,"hit_status":"炸炉",
      "sale_status":"settled","output_value_e":0.0,"unrealized_est_profit":0.0,
      "realized_profit":0.0})");
  const Json extra = J(fields);
  // Given fields replace the defaults, kind included: a cost_b of 600 turns the 0.0 into an
  // integer, and the totals are still expected as floats such as 1500.0.
  for (const auto& [key, value] : extra.items()) r[key] = value;
  return r;
}

// One summary case. Its records are fragments laid over the defaults of summary_record, so each
// one names only the fields that matter to it.
struct SummaryCase {
  const char* name;
  std::vector<const char*> records;
  // Only the first case lists all 21 totals; the others leave out what they don't test.
  const char* expected;  // compared key by key, exact kind and value
};

const SummaryCase kSummaryCases[] = {
    {"empty list",
     {},
     R"({"total_count":0,"settled_count":0,"pending_count":0,"in_progress_count":0,"hit_count":0,
         "boom_count":0,"win_rate":0.0,"total_cost_b":0.0,"settled_cost_b":0.0,
         "pending_cost_b":0.0,"pending_value_e":0.0,"realized_profit":0.0,
         "unrealized_est_profit":0.0,"true_total_profit":0.0,"excel_raw_profit":0.0,
         "true_roi":0.0,"realized_roi":0.0,"excel_raw_roi":0.0,"total_fee_g":0.0,
         "non_standard_fee_count":0,"needs_note_count":0})"},
    {"four records of every class",
     {R"({"sale_status":"settled","hit_status":"出货","cost_b":600,"realized_profit":590.0,
          "settlement_excel_raw":590.0,"computed_fee_g":90.0,"needs_note":true})",
      R"({"sale_status":"pending_sale","hit_status":"出货","cost_b":600,"output_value_e":1500,
          "unrealized_est_profit":652.5,"settlement_excel_raw":-810.0,"computed_fee_g":90.0,
          "needs_note":true,"realized_profit":null})",
      R"({"sale_status":"in_progress","hit_status":"进行中","cost_b":200,
          "settlement_excel_raw":-200.0,"realized_profit":null})",
      R"({"sale_status":"settled","hit_status":"炸炉","cost_b":100,"realized_profit":-60.0,
          "settlement_excel_raw":-60.0})"},
     R"({"total_count":4,"settled_count":2,"pending_count":1,"in_progress_count":1,"hit_count":2,
         "boom_count":1,"win_rate":0.666667,"total_cost_b":1500.0,"settled_cost_b":700.0,
         "pending_cost_b":600.0,"pending_value_e":1500.0,"realized_profit":530.0,
         "unrealized_est_profit":652.5,"true_total_profit":1182.5,"excel_raw_profit":-480.0,
         "true_roi":0.909615,"realized_roi":0.757143,"excel_raw_roi":-0.32,"total_fee_g":180.0,
         "non_standard_fee_count":0,"needs_note_count":2})"},
    {"no outcome class, no win rate",
     {R"({"hit_status":"特殊/倒货"})", R"({"hit_status":"进行中","sale_status":"in_progress"})"},
     R"({"hit_count":0,"boom_count":0,"win_rate":0.0})"},
    {"in progress only: no active cost",
     {R"({"sale_status":"in_progress","hit_status":"进行中","cost_b":50,"settlement_excel_raw":-50.0})",
      R"({"sale_status":"in_progress","hit_status":"进行中","cost_b":150,"settlement_excel_raw":-100.0})"},
     R"({"total_cost_b":200.0,"true_roi":0.0,"realized_roi":0.0,"excel_raw_roi":-0.75,
         "true_total_profit":0.0,"settled_cost_b":0.0})"},
    {"null realized profit counts as settled with its cost",
     {R"({"realized_profit":null,"cost_b":40})"},
     R"({"settled_count":1,"settled_cost_b":40.0,"realized_profit":0.0,"realized_roi":0.0})"},
    {"unknown status counts as settled",
     {R"({"sale_status":"archived","realized_profit":5,"cost_b":10})"},
     R"({"settled_count":1,"realized_profit":5.0,"realized_roi":0.5,"true_roi":0.5})"},
    {"sums are rounded once",
     {R"({"realized_profit":0.1})", R"({"realized_profit":0.2})", R"({"realized_profit":0.3})"},
     R"({"realized_profit":0.6,"true_total_profit":0.6})"},
    {"review flags and non-standard fees",
     {R"({"is_non_standard_fee":true,"needs_note":true})", R"({"needs_note":1})"},
     R"({"non_standard_fee_count":1,"needs_note_count":2})"},
};

TEST(SummarizeRecords, WorkedCases) {
  for (const auto& c : kSummaryCases) {
    std::vector<Json> records;
    for (const char* r : c.records) records.push_back(summary_record(r));
    // Copied so that the comparison after the call shows whether the summary altered its input.
    const std::vector<Json> before = records;
    const Json summary = calc::summarize_records(records);
    EXPECT_EQ(records, before) << c.name;
    const Json expected = J(c.expected);
    for (const auto& [key, want] : expected.items()) {
      // This ASSERT sits in the test body itself, so a missing key ends the whole test and later
      // cases do not run. The checks below index the key and need it to be there.
      ASSERT_TRUE(summary.contains(key)) << c.name << ": " << key;
      // Counts must be integers and amounts floats, which the value comparison alone need not
      // reveal.
      EXPECT_EQ(summary[key].type(), want.type()) << c.name << ": " << key;
      EXPECT_EQ(summary[key], want)
          << c.name << ": " << key << " = " << common::dump_json(summary[key]);
    }
  }
}

// Uses an empty list, which must still yield the full set of keys, in this order.
TEST(SummarizeRecords, KeysInOrder) {
  std::vector<std::string> keys;
  const Json summary = calc::summarize_records({});
  for (const auto& [key, value] : summary.items()) keys.push_back(key);
  const std::vector<std::string> expected = {"total_count",
                                             "settled_count",
                                             "pending_count",
                                             "in_progress_count",
                                             "hit_count",
                                             "boom_count",
                                             "win_rate",
                                             "total_cost_b",
                                             "settled_cost_b",
                                             "pending_cost_b",
                                             "pending_value_e",
                                             "realized_profit",
                                             "unrealized_est_profit",
                                             "true_total_profit",
                                             "excel_raw_profit",
                                             "true_roi",
                                             "realized_roi",
                                             "excel_raw_roi",
                                             "total_fee_g",
                                             "non_standard_fee_count",
                                             "needs_note_count"};
  EXPECT_EQ(keys, expected);
}

// The summary is strict where the record calculation is lenient: it expects computed records, so
// an absent key or an amount held as text throws instead of counting as zero. Which keys are
// required depends on sale_status.
TEST(SummarizeRecords, MissingKeysAndNonNumbersFail) {
  struct Bad {
    const char* name;
    const char* record;
  };
  // Each record lacks or spoils one thing its status needs. The pending one has its estimated
  // profit but no output_value_e, and the settled one has no realized_profit key at all, which
  // differs from the accepted null.
  const Bad cases[] = {
      {"no cost", R"({"settlement_excel_raw":0,"computed_fee_g":0,"is_non_standard_fee":false,
          "needs_note":false,"hit_status":"","sale_status":"settled","realized_profit":0})"},
      {"settled without realized profit",
       R"({"cost_b":0,"settlement_excel_raw":0,"computed_fee_g":0,
          "is_non_standard_fee":false,"needs_note":false,"hit_status":"","sale_status":"settled"})"},
      {"pending without value", R"({"cost_b":0,"settlement_excel_raw":0,"computed_fee_g":0,
          "is_non_standard_fee":false,"needs_note":false,"hit_status":"",
          "sale_status":"pending_sale","unrealized_est_profit":1})"},
      {"text amount", R"({"cost_b":"12","settlement_excel_raw":0,"computed_fee_g":0,
          "is_non_standard_fee":false,"needs_note":false,"hit_status":"","sale_status":"in_progress"})"},
  };
  for (const auto& c : cases) {
    // The bad record is parsed directly, since summary_record would fill in the very key that is
    // missing. It follows a good record, so the check has to reach beyond the first element.
    const std::vector<Json> records = {summary_record("{}"), J(c.record)};
    EXPECT_THROW(calc::summarize_records(records), common::LedgerError) << c.name;
  }
  // An in-progress record needs neither profit key.
  EXPECT_NO_THROW(calc::summarize_records({J(R"({"cost_b":0,"settlement_excel_raw":0,
      "computed_fee_g":0,"is_non_standard_fee":false,"needs_note":false,"hit_status":"进行中",
      "sale_status":"in_progress"})")}));
}

// A ledger of varied records: every mode, fee mode, status and an occasional override, with
// amounts in cents and in odd fractions so that the half-cent cases occur.
std::vector<Json> generated_ledger(std::size_t n, unsigned seed) {
  // The standard fixes the sequence of this engine for a given seed.
  std::mt19937 rng(seed);
  // Gives 0 to k − 1, so k must be positive. Taking the remainder avoids the standard
  // distributions, whose results differ between library implementations.
  auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<unsigned>(k)); };
  // Gives an amount from 0 up to just under max_cents / 100, and about one time in four adds half
  // a cent to exercise rounding.
  auto money = [&](int max_cents) {
    return pick(max_cents) / 100.0 + (pick(4) == 0 ? 0.005 : 0.0);
  };
  const char* modes[] = {"sell", "sell", "self", "co_invest"};
  // The empty status leaves the calculation to derive one from the rest of the record. Listing
  // "settled" twice makes it the most frequent choice.
  const char* statuses[] = {"settled", "pending_sale", "in_progress", "", "settled"};
  std::vector<Json> rows;
  for (std::size_t i = 0; i < n; ++i) {
    Json r = Json::object();
    r["id"] = static_cast<std::int64_t>(i + 1);
    r["mode"] = modes[pick(4)];
    r["self_ratio"] = pick(3) == 0 ? pick(101) / 100.0 : 0.0;
    r["cost_b"] = money(200000);
    r["value_c"] = pick(5) == 0 ? 0.0 : money(250000);
    r["output_name_d"] = pick(10) == 0 ? "" : "AK-47 | 红线 (久经沙场)";
    r["output_value_e"] = money(300000);
    // Both branches are wrapped in Json because the conditional operator needs a common type for
    // null and a double.
    r["output_sold_f"] = pick(2) == 0 ? Json(nullptr) : Json(money(300000));
    r["fee_rate"] = pick(4) == 0 ? 8.5 : 10.0;
    r["fee_mode"] = pick(5) == 0 ? "manual" : "rate";
    // Set whatever the fee mode is, so rate-mode rows also carry a hand-entered fee.
    r["furnace_fee_g"] = money(5000);
    // Subtracting 5.0 centres the range near zero, from −5.00 to 4.995, so adjustments of both
    // signs occur.
    r["extra_adjust"] = pick(6) == 0 ? money(1000) - 5.0 : 0.0;
    r["manual_settlement_override"] = pick(15) == 0 ? Json(money(10000) - 50.0) : Json(nullptr);
    r["sale_status"] = statuses[pick(5)];
    r["note"] = pick(3) == 0 ? "备注" : "";
    rows.push_back(std::move(r));
  }
  return rows;
}

// Recomputes each total with plain loops and compares exactly. The sums are kept in unrounded
// doubles and rounded only at the end; rounding along the way could move a total by a cent over
// 5000 records.
TEST(SummarizeRecords, EqualsTheSumsOfItsRecordsRoundedOnce) {
  std::vector<Json> records;
  // Running the real record calculation first ties the two modules together: a metric key renamed
  // in one but not the other fails here.
  for (const Json& row : generated_ledger(5000, 20240501)) {
    records.push_back(calc::compute_record_metrics(row));
  }
  const Json s = calc::summarize_records(records);

  double cost = 0, settled_cost = 0, pending_cost = 0, pending_value = 0, realized = 0,
         unrealized = 0, excel = 0, fee = 0;
  std::int64_t settled = 0, pending = 0, in_progress = 0, hits = 0, booms = 0, nonstd = 0,
               notes = 0;
  for (const Json& r : records) {
    cost += r["cost_b"].get<double>();
    excel += r["settlement_excel_raw"].get<double>();
    fee += r["computed_fee_g"].get<double>();
    // The flag converts to 0 or 1, which makes the sum a count. Flags and outcomes are counted for
    // every record, whatever its sale status.
    nonstd += r["is_non_standard_fee"].get<bool>();
    notes += r["needs_note"].get<bool>();
    hits += r["hit_status"] == "出货";
    booms += r["hit_status"] == "炸炉";
    // The final else takes each status other than the two named ones, matching the table case in
    // which an unknown status counts as settled.
    if (r["sale_status"] == "in_progress") {
      ++in_progress;
    } else if (r["sale_status"] == "pending_sale") {
      ++pending;
      pending_cost += r["cost_b"].get<double>();
      pending_value += r["output_value_e"].get<double>();
      unrealized += r["unrealized_est_profit"].get<double>();
    } else {
      ++settled;
      settled_cost += r["cost_b"].get<double>();
      // A null profit adds nothing, yet the record's count and cost have already been added above.
      if (!r["realized_profit"].is_null()) realized += r["realized_profit"].get<double>();
    }
  }
  using common::round_to;
  EXPECT_EQ(s["total_count"], static_cast<std::int64_t>(records.size()));
  EXPECT_EQ(s["settled_count"], settled);
  EXPECT_EQ(s["pending_count"], pending);
  EXPECT_EQ(s["in_progress_count"], in_progress);
  EXPECT_EQ(s["hit_count"], hits);
  EXPECT_EQ(s["boom_count"], booms);
  EXPECT_EQ(s["non_standard_fee_count"], nonstd);
  EXPECT_EQ(s["needs_note_count"], notes);
  // Makes sure the comparisons are not passing on zero against zero. It also guards the win rate
  // below, whose denominator is hits + booms. If a change to the generator or seed empties a
  // class, this is the check that reports it.
  for (std::int64_t count : {settled, pending, in_progress, hits, booms, nonstd, notes}) {
    EXPECT_GT(count, 0) << "the generated ledger should reach every class";
  }
  EXPECT_EQ(s["total_cost_b"], round_to(cost, 2));
  EXPECT_EQ(s["settled_cost_b"], round_to(settled_cost, 2));
  EXPECT_EQ(s["pending_cost_b"], round_to(pending_cost, 2));
  EXPECT_EQ(s["pending_value_e"], round_to(pending_value, 2));
  EXPECT_EQ(s["realized_profit"], round_to(realized, 2));
  EXPECT_EQ(s["unrealized_est_profit"], round_to(unrealized, 2));
  // The two sums are added before rounding. With 0.004 and 0.004 that gives 0.01, whereas adding
  // two rounded parts would give 0.
  EXPECT_EQ(s["true_total_profit"], round_to(realized + unrealized, 2));
  EXPECT_EQ(s["excel_raw_profit"], round_to(excel, 2));
  EXPECT_EQ(s["total_fee_g"], round_to(fee, 2));
  // The profit is rounded to cents before the division here, while the two ratios below divide
  // unrounded sums. The difference can show in the sixth decimal, so the comparison depends on
  // keeping it.
  EXPECT_EQ(s["true_roi"],
            round_to(round_to(realized + unrealized, 2) / (settled_cost + pending_cost), 6));
  EXPECT_EQ(s["realized_roi"], round_to(realized / settled_cost, 6));
  EXPECT_EQ(s["excel_raw_roi"], round_to(excel / cost, 6));
  // The casts are needed because dividing the two integer counts would truncate the ratio to 0 or
  // 1.
  EXPECT_EQ(s["win_rate"],
            round_to(static_cast<double>(hits) / static_cast<double>(hits + booms), 6));
}

}  // namespace
