#include "ledger_backend/common/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>

namespace {

using common::Json;
using common::NumberReading;

std::string shown(const std::optional<double>& v) { return v ? common::format_float(*v) : "none"; }

// Each row reads one value under the default choices and under each named option; "none" stands
// for no number.
TEST(ReadNumber, KindsAndOptions) {
  struct Row {
    Json value;
    const char* plain;        // {}
    const char* finite_only;  // {.finite_only = true}
    const char* no_booleans;  // {.booleans = false}
    const char* no_texts;     // {.texts = false}
  };
  const Row rows[] = {
      {Json(3), "3.0", "3.0", "3.0", "3.0"},
      {Json(std::uint64_t{18446744073709551615u}), "1.8446744073709552e+19", "1.8446744073709552e+19",
       "1.8446744073709552e+19", "1.8446744073709552e+19"},
      {Json(-2.5), "-2.5", "-2.5", "-2.5", "-2.5"},
      {Json(INFINITY), "inf", "none", "inf", "inf"},
      {Json(true), "1.0", "1.0", "none", "1.0"},
      {Json(false), "0.0", "0.0", "none", "0.0"},
      {Json(" 12.5 "), "12.5", "12.5", "12.5", "none"},
      {Json("1e3"), "1000.0", "1000.0", "1000.0", "none"},
      {Json("nan"), "nan", "none", "nan", "none"},
      {Json("-inf"), "-inf", "none", "-inf", "none"},
      {Json("1e400"), "inf", "none", "inf", "none"},
      {Json(""), "none", "none", "none", "none"},
      {Json("abc"), "none", "none", "none", "none"},
      {Json(nullptr), "none", "none", "none", "none"},
      {Json::array({1}), "none", "none", "none", "none"},
      {Json::object(), "none", "none", "none", "none"},
  };
  for (const Row& row : rows) {
    const std::string name = common::dump_json(row.value, {.non_finite = common::NonFinite::Literal});
    EXPECT_EQ(shown(common::read_number(row.value)), row.plain) << name;
    EXPECT_EQ(shown(common::read_number(row.value, {.finite_only = true})), row.finite_only) << name;
    EXPECT_EQ(shown(common::read_number(row.value, {.booleans = false})), row.no_booleans) << name;
    EXPECT_EQ(shown(common::read_number(row.value, {.texts = false})), row.no_texts) << name;
  }
}

TEST(ReadNumber, TextReaderAgreesWithTextValues) {
  for (const char* text : {"12.5", " 7 ", "1_000", "inf", "NaN", "x", "", "１２"}) {
    for (const NumberReading how : {NumberReading{}, NumberReading{.finite_only = true}}) {
      EXPECT_EQ(shown(common::read_number_text(text, how)), shown(common::read_number(Json(text), how))) << text;
    }
  }
}

TEST(TextForm, EveryKind) {
  struct Row {
    Json value;
    const char* words;  // BooleanText::Words, the default
    const char* json;   // BooleanText::Json
  };
  const Row rows[] = {
      {Json("  第五期 "), "  第五期 ", "  第五期 "},
      {Json(nullptr), "", ""},
      {Json(true), "True", "true"},
      {Json(false), "False", "false"},
      {Json(-12), "-12", "-12"},
      {Json(std::uint64_t{18446744073709551615u}), "18446744073709551615", "18446744073709551615"},
      {Json(5.0), "5.0", "5.0"},
      {Json(0.00001), "1e-05", "1e-05"},
      {Json(-INFINITY), "-inf", "-inf"},
      {Json(NAN), "nan", "nan"},
      {Json::array({1, "a", true}), R"([1, "a", true])", R"([1, "a", true])"},
      {Json::object({{"k", 2.5}}), R"({"k": 2.5})", R"({"k": 2.5})"},
      {Json::binary({1, 2}), "[1, 2]", "[1, 2]"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(common::text_form(row.value), row.words) << row.words;
    EXPECT_EQ(common::text_form(row.value, common::BooleanText::Json), row.json) << row.json;
  }
}

// A refusal quotes a text so that blanks and digits given as text show; null reads as None.
TEST(TextForm, QuotedFormForRefusals) {
  EXPECT_EQ(common::quoted_form(Json("bogus ")), "'bogus '");
  EXPECT_EQ(common::quoted_form(Json("5")), "'5'");
  EXPECT_EQ(common::quoted_form(Json(5)), "5");
  EXPECT_EQ(common::quoted_form(Json(nullptr)), "None");
  EXPECT_EQ(common::quoted_form(Json(true)), "True");
}

// NaN and the infinities inside a list or object follow the non_finite option; a bare float keeps
// its float form whatever the option.
TEST(TextForm, NonFiniteInsideListsAndObjects) {
  using common::BooleanText;
  using common::NonFinite;
  const Json list = Json::array({NAN, INFINITY, -INFINITY, 1.5});
  const Json object = Json::object({{"k", Json::array({NAN})}});
  EXPECT_EQ(common::text_form(list), "[null, null, null, 1.5]");
  EXPECT_EQ(common::text_form(list, BooleanText::Words, NonFinite::Literal),
            "[NaN, Infinity, -Infinity, 1.5]");
  EXPECT_EQ(common::text_form(object, BooleanText::Words, NonFinite::Literal), R"({"k": [NaN]})");
  EXPECT_EQ(common::text_form(Json(NAN), BooleanText::Words, NonFinite::Literal), "nan");
  EXPECT_EQ(common::text_form(Json(INFINITY), BooleanText::Words, NonFinite::Error), "inf");
  EXPECT_THROW(common::text_form(list, BooleanText::Words, NonFinite::Error), common::ValueError);
}

TEST(NullOrEmptyText, OnlyNullAndTheEmptyText) {
  for (const Json& value : {Json(nullptr), Json("")}) {
    EXPECT_TRUE(common::is_null_or_empty_text(value)) << common::dump_json(value);
  }
  for (const Json& value : {Json(" "), Json(0), Json(0.0), Json(false), Json::array(), Json::object()}) {
    EXPECT_FALSE(common::is_null_or_empty_text(value)) << common::dump_json(value);
  }
}

TEST(Member, FindsWithoutInserting) {
  const Json object = common::parse_json(R"({"a": 1, "n": null, "": "empty key"})");
  struct Row {
    const Json& node;
    const char* key;
    const char* found;  // the member's JSON text, or nullptr for none
  };
  const Json list = Json::array({1});
  const Json text("a");
  const Row rows[] = {
      {object, "a", "1"},
      {object, "n", "null"},
      {object, "", R"("empty key")"},
      {object, "A", nullptr},
      {object, "missing", nullptr},
      {list, "a", nullptr},
      {text, "a", nullptr},
  };
  for (const Row& row : rows) {
    const Json* found = common::member(row.node, row.key);
    if (row.found == nullptr) {
      EXPECT_EQ(found, nullptr) << row.key;
    } else {
      ASSERT_NE(found, nullptr) << row.key;
      EXPECT_EQ(common::dump_json(*found), row.found) << row.key;
    }
  }
  EXPECT_EQ(object.size(), 3u);
}

TEST(MemberText, OnlyValuesThatCountAsSetGiveText) {
  const Json node = common::parse_json(
      R"({"text": "a b ", "zero": 0, "half": 0.5, "no": false, "yes": true, "none": null, "empty": "",
          "list": [1, "x"], "nothing": [], "object": {"k": 1}, "whole": 12.0})");
  const std::pair<const char*, const char*> rows[] = {
      {"text", "a b "}, {"zero", ""},     {"half", "0.5"},    {"no", ""},      {"yes", "True"},
      {"none", ""},     {"empty", ""},    {"list", R"([1, "x"])"}, {"nothing", ""}, {"object", R"({"k": 1})"},
      {"whole", "12.0"}, {"missing", ""},
  };
  for (const auto& [key, text] : rows) {
    EXPECT_EQ(common::member_text(node, key), text) << key;
    EXPECT_EQ(common::text_if_set(common::member_or_null(node, key)), text) << key;
  }
  EXPECT_TRUE(common::member_or_null(node, "missing").is_null());
  EXPECT_TRUE(common::member_or_null(Json::array({1}), "0").is_null());
  EXPECT_EQ(common::member_text(Json("text"), "text"), "");
}

}  // namespace
