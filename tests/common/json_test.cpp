/*
 * These tests fix the text form that the JSON writer produces and the input that the reader takes.
 * Floats are written in the shortest form that reads back as the same double, and options choose
 * the spacing, the ASCII escapes and what becomes of NaN and infinities. The reader takes NaN,
 * Infinity and -Infinity on top of standard JSON and answers malformed text with JsonParseError.
 * Members keep their order through both, which the closing round trip relies on.
 */
#include "ledger_backend/common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using common::Json;
using common::JsonWriteOptions;
using common::NonFinite;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(FormatFloat, ShortestRoundTripForms) {
  struct Row {
    double value;
    const char* text;
  };
  // Exponent form begins at 1e16 and below 0.0001, so 9999999999999998.0 is still written out.
  // Exponents carry a sign and at least two digits, and whole values keep ".0" so that they read
  // back as floats.
  const Row rows[] = {
      {100.0, "100.0"},     {0.5, "0.5"},       {1e-05, "1e-05"},       {0.0001, "0.0001"},
      {1e16, "1e+16"},      {1.5e16, "1.5e+16"}, {9999999999999998.0, "9999999999999998.0"},
      {0.1, "0.1"},         {-0.0, "-0.0"},      {0.0, "0.0"},           {123.456, "123.456"},
      {1e22, "1e+22"},      {2.5e-7, "2.5e-07"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},   {0.1 + 0.2, "0.30000000000000004"},          {-12.5, "-12.5"},
      {kInf, "inf"},        {-kInf, "-inf"},     {kNaN, "nan"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(common::format_float(row.value), row.text) << "row " << row.text;
    // Starting from "x" shows that the helper adds to the string and does not replace it.
    std::string appended = "x";
    common::append_float_text(appended, row.value);
    EXPECT_EQ(appended, std::string("x") + row.text) << "row " << row.text;
  }
}

// The append helpers are the writer's own pieces: they write what dump_json writes for the value.
TEST(DumpJson, AppendHelpersWriteTheSameBytes) {
  for (double value : {100.0, -0.0, 1e-05, 1e16, 0.1 + 0.2, kInf, -kInf, kNaN}) {
    std::string out;
    common::append_json_float(out, value);
    EXPECT_EQ(out, common::dump_json(Json(value))) << value;
    out.clear();
    common::append_json_float(out, value, NonFinite::Literal);
    EXPECT_EQ(out, common::dump_json(Json(value), {.non_finite = NonFinite::Literal})) << value;
  }
  // Holds short escapes, control bytes, 0x7f and bytes that are no UTF-8, none of which may make
  // the writer throw.
  for (const char* text : {"", "plain", "中文", "q\"b\\s", "\n\r\t\b\f", "\x01\x1f\x7f", "\xff\xfe"}) {
    for (bool ascii : {false, true}) {
      std::string out;
      common::append_json_string(out, text, ascii);
      EXPECT_EQ(out, common::dump_json(Json(text), {.ensure_ascii = ascii})) << text;
    }
  }
}

TEST(DumpJson, DefaultFormKeepsOrderAndWritesNonAsciiRaw) {
  Json v = Json::object();
  v["z"] = 1;
  v["a"] = Json::array({1.0, "中文", nullptr, true});
  v["m"] = Json::object();
  v["e"] = Json::array();
  // "z" stays ahead of "a" because members are written as inserted, not sorted.
  EXPECT_EQ(common::dump_json(v), R"({"z": 1, "a": [1.0, "中文", null, true], "m": {}, "e": []})");
}

TEST(DumpJson, OptionTable) {
  Json v = Json::object();
  v["k"] = "é\x01\"\\/\n";
  v["n"] = Json::array({kNaN, kInf, -kInf, 2});
  struct Row {
    const char* name;
    JsonWriteOptions options;
    const char* text;
  };
  JsonWriteOptions compact;
  compact.compact = true;
  JsonWriteOptions ascii;
  ascii.ensure_ascii = true;
  ascii.non_finite = NonFinite::Literal;
  JsonWriteOptions indent;
  indent.indent = 2;
  // The layout options leave non-finite numbers alone: compact and indent still write null, and
  // only the ascii row, which also sets Literal, writes NaN and Infinity. The slash is not escaped
  // in any row.
  const Row rows[] = {
      {"default", {}, "{\"k\": \"é\\u0001\\\"\\\\/\\n\", \"n\": [null, null, null, 2]}"},
      {"compact", compact, "{\"k\":\"é\\u0001\\\"\\\\/\\n\",\"n\":[null,null,null,2]}"},
      {"ascii", ascii, "{\"k\": \"\\u00e9\\u0001\\\"\\\\/\\n\", \"n\": [NaN, Infinity, -Infinity, 2]}"},
      {"indent", indent,
       "{\n  \"k\": \"é\\u0001\\\"\\\\/\\n\",\n  \"n\": [\n    null,\n    null,\n    null,\n    2\n  ]\n}"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(common::dump_json(v, row.options), row.text) << row.name;
  }
}

TEST(DumpJson, EscapesBetweenPlainRunsKeepTheirPlace) {
  // The literal is split after \x01 because a hex escape takes in all hex digits that follow it,
  // and "e" is one.
  const std::string text = "ab\"c\\d\x01" "e中f\x7f" "g\xff" "h";
  std::string out;
  common::append_json_string(out, text);
  EXPECT_EQ(out, "\"ab\\\"c\\\\d\\u0001e中f\x7fg\xffh\"");
  out.clear();
  common::append_json_string(out, text, true);
  EXPECT_EQ(out, "\"ab\\\"c\\\\d\\u0001e\\u4e2df\\u007fg\\ufffdh\"");
}

TEST(DumpJson, AsciiEscapesAstralAsSurrogatePair) {
  JsonWriteOptions ascii;
  ascii.ensure_ascii = true;
  // The emoji is U+1F600. Less 0x10000 that leaves 0xF600, whose upper ten bits 0x3D give d83d and
  // whose lower ten bits 0x200 give de00.
  EXPECT_EQ(common::dump_json(Json("😀中"), ascii), "\"\\ud83d\\ude00\\u4e2d\"");
}

TEST(DumpJson, NonFiniteErrorRefuses) {
  JsonWriteOptions strict;
  strict.non_finite = NonFinite::Error;
  // The NaN sits inside an array, so the refusal has to hold for nested values and not just for
  // the top one.
  EXPECT_THROW(common::dump_json(Json::array({1.0, kNaN}), strict), common::ValueError);
  EXPECT_EQ(common::dump_json(Json::array({1.0}), strict), "[1.0]");
}

TEST(ParseJson, ValuesAndTypes) {
  Json v = common::parse_json(R"( {"i": 12, "f": 12.0, "e": 1e2, "neg": -0, "big": 18446744073709551615,
      "huge": 123456789012345678901234567890, "s": "\u4e2d\ud83d\ude00\/", "nan": NaN,
      "inf": Infinity, "ninf": -Infinity, "over": 1e400} )");
  EXPECT_TRUE(v["i"].is_number_integer());
  EXPECT_EQ(v["i"].get<std::int64_t>(), 12);
  EXPECT_TRUE(v["f"].is_number_float());
  EXPECT_TRUE(v["e"].is_number_float());
  EXPECT_TRUE(v["neg"].is_number_integer());
  EXPECT_EQ(v["big"].get<std::uint64_t>(), 18446744073709551615ULL);
  ASSERT_TRUE(v["huge"].is_number_float());
  EXPECT_DOUBLE_EQ(v["huge"].get<double>(), 1.2345678901234568e29);
  EXPECT_EQ(v["s"].get<std::string>(), "中😀/");
  EXPECT_TRUE(std::isnan(v["nan"].get<double>()));
  EXPECT_EQ(v["inf"].get<double>(), kInf);
  EXPECT_EQ(v["ninf"].get<double>(), -kInf);
  EXPECT_EQ(v["over"].get<double>(), kInf);
}

TEST(ParseJson, RepeatedKeyKeepsFirstPositionAndLastValue) {
  Json v = common::parse_json(R"({"a": 1, "b": 2, "a": 3})");
  // Erasing the first "a" and adding it again would put "b" in front, so the value has to be
  // replaced where it stands.
  EXPECT_EQ(common::dump_json(v), R"({"a": 3, "b": 2})");
}

TEST(ParseJson, RefusesMalformedInput) {
  // A byte order mark is refused, so it has to be removed before parsing. C3 28 is a lead byte
  // without its continuation, and ED A0 80 encodes a lone surrogate, which UTF-8 does not allow.
  // Lower-case "nan" is refused although "NaN" is read.
  const char* rows[] = {
      "",           "   ",        "\xEF\xBB\xBF{}", "{\"a\":1,}", "[1,]",     "01",
      "1.",         ".5",         "+1",             "nan",        "\"a\x01\"", "\"\\x\"",
      "{'a': 1}",   "[1] x",      "\"\xC3\x28\"",   "tru",        "-",        "{\"a\" 1}",
      "\"\xED\xA0\x80\"",
  };
  for (const char* row : rows) {
    EXPECT_THROW(common::parse_json(row), common::JsonParseError) << "input: " << row;
  }
}

TEST(ParseJson, NestingDepthIsBounded) {
  // The input decides the depth, so a reader that recurses without a limit could run out of stack,
  // which no caller can catch. Ordinary nesting, here 200 closed lists, must still parse.
  std::string deep(100000, '[');
  EXPECT_THROW(common::parse_json(deep), common::JsonParseError);
  std::string ok = std::string(200, '[') + std::string(200, ']');
  EXPECT_NO_THROW(common::parse_json(ok));
}

TEST(ParseJson, RoundTripsThroughTheWriter) {
  const char* text = R"({"k": [1, 2.5, "x", {"y": null}], "z": -1e-07})";
  // The texts match only because the input is already in the writer's default form, with its
  // spacing and the two-digit exponent of -1e-07.
  EXPECT_EQ(common::dump_json(common::parse_json(text)), text);
}

}  // namespace
