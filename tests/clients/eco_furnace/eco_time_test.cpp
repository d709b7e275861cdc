/*
 * Checks how times sent without a year are given one. A single value is placed by comparing its
 * month with today's, whereas a list is walked from the newest row down, each row's year depending
 * on the dated row before it. The list function edits its rows in place, so the tests build rows,
 * run it and then read the same rows back. Most cases pass today's date in, which keeps them
 * independent of the clock. The last test runs the same times through the typed rows and the JSON
 * rows and expects equal results.
 */
#include "ledger_backend/clients/eco_furnace/eco_time.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using common::Json;
using eco_furnace::EcoLocalDate;
using test_support::J;

// In these rows a month up to one past today's keeps the current year, and a later one falls in
// the year before: in May, 06-30 stays in 2025 but 07-01 becomes 2024. Only the month number
// counts, so "13-40" is also given a year. Text in another form is returned without one.
TEST(NormalizeEcoTime, DatesOnlyTheExactYearlessForm) {
  struct Row {
    EcoLocalDate today;
    // Null, an object and blank text give an empty string, while a number is turned into its text.
    Json value;
    const char* expected;
  } rows[] = {
      {{2025, 5, 20}, nullptr, ""},
      {{2025, 5, 20}, Json::object(), ""},
      {{2025, 5, 20}, "   ", ""},
      {{2025, 5, 20}, "2024-03-05T10:00:00Z", "2024-03-05T10:00:00Z"},
      {{2025, 5, 20}, "2024-03-05", "2024-03-05"},
      {{2025, 5, 20}, "03-05 10:00:00", "2025-03-05 10:00:00"},
      {{2025, 5, 20}, "06-30 10:00:00", "2025-06-30 10:00:00"},
      {{2025, 5, 20}, "07-01 10:00:00", "2024-07-01 10:00:00"},
      {{2025, 1, 15}, "02-01 10:00:00", "2025-02-01 10:00:00"},
      {{2025, 1, 15}, "12-20 10:00:00", "2024-12-20 10:00:00"},
      {{2025, 12, 1}, "01-02 10:00:00", "2025-01-02 10:00:00"},
      {{2025, 5, 20}, "3-05 10:00:00", "3-05 10:00:00"},
      {{2025, 5, 20}, "03-05 10:00", "03-05 10:00"},
      {{2025, 5, 20}, "03-05 10:00:00 x", "03-05 10:00:00 x"},
      {{2025, 5, 20}, "03-0510:00:00", "03-0510:00:00"},
      {{2025, 5, 20}, " 03-05 \t 10:00:00 ", "2025-03-05 10:00:00"},
      {{2025, 5, 20}, "13-40 10:00:00", "2024-13-40 10:00:00"},
      {{2025, 5, 20}, "０３-０５ 10:00:00", "2025-０３-０５ 10:00:00"},
      {{999, 5, 20}, "03-05 10:00:00", "0999-03-05 10:00:00"},
      {{2025, 5, 20}, 20250305, "20250305"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(eco_furnace::_normalize_eco_time(row.value, row.today), row.expected) << row.value.dump();
  }
  // Without a date the local clock decides, and only year-less texts need it.
  EXPECT_EQ(eco_furnace::_normalize_eco_time(Json("2024-03-05 10:00:00")), "2024-03-05 10:00:00");
  // Uses the first day of the current month, so the expected year is the current one whatever day
  // the test runs: in March the text is "03-01 00:00:00".
  EcoLocalDate today = eco_furnace::_eco_local_today();
  char md[32];
  std::snprintf(md, sizeof md, "%02d-01 00:00:00", today.month);
  EXPECT_EQ(eco_furnace::_normalize_eco_time(Json(md)), std::to_string(today.year) + "-" + md);
}

// Rows of {"raw": {"ReplaceTime": t}, "replace_time": ""} for each time, newest first.
Json furnace_rows(const std::vector<const char*>& times) {
  Json items = Json::array();
  for (const char* t : times) {
    Json raw = Json::object();
    raw["ReplaceTime"] = t;
    Json item = Json::object();
    item["raw"] = std::move(raw);
    item["replace_time"] = "";
    items.push_back(std::move(item));
  }
  return items;
}

// Needs a text replace_time in every row, as furnace_rows provides; reading a missing or non-text
// value as a string throws.
std::vector<std::string> resolved_times(const Json& items) {
  std::vector<std::string> out;
  for (const Json& item : items) out.push_back(item["replace_time"].get<std::string>());
  return out;
}

// A row takes the year of the dated row before it, or one year less if that would put it more than
// 15 days later. In "several years", 06-01 after 2025-01-20 becomes 2024, 01-05 stays in 2024, and
// 12-01 after it becomes 2023. The tolerance allows for small disorder: from 01-02, a jump to
// 01-17 keeps the year and one to 01-18 does not.
TEST(MonotonicReplaceYears, WalksNewestFirst) {
  struct Row {
    const char* name;
    // Limits the first row when it has no year: it may lie as late as tomorrow. On 2025-03-10,
    // 03-11 is therefore in 2025 and 03-12 in 2024; on 2024-12-31, 01-01 already belongs to 2025.
    EcoLocalDate now;
    std::vector<const char*> times;
    // An empty text marks a row whose time could not be read; the next row is then compared with
    // the last readable one.
    std::vector<std::string> expected;
  } rows[] = {
      {"year boundary and a full date",
       {2025, 1, 3},
       {"01-02 09:00:00", "12-30 18:00:00", "12-28 10:00", "2024-06-01 08:00:00", "5-20 07:00:00"},
       {"2025-01-02 09:00:00", "2024-12-30 18:00:00", "2024-12-28 10:00", "2024-06-01 08:00:00",
        "2024-05-20 07:00:00"}},
      {"today is tomorrow's eve", {2024, 12, 31}, {"12-31 10:00:00"}, {"2024-12-31 10:00:00"}},
      {"tomorrow is in the next year", {2024, 12, 31}, {"01-01 00:30:00"}, {"2025-01-01 00:30:00"}},
      {"after tomorrow", {2025, 3, 10}, {"03-12 10:00:00"}, {"2024-03-12 10:00:00"}},
      {"up to tomorrow", {2025, 3, 10}, {"03-11 23:59:59"}, {"2025-03-11 23:59:59"}},
      {"jump of 8", {2025, 6, 1}, {"01-02 10:00:00", "01-10 10:00:00"}, {"2025-01-02 10:00:00", "2025-01-10 10:00:00"}},
      {"jump of 15",
       {2025, 6, 1},
       {"01-02 10:00:00", "01-17 10:00:00"},
       {"2025-01-02 10:00:00", "2025-01-17 10:00:00"}},
      {"jump of 16",
       {2025, 6, 1},
       {"01-02 10:00:00", "01-18 10:00:00"},
       {"2025-01-02 10:00:00", "2024-01-18 10:00:00"}},
      {"several years",
       {2025, 2, 1},
       {"01-20 10:00:00", "06-01 10:00:00", "01-05 10:00:00", "12-01 10:00:00"},
       {"2025-01-20 10:00:00", "2024-06-01 10:00:00", "2024-01-05 10:00:00", "2023-12-01 10:00:00"}},
      {"first full date beats the clock",
       {2025, 6, 1},
       {"2020-06-01 08:00:00", "05-20 07:00:00"},
       {"2020-06-01 08:00:00", "2020-05-20 07:00:00"}},
      {"unusable rows change nothing",
       {2025, 1, 3},
       {"01-02 09:00:00", "garbage", "", "12-30 18:00:00"},
       {"2025-01-02 09:00:00", "", "", "2024-12-30 18:00:00"}},
      {"one-digit forms are padded", {2025, 6, 1}, {"1-5 09:00"}, {"2025-01-05 09:00"}},
  };
  for (const Row& row : rows) {
    Json items = furnace_rows(row.times);
    eco_furnace::_apply_monotonic_replace_years(items, row.now);
    EXPECT_EQ(resolved_times(items), row.expected) << row.name;
    for (const Json& item : items) {
      const std::string& resolved = item["replace_time"].get_ref<const std::string&>();
      // A row without a result must not gain the key at all, since an empty value there would look
      // like a resolved time.
      if (resolved.empty()) {
        EXPECT_FALSE(item["raw"].contains("_resolved_replace_time")) << row.name;
      } else {
        EXPECT_EQ(item["raw"]["_resolved_replace_time"], resolved) << row.name;
      }
    }
  }
}

// ReplaceTime is tried first, then replaceTime, then the row's own replace_time, with empty texts
// passed over. A row whose raw is absent or not an object gets only replace_time, and an entry
// that is not an object stays as it is. An earlier resolved value is overwritten, not used as
// input.
TEST(MonotonicReplaceYears, WhereTheTimeComesFrom) {
  EcoLocalDate now{2025, 1, 3};
  Json items = J(R"([
      {"replace_time": "12-28 10:00:00"},
      {"raw": {"ReplaceTime": "", "replaceTime": "12-20 10:00:00"}, "replace_time": "ignored"},
      {"raw": "not an object", "replace_time": "12-10 10:00:00"},
      "not a row",
      {"raw": {"ReplaceTime": "2023-07-01 10:00:00", "_resolved_replace_time": "old"}}
  ])");
  eco_furnace::_apply_monotonic_replace_years(items, now);
  EXPECT_EQ(items, J(R"([
      {"replace_time": "2024-12-28 10:00:00"},
      {"raw": {"ReplaceTime": "", "replaceTime": "12-20 10:00:00", "_resolved_replace_time": "2024-12-20 10:00:00"},
       "replace_time": "2024-12-20 10:00:00"},
      {"raw": "not an object", "replace_time": "2024-12-10 10:00:00"},
      "not a row",
      {"raw": {"ReplaceTime": "2023-07-01 10:00:00", "_resolved_replace_time": "2023-07-01 10:00:00"},
       "replace_time": "2023-07-01 10:00:00"}
  ])"));

  Json empty = Json::array();
  eco_furnace::_apply_monotonic_replace_years(empty, now);
  EXPECT_EQ(empty, Json::array());
  // Rows without a usable time stay exactly as they were; not even an empty replace_time is added.
  Json untimed = J(R"([{"raw": {}}, {"replace_time": "  "}])");
  Json before = untimed;
  eco_furnace::_apply_monotonic_replace_years(untimed, now);
  EXPECT_EQ(untimed, before);
  // Null must stay null and not turn into an empty array.
  Json null_items = nullptr;
  eco_furnace::_apply_monotonic_replace_years(null_items, now);
  EXPECT_TRUE(null_items.is_null());
}

TEST(MonotonicReplaceYears, TypedFurnaceRowsAgreeWithTheJsonForm) {
  std::vector<const char*> times = {"01-02 09:00:00", "12-30 18:00:00", "2024-06-01 08:00:00", "5-20 07:00:00"};
  Json items = furnace_rows(times);
  std::vector<eco_furnace::EcoFurnaceRow> rows;
  // The typed rows have to be made before the JSON rows are resolved, because that step writes its
  // result into raw and the typed rows would otherwise start with it.
  for (const Json& item : items) rows.push_back(eco_furnace::normalize_furnace_row(item["raw"], true));
  eco_furnace::_apply_monotonic_replace_years(items, EcoLocalDate{2025, 1, 3});
  eco_furnace::_apply_monotonic_replace_years(rows, EcoLocalDate{2025, 1, 3});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].replace_time, items[i]["replace_time"]) << i;
    // Comparing raw as well shows that the typed form also stores the resolved time there, not
    // just in its own field.
    EXPECT_EQ(rows[i].raw, items[i]["raw"]) << i;
  }
}

}  // namespace
