/*
 * These tests fix how a value is looked up in JSON under several candidate keys. pick_value looks
 * only at the members of one object, while find_value also goes down into nested objects and lists
 * within bounds on depth and width. Both take a test that decides which values count as found, and
 * both return a pointer, null for no match, which text_of turns into text for the tables. The last
 * test covers removing a byte order mark.
 */
#include "ledger_backend/common/json_find.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

using common::Json;
using common::JsonKeys;

namespace {

using test_support::J;

// The found value as JSON text, "<none>" for nothing.
std::string text_of(const Json* value) { return value == nullptr ? "<none>" : common::dump_json(*value); }

bool is_number(const Json& value) { return value.is_number(); }

// The order is the precedence: within one object "a" is tried before "b", wherever the members
// stand.
constexpr std::array<std::string_view, 2> KEYS = {"a", "b"};

TEST(JsonFind, PickValueTakesTheFirstAcceptedKeyInKeyOrder) {
  struct Row {
    const char* node;
    // A key whose value fails this test does not end the lookup: {"a": null, "b": 2} gives 2.
    // is_present turns down null and "" but takes " ", 0, false and [], while is_truthy turns down
    // 0 as well.
    common::JsonValueTest accept;
    const char* expected;
  } rows[] = {
      {R"({"b": 2, "a": 1})", common::is_present, "1"},
      {R"({"a": null, "b": 2})", common::is_present, "2"},
      {R"({"a": "", "b": " "})", common::is_present, "\" \""},
      {R"({"a": 0, "b": 2})", common::is_present, "0"},
      {R"({"a": false})", common::is_present, "false"},
      {R"({"a": [], "b": {}})", common::is_present, "[]"},
      {R"({"a": "", "b": null})", common::is_present, "<none>"},
      {R"({"A": 1, "c": 2})", common::is_present, "<none>"},
      {R"({"x": {"a": 1}})", common::is_present, "<none>"},  // its own members only
      {R"([{"a": 1}])", common::is_present, "<none>"},
      {R"("a")", common::is_present, "<none>"},
      {R"({"a": 0, "b": 2})", common::is_truthy, "2"},
      {R"({"a": "1", "b": 2})", is_number, "2"},
  };
  for (const Row& row : rows) {
    // The pointer refers into the node made by J, so it is turned into text while that node still
    // exists.
    EXPECT_EQ(text_of(common::pick_value(J(row.node), KEYS, row.accept)), row.expected) << row.node;
  }
}

// Nested `levels` deep: {"n": {"n": ... {"k": 1}}}.
Json nested_objects(int levels) {
  Json node = J(R"({"k": 1})");
  for (int i = 0; i < levels; ++i) {
    Json outer = Json::object();
    // The chain built so far is moved into the new outer object, so no level copies what lies
    // below it.
    outer["n"] = std::move(node);
    node = std::move(outer);
  }
  return node;
}

TEST(JsonFind, FindValueSearchesDepthFirstWithinItsBounds) {
  struct Row {
    const char* node;
    // The root is at depth 0 and each object or list entered adds one. In {"x": [{"a": 1}]} the
    // list is at depth 1 and the object in it at depth 2, so max_depth 1 misses the value and 2
    // finds it. With -1 not even the root is searched.
    common::JsonSearchBounds bounds;
    const char* expected;
  } rows[] = {
      // An object's own keys before anything nested, nested containers in member order.
      {R"({"x": {"a": 1}, "b": 2})", {5, 5}, "2"},
      {R"({"x": {"b": 1}, "y": {"a": 2}})", {5, 5}, "1"},
      {R"({"x": [{"c": 1}, {"a": 3}], "y": {"a": 2}})", {5, 5}, "3"},
      // Missing values are passed over at every level.
      {R"({"a": "", "x": {"a": null, "b": ""}, "y": [{"b": 0}]})", {5, 5}, "0"},
      // Only the first list_width items of a list.
      {R"([1, {"a": 1}, {"a": 2}])", {5, 2}, "1"},
      {R"([1, 2, {"a": 3}])", {5, 2}, "<none>"},
      {R"([[1, 2, {"a": 3}], {"a": 4}])", {5, 2}, "4"},
      // A list at depth max_depth is reached, its items are not.
      {R"({"x": [{"a": 1}]})", {1, 5}, "<none>"},
      {R"({"x": [{"a": 1}]})", {2, 5}, "1"},
      {R"({"a": 1})", {0, 0}, "1"},
      {R"({"a": 1})", {-1, 5}, "<none>"},
      {R"("a")", {5, 5}, "<none>"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(text_of(common::find_value(J(row.node), KEYS, row.bounds)), row.expected)
        << row.node << " depth " << row.bounds.max_depth << " width " << row.bounds.list_width;
  }

  const std::array<std::string_view, 1> k = {"k"};
  // Five wrappers put "k" in an object at depth 5, the last one allowed; a sixth moves it out of
  // reach.
  EXPECT_EQ(text_of(common::find_value(nested_objects(5), k, {5, 5})), "1");
  EXPECT_EQ(text_of(common::find_value(nested_objects(6), k, {5, 5})), "<none>");
}

TEST(JsonFind, FindValueAcceptsWhatTheCallerAccepts) {
  const Json node = J(R"({"a": "7", "x": [{"b": 0}, {"a": 5}], "y": {"b": 9}})");
  // The text "7" under "a" fails is_number, so the search goes on into x and stops at the 0 in its
  // first item.
  EXPECT_EQ(text_of(common::find_value(node, KEYS, {5, 5}, is_number)), "0");
  EXPECT_EQ(text_of(common::find_value(node, KEYS, {5, 5}, common::is_truthy)), "\"7\"");
  // Width 1 leaves only {"b": 0} to look at in x, and 0 is not accepted, so the search moves on to
  // y.
  EXPECT_EQ(text_of(common::find_value(node, KEYS, {5, 1}, [](const Json& v) { return v == 9; })), "9");
  // The pointer refers into the node searched.
  EXPECT_EQ(common::find_value(node, KEYS, {5, 5}, is_number), &node["x"][0]["b"]);
}

TEST(JsonFind, OnlyALeadingByteOrderMarkIsPassedOver) {
  // The mark is the three bytes EF BB BF. At most one is removed, so a doubled mark leaves its
  // second half in place, and the incomplete EF BB stays.
  struct Row {
    std::string text;
    std::string expected;
  } rows[] = {
      {"\xEF\xBB\xBF{}", "{}"},
      {"\xEF\xBB\xBF", ""},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "\xEF\xBB\xBF{}"},
      {" \xEF\xBB\xBF{}", " \xEF\xBB\xBF{}"},
      {"\xEF\xBB{}", "\xEF\xBB{}"},
      {"{}", "{}"},
      {"", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(common::without_byte_order_mark(row.text), row.expected) << row.text;
  }
}

}  // namespace
