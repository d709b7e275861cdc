/*
 * Pins down how a price document becomes rows of name, wear and dollar price, and which documents
 * are refused. Each test passes JSON text through common::parse_json into
 * parse_price_tracker_payload and compares the rows or the error text exactly. Two kinds of feed
 * run through the cases: a metadata object makes bare numbers and "price" fields cents, while
 * without one an object's "price" is dollars. The tests share no state and can run in any order.
 */
#include "ledger_backend/recipe_engine/price_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger_backend/common/errors.h"

namespace {

using common::Json;
using recipe_engine::parse_price_tracker_payload;

// One table entry: the JSON text and the rows expected from it, as (name, wear, dollars) in output
// order. Order matters because the loop compares by index.
struct RowCase {
  const char* name;
  const char* document;
  std::vector<std::tuple<std::string, std::string, double>> rows;
};

// In a feed without a metadata object the JSON number type picks the unit of a bare price: 1999 is
// cents and gives 19.99, while 1999.0 is dollars and stays 1999.0. With a metadata object a bare
// 250.0 is cents too and gives 2.5.
TEST(PriceDatasetParser, TurnsEntriesIntoRows) {
  // In the skipped entries, a price_usd of null hides the usable price of 5 beside it, so the
  // presence of price_usd decides, not its value. A wear in lower case or in full-width
  // parentheses is no match either.
  const RowCase cases[] = {
      {"cents feed bare integer", R"J({"metadata":{"currency":"USD"},"prices":{"AK-47 | Redline (Field-Tested)":1999}})J",
       {{"AK-47 | Redline", "Field-Tested", 19.99}}},
      {"cents feed object price", R"J({"metadata":{},"prices":{"AK-47 | Redline (Field-Tested)":{"price":1999}}})J",
       {{"AK-47 | Redline", "Field-Tested", 19.99}}},
      {"price_usd is dollars in a cents feed", R"J({"metadata":{"currency":" usd "},"prices":{"A (Factory New)":{"price_usd":12.5}}})J",
       {{"A", "Factory New", 12.5}}},
      {"plain feed bare integer is cents", R"J({"prices":{"A (Factory New)":1999}})J", {{"A", "Factory New", 19.99}}},
      {"plain feed bare real is dollars", R"J({"prices":{"A (Factory New)":1999.0}})J", {{"A", "Factory New", 1999.0}}},
      {"plain feed object price is dollars", R"J({"prices":{"A (Factory New)":{"price":1999}}})J", {{"A", "Factory New", 1999.0}}},
      {"metadata text makes a plain feed", R"J({"metadata":"EUR","prices":{"A (Factory New)":{"price":3}}})J", {{"A", "Factory New", 3.0}}},
      {"cents feed real", R"J({"metadata":{"currency":false},"prices":{"A (Factory New)":250.0}})J", {{"A", "Factory New", 2.5}}},
      {"root is the mapping, metadata skipped", R"J({"metadata":null,"A (Well-Worn)":{"price":2}})J", {{"A", "Well-Worn", 2.0}}},
      {"price_usd text with blanks", R"J({"prices":{"A (Factory New)":{"price_usd":" 12.5 "}}})J", {{"A", "Factory New", 12.5}}},
      {"price_usd true is one dollar", R"J({"prices":{"A (Factory New)":{"price_usd":true}}})J", {{"A", "Factory New", 1.0}}},
      {"tiny positive rounds to zero", R"J({"metadata":{},"prices":{"A (Factory New)":0.4}})J", {{"A", "Factory New", 0.0}}},
      {"rounding half even on the exact double",
       R"J({"prices":{"a (Factory New)":{"price":12.345},"b (Factory New)":{"price":2.675},"c (Factory New)":{"price":1.005},
           "d (Factory New)":{"price":0.125},"e (Factory New)":{"price":0.375}}})J",
       {{"a", "Factory New", 12.35}, {"b", "Factory New", 2.67}, {"c", "Factory New", 1.0}, {"d", "Factory New", 0.12},
        {"e", "Factory New", 0.38}}},
      {"last wear wins, first parenthesis stays in the name",
       R"J({"prices":{"  StatTrak™ M4 (Factory New) (Battle-Scarred)  ":{"price":1}}})J",
       {{"StatTrak™ M4 (Factory New)", "Battle-Scarred", 1.0}}},
      {"line break before the parenthesis is allowed", "{\"prices\":{\"AWP\\n (Minimal Wear)\":{\"price\":4}}}",
       {{"AWP", "Minimal Wear", 4.0}}},
      {"ideographic space counts as white space", "{\"prices\":{\"AWP\u3000(Minimal Wear)\":{\"price\":4}}}",
       {{"AWP", "Minimal Wear", 4.0}}},
      {"repeated key keeps first position and last value",
       R"J({"prices":{"A (Factory New)":{"price":1},"B (Factory New)":{"price":2},"A (Factory New)":{"price":3}}})J",
       {{"A", "Factory New", 3.0}, {"B", "Factory New", 2.0}}},
      {"keys differing in blanks stay two rows", R"J({"prices":{"A (Factory New)":{"price":1},"A  (Factory New)":{"price":2}}})J",
       {{"A", "Factory New", 1.0}, {"A", "Factory New", 2.0}}},
      {"unusable entries skipped",
       R"J({"prices":{"(Factory New)":{"price":1},"A (factory new)":{"price":1},"A（Factory New）":{"price":1},
           "A (Factory New)":{"price_usd":null,"price":5},"B (Factory New)":{},"C (Factory New)":true,
           "D (Factory New)":{"price":0},"E (Factory New)":{"price":-3},"F (Factory New)":{"price":"nan"},
           "G (Factory New)":{"price":Infinity},"H (Factory New)":"12","I (Factory New)":[1],"J (Factory New)":{"price":"x"},
           "K (Factory New)":{"price":7}}})J",
       {{"K", "Factory New", 7.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = parse_price_tracker_payload(common::parse_json(c.document));
    // Stops this test on a size mismatch, because the loop below indexes c.rows by the position in
    // rows.
    ASSERT_EQ(rows.size(), c.rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].en_name, std::get<0>(c.rows[i]));
      EXPECT_EQ(rows[i].wear, std::get<1>(c.rows[i]));
      // Doubles are compared exactly, so rounding must work on the stored binary value. 2.675 is
      // held slightly below its decimal text and gives 2.67, 12.345 slightly above and gives
      // 12.35, while the true ties 0.125 and 0.375 go to the even digit, 0.12 and 0.38.
      EXPECT_EQ(rows[i].price_usd, std::get<2>(c.rows[i]));
    }
  }
}

// A line break may stand before the parenthesis, but one between other characters of the name
// drops the entry. The entry for C shows that the rest of the document is still read.
TEST(PriceDatasetParser, LineBreakInsideTheNameIsSkipped) {
  auto rows = parse_price_tracker_payload(
      common::parse_json("{\"prices\":{\"A\\nB (Factory New)\":{\"price\":1},\"C (Factory New)\":{\"price\":2}}}"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].en_name, "C");
}

// The order of checks shows in the currency case: its prices mapping is empty as well, yet the
// currency error wins. In the last case the mapping is usable but yields no row, since "A" has no
// wear and B costs 0, and that has a message of its own.
TEST(PriceDatasetParser, RefusesUnusableDocumentsInOrder) {
  const struct {
    const char* document;
    const char* message;
  } cases[] = {
      {"[1, 2]", "价格数据格式无效：根节点必须是 JSON 对象"},
      {"\"text\"", "价格数据格式无效：根节点必须是 JSON 对象"},
      {"{}", "价格数据格式无效：缺少有效的 prices 映射"},
      {R"J({"prices":{}})J", "价格数据格式无效：缺少有效的 prices 映射"},
      {R"J({"prices":null,"A (Factory New)":1})J", "价格数据格式无效：缺少有效的 prices 映射"},
      {R"J({"prices":[1]})J", "价格数据格式无效：缺少有效的 prices 映射"},
      {R"J({"prices":"x"})J", "价格数据格式无效：缺少有效的 prices 映射"},
      {R"J({"metadata":{"currency":" eur "},"prices":{}})J", "不支持的价格币种：EUR"},
      {R"J({"metadata":{"currency":840},"prices":{"A (Factory New)":1}})J", "不支持的价格币种：840"},
      {R"J({"prices":{"A":1,"B (Factory New)":0}})J", "价格数据校验失败：未解析到任何有效皮肤磨损价格"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    try {
      parse_price_tracker_payload(common::parse_json(c.document));
      // Reached when the parser returns normally, which would otherwise let the case pass
      // unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const common::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// A metadata object with a falsy currency still selects cents, so a price of 150 becomes 1.5, and
// no unsupported-currency error is raised.
TEST(PriceDatasetParser, FalsyCurrencyMakesACentsFeedWithoutCheck) {
  for (const char* currency : {"0", "false", "\"\"", "null", "[]", "{}"}) {
    SCOPED_TRACE(currency);
    // The currency is spliced in as raw JSON text, so each list item keeps its own JSON type
    // instead of becoming a string.
    auto doc = common::parse_json(std::string(R"J({"metadata":{"currency":)J") + currency +
                                  R"J(},"prices":{"A (Factory New)":{"price":150}}})J");
    auto rows = parse_price_tracker_payload(doc);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].price_usd, 1.5);
  }
}

}  // namespace
