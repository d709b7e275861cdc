// The row normalizers: source-key order, the firstItem fallback, the time rule, the currency
// suffix, the record id fallback and raw_json, each checked on small inline entries.
#include "ledger_backend/clients/cs_contract/rows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using common::Json;
using common::parse_json;

// These helpers run parse, normalize and to_json in one go, so that a test can pick a field by its
// output key and compare it as JSON.
Json purchase(const char* json) {
  return cs_contract::to_json(cs_contract::normalize_purchase_order(parse_json(json)));
}
Json sell(const char* json) { return cs_contract::to_json(cs_contract::normalize_sell_order(parse_json(json))); }
// The index matters only when the entry carries no id of its own; it then becomes part of the
// generated record id.
Json record(const char* json, std::int64_t index = 0) {
  return cs_contract::to_json(cs_contract::normalize_contract_record(parse_json(json), index));
}

// The epoch rows expect local time eight hours east of UTC. SetUp pins that zone for each test and
// TearDown restores the caller's TZ, including the case where it was not set.
class CsContractRows : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    // tzset must follow every change of TZ, so that the C library's zone data matches the variable
    // before a time is formatted.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

// Most rows hold one entry against one output field. The firstItem object is consulted only if the
// top level has nothing, and "  " does count as something: it wins over firstItem and is then
// trimmed to empty text. A numeric wear of 0 is treated as missing, so firstItem's 0.15 is used,
// or null if there is none, whereas the text "0" is kept as 0.0. A price that cannot be read
// becomes 0.0, never null.
TEST_F(CsContractRows, PurchaseOrderFields) {
  const struct {
    const char* name;
    const char* entry;
    const char* key;
    // Typed as Json so that one table can expect text, numbers and null; nullptr stands for JSON
    // null.
    Json expected;
  } rows[] = {
      {"empty text skipped", R"({"itemName":"","name":"AK-47"})", "item_name", "AK-47"},
      {"firstItem fallback", R"({"firstItem":{"goodsName":"M4A1-S"}})", "item_name", "M4A1-S"},
      {"firstItem that is a list is ignored", R"({"firstItem":[{"goodsName":"x"}]})", "item_name", ""},
      {"firstItem that is text is ignored", R"({"firstItem":"x"})", "item_name", ""},
      {"blank top-level text counts as found", R"({"itemName":"  ","firstItem":{"goodsName":"x"}})", "item_name", ""},
      {"hash name from firstItem", R"({"firstItem":{"hashName":"h"}})", "market_hash_name", "h"},
      {"wear 0 without firstItem wear", R"({"wear":0})", "float_value", nullptr},
      {"wear text 0", R"({"wear":"0"})", "float_value", 0.0},
      {"wear 0 falls back to firstItem", R"({"wear":0,"firstItem":{"abrade":"0.15"}})", "float_value", 0.15},
      {"price text with blanks", R"({"price":" 12.5 "})", "price", 12.5},
      {"price abc", R"({"price":"abc"})", "price", 0.0},
      {"price nan", R"({"price":"nan"})", "price", 0.0},
      {"price missing", R"({})", "price", 0.0},
      {"price falls to later key", R"({"price":null,"OrderPrice":3})", "price", 3.0},
      {"integer id", R"({"orderId":901})", "order_id", "901"},
      {"float id", R"({"orderId":901.0})", "order_id", "901.0"},
      {"id key order", R"({"id":"b","OrderNo":"a"})", "order_id", "a"},
      {"asset from firstItem", R"({"firstItem":{"asset_id":77}})", "asset_id", "77"},
      {"status from state", R"({"state":"done"})", "status", "done"},
      {"platform as written", R"({"platformName":" youpin "})", "platform", "youpin"},
      {"epoch milliseconds", R"({"createdAtTs":1714557600000})", "ordered_at", "2024-05-01 18:00:00"},
      {"epoch seconds", R"({"createTs":1714557600})", "ordered_at", "2024-05-01 18:00:00"},
      {"epoch zero", R"({"createdAtTs":0})", "ordered_at", ""},
      {"epoch negative", R"({"createdAtTs":-1})", "ordered_at", ""},
      {"exactly 10^12 is seconds, out of range", R"({"createdAtTs":1000000000000})", "ordered_at", ""},
      {"text time copied unchanged", R"({"orderedAt":"2024-05-01T10:00:00Z","createdAtTs":1})", "ordered_at",
       "2024-05-01T10:00:00Z"},
      {"number under a text key stays a number text", R"({"createTime":1714557600})", "ordered_at", "1714557600"},
      {"blank text time falls to epoch", R"({"orderTime":"  ","orderedAtTs":1714557600})", "ordered_at",
       "2024-05-01 18:00:00"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(purchase(row.entry)[row.key], row.expected);
  }
}

// The currency is upper-cased and appended in brackets to the status, except for CNY. With no
// status the suffix stands alone, "[USD]" without a leading blank, and a status that already ends
// in it is left as it is. A missing net price stays null, so it can be told from a real zero,
// while a missing gross price becomes 0.0.
TEST_F(CsContractRows, SellOrderFieldsAndCurrencySuffix) {
  const struct {
    const char* name;
    const char* entry;
    const char* key;
    Json expected;
  } rows[] = {
      {"cny gets no suffix", R"({"status":"已完成","currency":"cny"})", "status", "已完成"},
      {"USD suffix", R"({"status":"已完成","Currency":"USD"})", "status", "已完成 [USD]"},
      {"lower-case currency upper-cased", R"({"status":"已完成","currency":"usd"})", "status", "已完成 [USD]"},
      {"empty status with currency", R"({"currency":"usd"})", "status", "[USD]"},
      {"suffix already there", R"({"status":"已完成 [USD]","currency":"USD"})", "status", "已完成 [USD]"},
      {"state is not a sell status key", R"({"state":"done"})", "status", ""},
      {"net price missing is null", R"({"sellPrice":5})", "net_price", nullptr},
      {"gross price missing is 0.0", R"({"netPrice":5})", "gross_price", 0.0},
      {"net price later key", R"({"RealIncome":"4.5"})", "net_price", 4.5},
      {"deal id", R"({"dealId":12})", "order_id", "12"},
      {"sold at epoch", R"({"sellTs":1714557600})", "sold_at", "2024-05-01 18:00:00"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sell(row.entry)[row.key], row.expected);
  }
}

// The record id comes from the record's own id keys, then from the contract id, and last from the
// index passed in.
TEST_F(CsContractRows, ContractRecordIdsAndFields) {
  EXPECT_EQ(record(R"({"contractId":77})")["record_id"], "77");
  EXPECT_EQ(record(R"({"contractId":77})")["contract_id"], "77");
  EXPECT_EQ(record(R"({"name":"x"})", 3)["record_id"], "contract-record-3");
  // The generated id goes into record_id only; contract_id stays empty because the entry names no
  // contract.
  EXPECT_EQ(record(R"({"name":"x"})", 3)["contract_id"], "");
  EXPECT_EQ(record(R"({"contractRecordId":"r9","contractId":1})")["record_id"], "r9");
  // A blank id is skipped here and the next key is tried, unlike a blank purchase item name, which
  // counts as found.
  EXPECT_EQ(record(R"({"recordId":"  ","contractId":1})")["record_id"], "1");
  Json row =
      record(R"({"recordId":5,"totalCost":"10","estimatedSellPrice":12.5,"State":"ok","createTime":1714557600})");
  EXPECT_EQ(row["total_cost"], 10.0);
  EXPECT_EQ(row["output_price"], 12.5);
  // The estimated price fills output_price only. Without a sell price in the entry this field is
  // null and not 0.0.
  EXPECT_EQ(row["sell_price"], nullptr);
  EXPECT_EQ(row["status"], "ok");
  EXPECT_EQ(row["created_at"], "1714557600");  // no epoch stage for contract records

  EXPECT_EQ(cs_contract::_contract_record_identity(parse_json(R"({"contractRecordId":"r1"})")), "r1");
  EXPECT_EQ(cs_contract::_contract_record_identity(parse_json(R"({"ContractID":"c1"})")), "c1");
  // The identity has no index to fall back on, so an entry without an id yields empty text and not
  // a "contract-record-" name.
  EXPECT_EQ(cs_contract::_contract_record_identity(parse_json(R"({"name":"x"})")), "");
}

// An empty entry must still produce the full set of columns. The keys are compared as vectors,
// which makes their order part of the contract as well as their presence.
TEST_F(CsContractRows, RowsHaveTheirKeysInOrder) {
  auto keys = [](const Json& row) {
    std::vector<std::string> out;
    for (const auto& [k, v] : row.items()) out.push_back(k);
    return out;
  };
  EXPECT_EQ(keys(purchase("{}")),
            (std::vector<std::string>{"order_id", "platform", "item_name", "market_hash_name", "float_value", "price",
                                      "asset_id", "ordered_at", "status", "raw_json"}));
  EXPECT_EQ(keys(sell("{}")),
            (std::vector<std::string>{"order_id", "platform", "item_name", "market_hash_name", "float_value",
                                      "gross_price", "net_price", "asset_id", "sold_at", "status", "raw_json"}));
  EXPECT_EQ(keys(record("{}")), (std::vector<std::string>{"record_id", "contract_id", "contract_name", "eco_formula_id",
                                                          "total_cost", "output_name", "output_price", "sell_price",
                                                          "status", "created_at", "raw_json"}));
}

// raw_json holds the source entry, not the normalized row: member order, the 901.0 form and the
// bare status all survive.
TEST_F(CsContractRows, RawJsonKeepsTheEntryAndNormalizesAgainToTheSameRow) {
  const char* entry =
      R"({"z":1,"orderId":901.0,"itemName":"AK-47 | 红线","nested":{"b":[1,2.5,null],"a":true},"currency":"usd","status":"已完成"})";
  auto first = cs_contract::normalize_sell_order(parse_json(entry));
  EXPECT_EQ(first.raw_json,
            R"({"z": 1, "orderId": 901.0, "itemName": "AK-47 | 红线", "nested": {"b": [1, 2.5, null], "a": true}, )"
            R"("currency": "usd", "status": "已完成"})");
  // The stored text goes through the normalizer again. Since the rows compared below include
  // raw_json, writing the parsed text must also reproduce it exactly.
  auto again = cs_contract::normalize_sell_order(parse_json(first.raw_json));
  EXPECT_EQ(cs_contract::to_json(again), cs_contract::to_json(first));
  // The stored status has no suffix, so the second pass adds [USD] once, just as the first did.
  EXPECT_EQ(again.status, "已完成 [USD]");
}

}  // namespace
