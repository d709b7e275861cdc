/*
 * Table-driven tests of the helpers that read an ECO answer, from decoding the body through
 * unwrapping its envelope to converting single values. Each row holds JSON text that J parses; a
 * helper runs on it, and the result is mostly compared as dumped text, which keeps 2.0 apart from
 * 2 and null apart from an absent value. Several helpers hand back references or pointers into
 * their input, so the parsed document has to outlive the result being checked.
 */
#include "ledger_backend/clients/eco_furnace/envelope.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using common::Json;
using test_support::J;

std::string text_of(const Json* value) { return value == nullptr ? "<none>" : common::dump_json(*value); }

// {"x": {"x": ... {"k": 1}}} with `levels` objects above the one holding "k".
Json nested_objects(int levels, const char* wrapper = "x") {
  // Built from the inside out: the innermost object comes first and each pass wraps it once. With
  // levels = 2 the result is {"x": {"x": {"k": 1}}}; with 0 it is the bare {"k": 1}.
  Json node = J(R"({"k": 1})");
  for (int i = 0; i < levels; ++i) {
    Json outer = Json::object();
    outer[wrapper] = std::move(node);
    node = std::move(outer);
  }
  return node;
}

TEST(ExtractResultData, UnwrapsEveryEnvelopeShape) {
  struct Row {
    const char* payload;
    const char* expected;
  } rows[] = {
      {R"({"StatusData": {"ResultCode": 0}, "ResultData": [1, 2]})", "[1, 2]"},
      {R"({"StatusData": {"ResultData": {"a": 1}}, "ResultData": 2})", R"({"a": 1})"},
      {R"({"StatusData": {"ResultData": null}, "ResultData": 1})", "null"},
      {R"({"ResultData": false, "data": {"a": 1}})", "false"},
      {R"({"StatusData": "x", "ResultData": null})", "null"},
      {R"({"data": {"a": 1}})", R"({"a": 1})"},
      {R"({"data": []})", "[]"},
      {R"({"data": "x"})", R"({"data": "x"})"},
      {R"({"ResultCode": 0})", R"({"ResultCode": 0})"},
      {"[1]", "[1]"},
      {"5", "5"},
      {"null", "null"},
  };
  // ResultData inside StatusData wins over the top-level one, and that one wins over data.
  // Presence decides, not content: a null or false ResultData is the answer and stops the search.
  // The key data counts only when it holds an object or a list, so {"data": "x"} comes back whole,
  // as does a payload without an envelope.
  for (const Row& row : rows) {
    Json payload = J(row.payload);
    EXPECT_EQ(common::dump_json(eco_furnace::extract_result_data(payload)), row.expected) << row.payload;
  }
  // The result refers into the answer; nothing is copied.
  Json payload = J(R"({"StatusData": {"ResultData": {"big": [1, 2, 3]}}})");
  // Addresses are compared because a copy with equal content would pass a comparison by value.
  EXPECT_EQ(&eco_furnace::extract_result_data(payload), &payload["StatusData"]["ResultData"]);
}

// The code and the message follow different fallback rules. For the code only null is passed over,
// so an empty ResultCode in StatusData hides the top-level 5. For the message, empty text, 0 and
// false are passed over too, while blank text stops the search and is trimmed to nothing, hiding
// "word". StatusCode and StatusMsg count at the top level but not inside StatusData.
TEST(EnvelopeReaders, ResultCodeAndMessage) {
  struct Row {
    const char* payload;
    const char* code;
    const char* msg;
  } rows[] = {
      {R"({"StatusData": {"ResultCode": ""}, "ResultCode": 5})", "", ""},
      {R"({"code": 200})", "200", ""},
      {R"({"StatusCode": 3})", "3", ""},
      {R"({"StatusData": {"StatusCode": 3, "StatusMsg": "x"}})", "", ""},
      {R"({"StatusData": {"ResultCode": null, "code": " 7 "}})", "7", ""},
      {R"({"ResultCode": 0, "resultCode": 1})", "0", ""},
      {R"({"ResultCode": 0.0})", "0.0", ""},
      {R"({"ResultCode": true})", "True", ""},
      {R"({"StatusData": {"Msg": ""}, "message": "  ok  "})", "", "ok"},
      {R"({"ResultMsg": "   ", "msg": "word"})", "", ""},
      {R"({"StatusData": {"Msg": 0, "Message": false}, "StatusMsg": "s"})", "", "s"},
      {R"({"msg": 12})", "", "12"},
      {R"({"StatusData": {"ResultCode": 4004, "ResultMsg": "白名单"}, "ResultCode": 0, "msg": "top"})", "4004",
       "白名单"},
      {"[1]", "", ""},
      {"\"text\"", "", ""},
  };
  for (const Row& row : rows) {
    Json payload = J(row.payload);
    EXPECT_EQ(eco_furnace::_result_code(payload), row.code) << row.payload;
    EXPECT_EQ(eco_furnace::_result_msg(payload), row.msg) << row.payload;
  }
}

TEST(SafeJson, DecodesOrFallsBackToTheText) {
  struct Row {
    std::string body;
    const char* expected;
  } rows[] = {
      {"not json", R"({"raw_text": "not json"})"},
      {"<html>\n 502 \n</html>", R"({"raw_text": "<html>\n 502 \n</html>"})"},
      {"  ", R"({"raw_text": "  "})"},
      {"", "null"},
      {"null", "null"},
      {"[1, 2]", "[1, 2]"},
      {" {\"a\": 1.0} ", R"({"a": 1.0})"},
      {"\xEF\xBB\xBF{}", "{}"},
      {"\xFF ok", "{\"raw_text\": \"\xEF\xBF\xBD ok\"}"},
      {"{\"a\": ", R"({"raw_text": "{\"a\": "})"},
  };
  // A body that does not parse is kept whole under raw_text, so an HTML error page or a cut-off
  // object still reaches the caller as an object. Only the empty body becomes null; two spaces are
  // kept as text. A leading byte order mark is dropped before parsing, and a byte that is not
  // valid UTF-8 turns into U+FFFD, which keeps the result dumpable.
  for (const Row& row : rows) {
    EXPECT_EQ(common::dump_json(eco_furnace::_safe_json(row.body)), row.expected) << row.body;
  }
}

// The order of the requested keys decides, not the member order: {"b": 1, "a": 2} asked for a, b
// gives 2. Null and empty text are passed over, but 0, an empty list and blank text are hits.
// Lists are searched only near their start: a match in the fifth element is found, one in the
// seventh is not.
TEST(FindValue, OwnKeysFirstThenNestedInMemberOrder) {
  struct Row {
    const char* node;
    std::vector<std::string_view> keys;
    const char* expected;
  } rows[] = {
      {R"({"n": {"a": 2}, "b": 1})", {"a", "b"}, "1"},
      {R"({"a": "", "b": 0})", {"a", "b"}, "0"},
      {R"({"b": 1, "a": 2})", {"a", "b"}, "2"},
      {R"({"k": []})", {"k"}, "[]"},
      {R"({"k": "  "})", {"k"}, R"("  ")"},
      {R"({"n": {"k": null}, "m": {"k": 3}})", {"k"}, "3"},
      {R"({"s": "k", "l": [1, {"k": {"deep": true}}]})", {"k"}, R"({"deep": true})"},
      {R"([{}, {}, {}, {}, {"k": 5}])", {"k"}, "5"},
      {R"([{}, {}, {}, {}, {}, {}, {"k": 7}])", {"k"}, "<none>"},
      {R"({"k": null})", {"k"}, "<none>"},
      {"12", {"k"}, "<none>"},
  };
  for (const Row& row : rows) {
    Json node = J(row.node);
    EXPECT_EQ(text_of(eco_furnace::find_value(node, row.keys)), row.expected) << row.node;
  }
  // Five containers below the node handed in are searched, six are not.
  EXPECT_EQ(text_of(eco_furnace::find_value(nested_objects(5), {"k"})), "1");
  // The tree is a temporary that lives until the end of the full expression, so text_of has to
  // dump the found value within that same expression.
  EXPECT_EQ(text_of(eco_furnace::find_value(nested_objects(6), {"k"})), "<none>");
}

// An empty List still answers and hides Records, whereas a PageResult whose own list is empty lets
// the outer Items answer. Elements that are not objects are dropped, so [1, {"a": 1}, "t"] yields
// one row. An unknown key such as Rows gives an empty result.
TEST(ExtractList, FirstContainerAnswers) {
  struct Row {
    const char* node;
    const char* expected;
  } rows[] = {
      {R"({"List": [], "Records": [{"a": 1}]})", "[]"},
      {R"({"PageResult": {"Items": []}, "Items": [{"a": 1}]})", R"([{"a": 1}])"},
      {R"([1, {"a": 1}, "t"])", R"([{"a": 1}])"},
      {R"({"pageResult": {"list": [{"a": 1}, 2, [3]]}})", R"([{"a": 1}])"},
      {R"({"PageResult": null, "records": [{"b": 2}, {"c": 3}]})", R"([{"b": 2}, {"c": 3}])"},
      {R"({"Rows": [{"a": 1}]})", "[]"},
      {"\"x\"", "[]"},
  };
  for (const Row& row : rows) {
    Json node = J(row.node);
    Json got = Json::array();
    // The helper yields pointers to the elements; copying them into a JSON array lets the whole
    // result be compared as one text while node is still alive.
    for (const Json* item : eco_furnace::_extract_list(node)) got.push_back(*item);
    EXPECT_EQ(common::dump_json(got), row.expected) << row.node;
  }
  // A page nested beyond the walk bound yields no rows instead of recursing without end.
  auto page_at = [](int levels) {
    Json node = J(R"({"List": [{"row": 1}]})");
    for (int i = 0; i < levels; ++i) {
      Json outer = Json::object();
      outer["PageResult"] = std::move(node);
      node = std::move(outer);
    }
    return node;
  };
  EXPECT_EQ(eco_furnace::_extract_list(page_at(10)).size(), 1u);
  // The depth is derived from the limit constant, so this check follows a change of the bound,
  // while the ten levels above must stay within it.
  EXPECT_TRUE(eco_furnace::_extract_list(page_at(eco_furnace::_ECO_WALK_DEPTH_LIMIT + 5)).empty());
}

// Null and empty text count as absent; 0 and false are real values. Without a default a miss gives
// a null pointer, with one it gives the default.
TEST(Pick, FirstPresentKeyOrDefault) {
  Json node = J(R"({"a": "", "b": 0, "c": null, "d": false})");
  EXPECT_EQ(text_of(eco_furnace::_pick(node, {"a", "b"})), "0");
  EXPECT_EQ(text_of(eco_furnace::_pick(node, {"c", "d"})), "false");
  EXPECT_EQ(eco_furnace::_pick(node, {"a"}), nullptr);
  EXPECT_EQ(eco_furnace::_pick(node, {"a", "c", "zz"}, Json("fallback")), Json("fallback"));
  // Keys compare exactly, letter case included.
  EXPECT_EQ(eco_furnace::_pick(node, {"B"}), nullptr);

  // An object is passed through by reference, which the address shows; anything else, here a list,
  // reads as an empty object.
  EXPECT_EQ(&eco_furnace::_as_dict(node), &node);
  EXPECT_EQ(eco_furnace::_as_dict(J("[1]")), Json::object());
}

TEST(Converters, ByKindOfValue) {
  // No row converts to this number, so seeing it in the to_float column means the conversion was
  // refused.
  constexpr double NONE = -12345.0;  // the default handed to _to_float
  struct Row {
    const char* value;
    const char* to_str;
    const char* scalar;
    const char* qr;  // JSON text of _to_qr_state
    double to_float;
    bool to_bool;
  } rows[] = {
      {"null", "", "", R"("")", NONE, false},
      {"true", "True", "", R"("")", NONE, true},
      {"false", "False", "", R"("")", NONE, false},
      {"3", "3", "3", "3", 3.0, true},
      {"0", "0", "0", "0", 0.0, false},
      {"-7", "-7", "-7", "-7", -7.0, true},
      {"18446744073709551615", "18446744073709551615", "18446744073709551615", "18446744073709551615",
       18446744073709551615.0, true},
      {"2.0", "2.0", "2.0", "2", 2.0, true},
      {"2.5", "2.5", "2.5", R"("")", 2.5, true},
      {"0.0", "0.0", "0.0", "0", 0.0, false},
      {"1.5", "1.5", "1.5", R"("")", 1.5, true},
      {"1e16", "1e+16", "1e+16", "10000000000000000", 1e16, true},
      {"1e-05", "1e-05", "1e-05", R"("")", 1e-05, true},
      {"1e300", "1e+300", "1e+300", R"("")", 1e300, true},
      {"NaN", "nan", "nan", R"("")", NONE, true},
      {"-Infinity", "-inf", "-inf", R"("")", NONE, true},
      {R"(" 12.5 ")", "12.5", "12.5", R"("12.5")", 12.5, false},
      {R"("\u3000 1 \u3000")", "1", "1", R"("1")", 1.0, true},
      {R"(" YES ")", "YES", "YES", R"("YES")", NONE, true},
      {R"("y")", "y", "y", R"("y")", NONE, true},
      {R"("是")", "是", "是", R"("是")", NONE, true},
      {R"("免")", "免", "免", R"("免")", NONE, true},
      {R"("no")", "no", "no", R"("no")", NONE, false},
      {R"("1e3")", "1e3", "1e3", R"("1e3")", 1000.0, false},
      {R"("-0.5")", "-0.5", "-0.5", R"("-0.5")", -0.5, false},
      {R"("nan")", "nan", "nan", R"("nan")", NONE, false},
      {R"("inf")", "inf", "inf", R"("inf")", NONE, false},
      {R"("0x10")", "0x10", "0x10", R"("0x10")", NONE, false},
      {R"("")", "", "", R"("")", NONE, false},
      {R"("   ")", "", "", R"("")", NONE, false},
      {"[1]", "", "", R"("")", NONE, false},
      {R"({"AccessToken": "t"})", "", "", R"("")", NONE, false},
  };
  // The converters disagree on purpose about kinds. A boolean has a text in _to_str but not in
  // _to_scalar_str, and it is no number. _to_qr_state turns the whole float 2.0 into the integer 2
  // and drops 2.5 and 1e300. _to_bool takes any nonzero number as true, but text only if it is one
  // of a few words, so " 12.5 " is false there although it converts to 12.5.
  for (const Row& row : rows) {
    Json value = J(row.value);
    EXPECT_EQ(eco_furnace::_to_str(value), row.to_str) << row.value;
    EXPECT_EQ(eco_furnace::_to_scalar_str(value), row.scalar) << row.value;
    EXPECT_EQ(common::dump_json(eco_furnace::_to_qr_state(value)), row.qr) << row.value;
    // Exact comparison also catches a leaked NaN, because NaN equals nothing, itself included.
    EXPECT_EQ(eco_furnace::_to_float(value, NONE), row.to_float) << row.value;
    EXPECT_EQ(eco_furnace::_to_bool(value), row.to_bool) << row.value;
  }
  EXPECT_EQ(eco_furnace::_to_float(J("true")), std::nullopt);
  // The cast selects the pointer overload, which takes the result of a failed lookup and reads it
  // as empty text.
  EXPECT_EQ(eco_furnace::_to_str(static_cast<const Json*>(nullptr)), "");
}

}  // namespace
