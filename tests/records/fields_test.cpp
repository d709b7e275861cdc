// Conversion of editable record fields, sale status, real time and period resolution.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/common/time_text.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/records/fields.h"

namespace {

using common::Json;
using common::ValueError;
using common::parse_json;

// Both CoerceField tables share this row type, and the third member changes its meaning between
// them. In the accepting test it is JSON text that gets parsed before comparison, while in the
// refusing test it is the plain message of the exception and is never parsed.
struct CoerceCase {
  const char* field;
  const char* value_json;
  const char* expected_json;
};

// Kinds of field differ in how they treat nothing and excess. Null or "" becomes 0.0 for cost_b
// but stays null for output_sold_f, which keeps "not sold" apart from "sold for 0". self_ratio is
// clamped into 0 to 1, so 1.5 and even 1e300 give 1.0, whereas fee_rate passes 0 and 100 unchanged
// and has no clamping. Text fields are trimmed, the ideographic space U+3000 included, and a
// number given for a note becomes its text.
TEST(CoerceField, ConvertsValuesByKind) {
  const CoerceCase cases[] = {
      {"cost_b", "null", "0.0"},
      {"cost_b", "\"\"", "0.0"},
      {"cost_b", "\"  12.5 \"", "12.5"},
      {"cost_b", "true", "1.0"},
      {"cost_b", "\"1e3\"", "1000.0"},
      {"cost_b", "7", "7.0"},
      {"self_ratio", "1.5", "1.0"},
      {"self_ratio", "-0.2", "0.0"},
      {"fee_rate", "0", "0.0"},
      {"fee_rate", "100", "100.0"},
      {"fee_rate", "0.1", "0.1"},
      {"output_sold_f", "\"\"", "null"},
      {"output_sold_f", "null", "null"},
      {"output_sold_f", "0", "0.0"},
      {"manual_settlement_override", "\"-3.5\"", "-3.5"},
      {"value_c", "1e12", "1000000000000.0"},
      {"furnace_fee_g", "\"-1000000000000\"", "-1000000000000.0"},
      {"self_ratio", "1e300", "1.0"},
      {"mode", "\" sell \"", "\"sell\""},
      {"fee_mode", "\"manual\"", "\"manual\""},
      {"sale_status", "\"\\u3000in_progress\\u3000\"", "\"in_progress\""},
      {"note", "5", "\"5\""},
      {"note", "null", "\"\""},
      {"note", "1.5", "\"1.5\""},
      {"recipe_name", "\"  AK  \"", "\"AK\""},
      {"period_name", "\"auto\"", "\"auto\""},
  };
  for (const CoerceCase& c : cases) {
    Json got = records::_coerce_field(c.field, parse_json(c.value_json));
    Json expected = parse_json(c.expected_json);
    // The comparison is made on the dumped text, where a float keeps its decimal part, so a cost_b
    // of 7 has to come back as 7.0 and not as 7.
    EXPECT_EQ(common::dump_json(got), common::dump_json(expected)) << c.field << " <- " << c.value_json;
    EXPECT_EQ(got.type(), expected.type()) << c.field << " <- " << c.value_json;
  }
}

// Refusals depend on the order of the checks: not a number, then not finite, then out of range.
// 1e300 is finite, so an amount field reports the range for it. The amount limit is inclusive:
// 1000000000000 is accepted in the table above and 1000000000000.01 is refused here. A cost_b of
// blanks is refused although "" counts as 0.0, and choice fields are trimmed but stay
// case-sensitive, so "Sell" fails where " sell " passes.
TEST(CoerceField, RefusesWithExactMessages) {
  const CoerceCase cases[] = {
      {"cost_b", "\"   \"", "字段 cost_b 必须是数字"},
      {"cost_b", "\"abc\"", "字段 cost_b 必须是数字"},
      {"cost_b", "[1]", "字段 cost_b 必须是数字"},
      {"cost_b", "{}", "字段 cost_b 必须是数字"},
      {"cost_b", "\"inf\"", "字段 cost_b 必须是有效有限数值"},
      {"cost_b", "\"NaN\"", "字段 cost_b 必须是有效有限数值"},
      {"value_c", "Infinity", "字段 value_c 必须是有效有限数值"},
      {"fee_rate", "100.01", "字段 fee_rate 必须在 0 到 100 之间（百分比）"},
      {"fee_rate", "-0.01", "字段 fee_rate 必须在 0 到 100 之间（百分比）"},
      {"output_sold_f", "\"x\"", "字段 output_sold_f 必须是数字或留空"},
      {"output_sold_f", "\"-Infinity\"", "字段 output_sold_f 必须是有效有限数值"},
      {"value_c", "1e308", "字段 value_c 金额超出范围（绝对值不能超过 1000000000000）"},
      {"cost_b", "\"1000000000000.01\"", "字段 cost_b 金额超出范围（绝对值不能超过 1000000000000）"},
      {"extra_adjust", "-1e13", "字段 extra_adjust 金额超出范围（绝对值不能超过 1000000000000）"},
      {"output_sold_f", "1e300", "字段 output_sold_f 金额超出范围（绝对值不能超过 1000000000000）"},
      {"manual_settlement_override", "-1e300", "字段 manual_settlement_override 金额超出范围（绝对值不能超过 1000000000000）"},
      {"period_name", "null", "账期名称不能为空"},
      {"period_name", "\"   \"", "账期名称不能为空"},
      {"mode", "\"Sell\"", "mode 必须是 ['co_invest', 'self', 'sell'] 之一"},
      {"mode", "null", "mode 必须是 ['co_invest', 'self', 'sell'] 之一"},
      {"fee_mode", "\"x\"", "fee_mode 必须是 ['manual', 'rate'] 之一"},
      {"sale_status", "null", "sale_status 必须是 ['in_progress', 'pending_sale', 'settled'] 之一"},
  };
  for (const CoerceCase& c : cases) {
    try {
      records::_coerce_field(c.field, parse_json(c.value_json));
      // Reached when no exception was thrown. ADD_FAILURE does not leave the loop, so one wrongly
      // accepted value does not hide the rows after it.
      ADD_FAILURE() << c.field << " <- " << c.value_json << " was accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.expected_json) << c.field << " <- " << c.value_json;
    }
  }
}

// Keys outside the editable set, here source and id, are skipped without an error. The returned
// set names what was copied, and a null note is in it because null was converted to "" and stored.
// The target receives converted values, so the text "3" arrives as 3.0.
TEST(ApplyEditableFields, CopiesOnlyEditableKeys) {
  Json target = Json::object();
  Json payload = parse_json(R"({"cost_b": "3", "source": "eco_sync", "id": 9, "note": null})");
  std::set<std::string> copied = records::_apply_editable_fields(target, payload);
  EXPECT_EQ(copied, (std::set<std::string>{"cost_b", "note"}));
  EXPECT_EQ(common::dump_json(target), R"({"cost_b": 3.0, "note": ""})");
}

// A positive output_value_e decides alone: without a sold amount the status is pending_sale, with
// one it is settled, and a sold amount of 0.0 counts as present. The current status then has no
// say, so a settled record with value 10 and no sold amount goes back to pending_sale. When the
// value is zero, negative or null, the current status is kept, and an empty or null one becomes
// settled.
TEST(DeriveSaleStatus, FollowsTheAmounts) {
  struct Case {
    const char* record;
    const char* current;
    const char* expected;
  } cases[] = {
      {R"({"output_value_e": 0, "output_sold_f": null})", "\"in_progress\"", "in_progress"},
      {R"({"output_value_e": -5})", "\"in_progress\"", "in_progress"},
      {R"({"output_value_e": 10, "output_sold_f": null})", "\"in_progress\"", "pending_sale"},
      {R"({"output_value_e": 10, "output_sold_f": 0.0})", "\"pending_sale\"", "settled"},
      {R"({"output_value_e": 10})", "\"settled\"", "pending_sale"},
      {R"({"output_value_e": 0})", "\"pending_sale\"", "pending_sale"},
      {R"({"output_value_e": null})", "null", "settled"},
      {R"({})", "\"\"", "settled"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(records::_derive_sale_status(parse_json(c.record), parse_json(c.current)), c.expected)
        << c.record << " / " << c.current;
  }
}

// A bare date gets midnight added, and single-digit months, days and hours are padded once a time
// follows, so 2024-3-5T7:08:09 becomes 2024-03-05 07:08:09. Several blanks may stand between date
// and time. The JSON values false and 0 count as empty and give null, while another number such as
// 5 is refused in the next test.
TEST(ParseOccurredAt, NormalisesAcceptedForms) {
  struct Case {
    const char* value_json;
    const char* expected_json;
  } cases[] = {
      {"\"2024-02-29\"", "\"2024-02-29 00:00:00\""},
      {"\" 2024-05-06 \"", "\"2024-05-06 00:00:00\""},
      {"\"2024-03-05T10:20:30\"", "\"2024-03-05 10:20:30\""},
      {"\"2024-3-5T7:08:09\"", "\"2024-03-05 07:08:09\""},
      {"\"2024-03-05   23:59:59\"", "\"2024-03-05 23:59:59\""},
      {"null", "null"},
      {"\"\"", "null"},
      {"\"   \"", "null"},
      {"false", "null"},
      {"0", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::dump_json(records::_parse_occurred_at(parse_json(c.value_json))), c.expected_json)
        << c.value_json;
  }
}

// Two messages are possible. A bare date of the right shape that is not in the calendar is named
// in the message, as with 2023-02-29. The same date followed by a time gets the general format
// message instead, as do fractions of a second, a zone suffix, hour 24 and second 60.
TEST(ParseOccurredAt, RefusesUnreadableTimes) {
  const std::string format = "occurred_at 必须是 YYYY-MM-DD 或 YYYY-MM-DD HH:MM:SS 格式的时间";
  struct Case {
    const char* value_json;
    std::string message;
  } cases[] = {
      {"\"2023-02-29\"", "occurred_at 不是合法日期: 2023-02-29"},
      {"\"0000-01-01\"", "occurred_at 不是合法日期: 0000-01-01"},
      {"\"2023-02-29 10:00:00\"", format},
      {"\"2024-03-05 10:20\"", format},
      {"\"2024-03-05T10:20:30Z\"", format},
      {"\"2024-03-05 10:20:30.5\"", format},
      {"\"2024-03-05 24:00:00\"", format},
      {"\"2024-03-05 10:60:00\"", format},
      {"\"2024-03-05 10:00:60\"", format},
      {"\"2024-03-0510:00:00\"", format},
      {"\"24-03-05\"", format},
      {"5", format},
  };
  for (const auto& c : cases) {
    try {
      records::_parse_occurred_at(parse_json(c.value_json));
      ADD_FAILURE() << c.value_json << " was accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.value_json;
    }
  }
}

// A name other than auto is trimmed and used even when a time is given. Auto in any letter case,
// "" and null take the first seven characters of the time. A time that does not begin with a
// YYYY-MM month, such as 2024/03/05 or the cut-off 2024-0, leads to the current local month.
TEST(ResolvePeriodName, NamedPeriodsWinAutoFollowsTheTime) {
  const std::string this_month = common::now_local_text().substr(0, 7);
  struct Case {
    const char* name_json;
    const char* occurred_json;
    std::string expected;
  } cases[] = {
      {"\"第五期\"", "null", "第五期"},
      {"\" 第六期 \"", "\"2024-03-05 00:00:00\"", "第六期"},
      {"\"AUTO\"", "\"2024-03-05 00:00:00\"", "2024-03"},
      {"\"Auto\"", "\"2024-03-05 00:00:00\"", "2024-03"},
      {"\"\"", "\"2023-11-30 23:59:59\"", "2023-11"},
      {"null", "null", this_month},
      {"\"auto\"", "\"2024/03/05\"", this_month},
      {"\"auto\"", "\"2024-0\"", this_month},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(records::_resolve_period_name(parse_json(c.name_json), parse_json(c.occurred_json)), c.expected)
        << c.name_json << " / " << c.occurred_json;
  }
}

// The stored value is a JSON string that itself contains a list. Null, an object text and
// unparsable text all count as an empty list. The changed name mode is dropped because it cannot
// be locked. Names already stored are kept as they are, duplicates and unknown ones included, and
// a changed name is added when it is not there yet: note, cost_b, note plus note stays at three
// entries.
TEST(MergeLockedFields, AddsLockableNamesAndSorts) {
  struct Case {
    const char* stored_json;
    std::set<std::string> changed;
    const char* expected;
  } cases[] = {
      {"\"[]\"", {"note", "cost_b", "fee_mode", "mode"}, R"(["cost_b", "fee_mode", "note"])"},
      {"null", {}, "[]"},
      {"\"{}\"", {"note"}, R"(["note"])"},
      {"\"not json\"", {"cost_b"}, R"(["cost_b"])"},
      {R"("[\"note\", \"cost_b\", \"note\"]")", {"note"}, R"(["cost_b", "note", "note"])"},
      {R"("[\"备注\"]")", {"fee_rate"}, R"(["fee_rate", "\u5907\u6ce8"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(records::_merge_locked_fields(parse_json(c.stored_json), c.changed), c.expected) << c.stored_json;
  }
}

}  // namespace
