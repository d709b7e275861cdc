// Record dates and the date/month selectors.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/records/enrich.h"
#include "ledger_backend/records/filters.h"
#include "records/records_test_util.h"

namespace {

using common::Json;
using common::ValueError;
using common::parse_json;
using records::QueryValue;

// The two helpers read the same members differently. The day is the first ten characters of
// occurred_at untrimmed, and created_at is used when occurred_at is empty or null. The timestamp
// is trimmed first, so an occurred_at of three blanks gives a blank day but the creation time as
// stamp. Characters are counted, not bytes: the full-width date is cut after ten characters, which
// are thirty bytes in UTF-8.
TEST(RecordDates, EffectiveDayAndSortTime) {
  struct Case {
    const char* record;
    const char* day;
    const char* stamp;
  } cases[] = {
      {R"({"occurred_at": "2024-03-05 07:08:09", "created_at": "2024-01-02 03:04:05"})", "2024-03-05",
       "2024-03-05 07:08:09"},
      {R"({"occurred_at": "", "created_at": "2024-01-02 03:04:05"})", "2024-01-02", "2024-01-02 03:04:05"},
      {R"({"occurred_at": null, "created_at": null})", "", ""},
      {R"({})", "", ""},
      {R"({"occurred_at": "2024-3-5"})", "2024-3-5", "2024-3-5"},
      {R"({"occurred_at": "   ", "created_at": "2024-01-02 03:04:05"})", "   ", "2024-01-02 03:04:05"},
      {R"({"occurred_at": " 2024-01-02 03:04:05 "})", " 2024-01-0", "2024-01-02 03:04:05"},
      {R"({"occurred_at": "２０２４年三月五日上午十点整"})", "２０２４年三月五日上", "２０２４年三月五日上午十点整"},
  };
  for (const auto& c : cases) {
    Json record = parse_json(c.record);
    EXPECT_EQ(records::_record_date(record), c.day) << c.record;
    EXPECT_EQ(records::_record_timestamp(record), c.stamp) << c.record;
  }
}

// An absent, empty or blank parameter yields "", which stands for no restriction.
TEST(DateParams, AcceptedValues) {
  EXPECT_EQ(records::_parse_day_param(std::nullopt, "date_from"), "");
  EXPECT_EQ(records::_parse_day_param(std::string(""), "date_from"), "");
  EXPECT_EQ(records::_parse_day_param(std::string(" \t"), "date_from"), "");
  // Blanks are trimmed before the shape is checked, and U+3000 counts as a blank here too.
  EXPECT_EQ(records::_parse_day_param(std::string(" 2024-05-01\u3000"), "date_from"), "2024-05-01");
  EXPECT_EQ(records::_parse_day_param(std::string("2024-02-29"), "date_to"), "2024-02-29");
  // 2000 is divisible by 400 and therefore a leap year. 1900 is not, and its 29 February is
  // refused in the next test.
  EXPECT_EQ(records::_parse_day_param(std::string("2000-02-29"), "date_to"), "2000-02-29");
  // The month check has no lower limit for the year, so 0000-05 passes, while the day check
  // refuses 0000-01-01 as not in the calendar. The parameter name can be left out in this call.
  EXPECT_EQ(records::_parse_month_param(std::string("0000-05")), "0000-05");
  EXPECT_EQ(records::_parse_month_param(std::string(" 2024-12 "), "date_month"), "2024-12");
}

// A day is checked for its shape first and for the calendar second, so 2024-5-1 and 2024-02-30 get
// different messages. A month has one message for both, which is why 2024-13 is reported as a
// format error. When both days are bad, date_from is the one reported.
TEST(DateParams, RefusedValuesNameTheParameter) {
  struct Case {
    const char* date_from;
    const char* date_to;
    const char* month;
    const char* date_month;
    const char* message;
  } cases[] = {
      {"2024-5-1", nullptr, nullptr, nullptr, "参数 date_from 必须是 YYYY-MM-DD 格式的日期"},
      {nullptr, "2024-02-30", nullptr, nullptr, "参数 date_to 不是合法日期: 2024-02-30"},
      {"2024-13-01", nullptr, nullptr, nullptr, "参数 date_from 不是合法日期: 2024-13-01"},
      {"0000-01-01", nullptr, nullptr, nullptr, "参数 date_from 不是合法日期: 0000-01-01"},
      {"1900-02-29", nullptr, nullptr, nullptr, "参数 date_from 不是合法日期: 1900-02-29"},
      {nullptr, nullptr, "2024-13", nullptr, "参数 month 必须是 YYYY-MM 格式的月份"},
      {nullptr, nullptr, "2024-00", nullptr, "参数 month 必须是 YYYY-MM 格式的月份"},
      {nullptr, nullptr, "2024-5", nullptr, "参数 month 必须是 YYYY-MM 格式的月份"},
      {nullptr, nullptr, nullptr, "abc", "参数 date_month 必须是 YYYY-MM 格式的月份"},
      {"2024-05-10", "2024-05-01", nullptr, nullptr, "开始日期不能晚于结束日期"},
      // Every value is validated before the range is compared.
      {"2024-05-10", "2024-05-01", "bad", nullptr, "参数 month 必须是 YYYY-MM 格式的月份"},
      {"bad", "bad", nullptr, nullptr, "参数 date_from 必须是 YYYY-MM-DD 格式的日期"},
  };
  // A null pointer becomes an absent parameter, which differs from a parameter that is present
  // with an empty value.
  auto opt = [](const char* v) { return v ? QueryValue(v) : QueryValue(); };
  for (const auto& c : cases) {
    try {
      // The record list is empty, so these refusals show that the parameters are checked even when
      // there is nothing to filter.
      records::_filter_by_date({}, opt(c.date_from), opt(c.date_to), opt(c.month), opt(c.date_month));
      ADD_FAILURE() << c.message << ": accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

using records_test::ids_of;

// month matches the period name or the effective day, while date_month looks at the day alone.
// Record 1 is named 2024-05 but happened in June, so month 2024-05 keeps it and date_month 2024-05
// does not. Given together, both must hold, which leaves record 1 for May and June. Day bounds are
// inclusive at both ends. Record 4 has no date: it survives by its period name but falls out as
// soon as a day bound is set.
TEST(FilterByDate, SelectsByDayMonthAndPeriod) {
  const records::RecordList records = {
      parse_json(R"({"id": 1, "period_name": "2024-05", "occurred_at": "2024-06-02 10:00:00"})"),
      parse_json(R"({"id": 2, "period_name": "第五期", "occurred_at": "2024-05-20 23:59:59"})"),
      parse_json(R"({"id": 3, "period_name": "第五期", "occurred_at": "", "created_at": "2024-05-03 10:00:00"})"),
      parse_json(R"({"id": 4, "period_name": "2024-05", "occurred_at": null, "created_at": null})"),
      parse_json(R"({"id": 5, "period_name": "x", "occurred_at": "2024-05-01 00:00:00"})"),
      parse_json(R"({"id": 6, "period_name": "x", "occurred_at": "2024-04-30 23:59:59"})"),
  };
  struct Case {
    const char* date_from;
    const char* date_to;
    const char* month;
    const char* date_month;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, {1, 2, 3, 4, 5, 6}},
      {"", " ", nullptr, "", {1, 2, 3, 4, 5, 6}},
      {nullptr, nullptr, "2024-05", nullptr, {1, 2, 3, 4, 5}},
      {nullptr, nullptr, nullptr, "2024-05", {2, 3, 5}},
      {nullptr, nullptr, "2024-05", "2024-06", {1}},
      {"2024-05-01", "2024-05-01", nullptr, nullptr, {5}},
      {"2024-05-01", nullptr, nullptr, nullptr, {1, 2, 3, 5}},
      {nullptr, "2024-05-03", nullptr, nullptr, {3, 5, 6}},
  };
  auto opt = [](const char* v) { return v ? QueryValue(v) : QueryValue(); };
  for (const auto& c : cases) {
    records::RecordList kept =
        records::_filter_by_date(records, opt(c.date_from), opt(c.date_to), opt(c.month), opt(c.date_month));
    // ids_of keeps the list order, so this also requires the filter to leave the surviving records
    // in their original sequence.
    EXPECT_EQ(ids_of(kept), c.expected) << (c.date_from ? c.date_from : "-") << " " << (c.date_to ? c.date_to : "-")
                                        << " " << (c.month ? c.month : "-") << " "
                                        << (c.date_month ? c.date_month : "-");
  }
}

}  // namespace
