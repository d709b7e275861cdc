// The tolerant readers over upstream JSON: text form, value search, list and total search, and
// the number and epoch converters.
#include "ledger_backend/clients/cs_contract/readers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using common::Json;
using common::parse_json;

// Numbers keep the form they had in the JSON: 901.0 stays "901.0" instead of shrinking to "901",
// and 18446744073709551615 (2^64-1) comes through exactly, which a detour through double would
// round. Exponents, True/False and the container spacing follow Python's text forms. Text is
// trimmed of Unicode blanks too, so a lone U+00A0 becomes empty.
TEST(CsContractReaders, TextForm) {
  const struct {
    const char* json;
    std::string text;
  } rows[] = {
      {"null", ""},
      {"12345", "12345"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"901.0", "901.0"},
      {"12.0", "12.0"},
      {"0.25", "0.25"},
      {"1e16", "1e+16"},
      {"0.00001", "1e-05"},
      {"NaN", "nan"},
      {"true", "True"},
      {"false", "False"},
      {R"("  abc\u3000")", "abc"},
      {R"("\u00a0")", ""},
      {R"(["a",1])", R"(["a", 1])"},
      {R"({"k":"悠"})", R"({"k": "悠"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(cs_contract::_to_str(parse_json(row.json)), row.text);
  }
  // The cast selects the pointer form explicitly. An absent value reads as empty text, the same as
  // JSON null.
  EXPECT_EQ(cs_contract::_to_str(static_cast<const Json*>(nullptr)), "");
}

// Only null and empty text count as missing, so 0, false and {} end the search. An object's own
// keys are tried before any nested value. The depth rows fix the limit: a token inside five nested
// "a" objects is found, one inside six is not. In a list, entries past the fifth are not looked
// at.
TEST(CsContractReaders, FindValueTriesOwnKeysFirstThenNestedWithinBounds) {
  const struct {
    const char* name;
    const char* json;
    const char* found;  // JSON of the value found, or nullptr for absent
  } rows[] = {
      {"own key before nested", R"({"data":{"accessToken":"inner"},"token":"top"})", R"("top")"},
      {"null and empty skipped", R"({"accessToken":null,"token":"","data":{"token":"deep"}})", R"("deep")"},
      {"zero and false kept", R"({"token":0})", "0"},
      {"false kept", R"({"token":false})", "false"},
      {"empty object kept", R"({"token":{}})", "{}"},
      {"key order wins over member order", R"({"token":"b","accessToken":"a"})", R"("a")"},
      {"nested in member order", R"({"x":{"token":"1"},"y":{"token":"2"}})", R"("1")"},
      {"list first five", R"([1,2,3,4,{"token":"fifth"}])", R"("fifth")"},
      {"list sixth ignored", R"([1,2,3,4,5,{"token":"sixth"}])", nullptr},
      {"depth 5 found", R"({"a":{"a":{"a":{"a":{"a":{"token":"d5"}}}}}})", R"("d5")"},
      {"depth 6 absent", R"({"a":{"a":{"a":{"a":{"a":{"a":{"token":"d6"}}}}}}})", nullptr},
      {"scalar", R"("token")", nullptr},
      {"nothing", R"({"a":[{"b":1}]})", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // find_value returns a pointer, so the document needs a named variable that outlives the
    // comparison below; a pointer into a temporary would dangle.
    Json node = parse_json(row.json);
    // The order of this list is the priority: with {"token":"b","accessToken":"a"} the result is
    // "a", although token comes first in the object.
    const Json* found = cs_contract::find_value(node, {"accessToken", "access_token", "token", "Token"});
    if (row.found == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the pointer; a miss ends the
      // whole test here, later rows included.
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(*found, parse_json(row.found));
    }
  }
}

// An empty list under a known key does not end the search: items [] followed by list [1] gives
// [1]. It does rule out the fallback to the first list member, so items [] beside other [5] gives
// []. When nothing is found the result is an empty list, not null. Four nested data objects are
// followed, a fifth is not.
TEST(CsContractReaders, ExtractList) {
  const struct {
    const char* name;
    const char* json;
    const char* list;
  } rows[] = {
      {"bare list", "[1,2]", "[1,2]"},
      {"bare empty list", "[]", "[]"},
      {"items empty, list full", R"({"items":[],"list":[1]})", "[1]"},
      {"empty items, other list outside the keys", R"({"items":[],"other":[5]})", "[]"},
      {"no list key: first list member", R"({"a":1,"b":[7],"c":[8]})", "[7]"},
      {"data object with records", R"({"data":{"records":[{"id":1}],"total":3}})", R"([{"id":1}])"},
      {"list in a non-list key is not searched", R"({"wrapper":{"items":[1]}})", "[]"},
      {"scalar", "3", "[]"},
      {"text", R"("items")", "[]"},
      {"depth 4 object found", R"({"data":{"data":{"data":{"data":{"items":[1]}}}}})", "[1]"},
      {"depth 5 object is too deep", R"({"data":{"data":{"data":{"data":{"data":{"items":[1]}}}}}})", "[]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cs_contract::extract_list(parse_json(row.json)), parse_json(row.list));
  }
}

// A value that is no whole count is passed over and the search goes on: "4.0" under total is
// rejected and count 7 is taken. Real floats are truncated toward zero instead, 12.9 to 12 and
// -2.5 to -2. Text too large for 64 bits is clamped to INT64_MAX, while an infinite float is
// passed over.
TEST(CsContractReaders, ExtractTotal) {
  const struct {
    const char* name;
    const char* json;
    std::optional<std::int64_t> total;
  } rows[] = {
      {"integer", R"({"total":250})", 250},
      {"zero", R"({"total":0})", 0},
      {"negative", R"({"count":-3})", -3},
      {"float truncated", R"({"totalCount":12.9})", 12},
      {"negative float toward zero", R"({"totalCount":-2.5})", -2},
      {"digits with blanks", R"({"total":"  42 "})", 42},
      {"full-width digits", R"({"total":"４２"})", 42},
      {"decimal text passed over", R"({"total":"4.0","count":7})", 7},
      {"letters passed over", R"({"total":"12a"})", std::nullopt},
      {"true passed over", R"({"total":true,"recordCount":9})", 9},
      {"null passed over", R"({"total":null})", std::nullopt},
      {"infinite float passed over", R"({"total":Infinity,"count":1})", 1},
      {"huge digits saturate", R"({"total":"99999999999999999999999"})", INT64_MAX},
      {"nested in data", R"({"data":{"records":[],"total":3}})", 3},
      {"bare list, field of an entry", R"([{"id":1,"count":5}])", 5},
      {"bare list, fourth entry not searched", R"([{},{},{},{"count":5}])", std::nullopt},
      {"depth 4 found", R"({"a":{"a":{"a":{"a":{"total":4}}}}})", 4},
      {"depth 5 absent", R"({"a":{"a":{"a":{"a":{"a":{"total":5}}}}}})", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The comparison is between optionals, so a total of 0 and no total at all stay distinct
    // results.
    EXPECT_EQ(cs_contract::extract_total(parse_json(row.json)), row.total);
  }
}

// Text such as "nan" or "-inf" is a number to many parsers, but a value that is not finite counts
// as unreadable here. Booleans convert to 1.0 and 0.0, unlike in extract_total, which passes over
// true.
TEST(CsContractReaders, ToFloat) {
  const struct {
    const char* json;
    std::optional<double> value;
  } rows[] = {
      {"12", 12.0},
      {"12.5", 12.5},
      {R"(" 12.5 ")", 12.5},
      {R"("1e3")", 1000.0},
      {"true", 1.0},
      {"false", 0.0},
      {R"("abc")", std::nullopt},
      {R"("nan")", std::nullopt},
      {R"("-inf")", std::nullopt},
      {"NaN", std::nullopt},
      {R"("")", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    Json v = parse_json(row.json);
    EXPECT_EQ(cs_contract::_to_float(&v), row.value);
    // The second argument replaces only an unreadable value: "abc" gives nullopt above and 0.0
    // here, while "false" gives 0.0 both times.
    EXPECT_EQ(cs_contract::_to_float(&v, 0.0), row.value.value_or(0.0));
  }
  EXPECT_EQ(cs_contract::_to_float(nullptr, 3.0), 3.0);
}

// Epochs are rendered in the process's local zone, so the expected texts hold only under a fixed
// TZ. The variable is shared by the whole process and is therefore put back after each test.
class CsContractEpoch : public ::testing::Test {
 protected:
  // A fixed zone without tzdata: eight hours east of UTC.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string at once, since the pointer from getenv may become invalid when setenv
    // changes the variable below.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    // POSIX offsets are what must be added to local time to reach UTC, so the -8 here means eight
    // hours ahead of UTC.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  void TearDown() override {
    // A TZ that was unset must be removed again; setting it to empty text would be a different
    // state.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

// 1714557600 is 10:00 UTC, hence 18:00 in this zone. Values above 10^12 are divided by 1000 as
// milliseconds, and a rest of 999 ms does not move the second. A value 0.4 microseconds short of
// the next second does round up to it. 253402271999 is the last second of year 9999 in local time,
// 28800 seconds before the UTC one. Zero, negative and unreadable input gives empty text.
TEST_F(CsContractEpoch, SecondsMillisecondsAndRange) {
  const struct {
    const char* json;
    std::string text;
  } rows[] = {
      {"1714557600", "2024-05-01 18:00:00"},
      {"1714557600000", "2024-05-01 18:00:00"},
      {"1714557600999", "2024-05-01 18:00:00"},
      {"1714557599.9999996", "2024-05-01 18:00:00"},
      {R"("1714557600")", "2024-05-01 18:00:00"},
      {"1", "1970-01-01 08:00:01"},
      {"1000000000000", ""},  // exactly 10^12 is seconds: beyond the year 9999
      {"253402271999", "9999-12-31 23:59:59"},
      {"0", ""},
      {"-5", ""},
      {R"("x")", ""},
      {"null", ""},
      {"1e300", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    Json v = parse_json(row.json);
    EXPECT_EQ(cs_contract::_ts_to_str(&v), row.text);
  }
}

}  // namespace
