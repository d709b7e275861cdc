// Whether an order is settled or cancelled and in which currency it is stated.
#include <gtest/gtest.h>

#include <string>

#include "ledger_backend/sync_service/rules/status.h"
#include "support/json_literal.h"

namespace {

using common::Json;
using namespace sync_service;
using test_support::J;

TEST(OrderStatusRules, TokensAndUnknownCodes) {
  // The values are JSON literals, so numbers and booleans are tested as such: 0 gives "0" and only
  // null gives nothing, and 10.0 keeps its decimal and so is not the code "10". A currency marker
  // is cut off only at the end of the text, whatever its letter case.
  struct Row {
    const char* value;
    const char* token;
  } tokens[] = {
      {R"("  已完成 [USD] ")", "已完成"}, {R"("SUCCESS[cny]")", "success"}, {R"("[USD]")", ""},
      {"null", ""},                      {"0", "0"},                       {"10.0", "10.0"},
      {R"("Done [USD] x")", "done [usd] x"}, {"false", "false"},
  };
  for (const auto& row : tokens) EXPECT_EQ(_status_token(J(row.value)), row.token) << row.value;

  // The whole text, apart from outer blanks, must be the unknown-status wording with digits in
  // brackets. Half-width and full-width brackets may be mixed. The digits come back as written, so
  // "010" keeps its zero and full-width digits stay full-width; a minus sign is no digit.
  struct Code {
    const char* text;
    const char* code;
  } codes[] = {
      {"未知状态（10）", "10"}, {"未知状态 (10)", "10"}, {"未知状态(-1)", ""},  {"状态未知状态(10)", ""},
      {"未知状态(010)", "010"}, {"未知状态（３４０)", "３４０"}, {"未知状态10", ""}, {" 未知状态(6) ", "6"},
  };
  for (const auto& row : codes) EXPECT_EQ(_unknown_status_code(Json(row.text)), row.code) << row.text;
}

TEST(OrderStatusRules, TokenSettledPerPlatform) {
  // A bare code means something only together with its platform: 10 settles for BUFF but not for
  // an empty platform, and 6 for CSFLOAT but not for C5. Platform names are read in either letter
  // case. The wrapped form of a code counts like the code itself. Rows written with the j
  // delimiter contain a bracket followed by a quote, which would end a plain raw string early.
  struct Row {
    const char* platform;
    const char* status;
    bool settled;
  } rows[] = {
      {R"("BUFF")", R"("Success")", true},
      {R"("buff163")", R"("10")", true},
      {R"("youpin")", "340", true},
      {R"("悠悠有品")", R"("340")", false},
      {R"("")", R"("10")", false},
      {R"("BUFF")", R"("340")", false},
      {R"("CSFLOAT")", R"("未知状态（6）")", true},
      {R"("C5")", R"j("未知状态(6)")j", false},
      {R"("ECO")", R"("交易保护中")", true},
      {R"("ECO")", "10.0", false},
      {R"("ECO")", R"("未知状态")", false},
      {R"("YOUYOU")", R"("未知状态（340）")", true},
      {"null", R"j("未知状态(10)")j", false},
      // ECO's completed state code 2 is settled here as it is in the ECO response model.
      {R"("ECO")", R"("2")", true},
      {R"("eco")", "2", true},
      {R"("ECO")", R"j("未知状态(2)")j", true},
      {R"("BUFF")", R"("2")", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(_status_token_is_settled(J(row.platform), J(row.status)), row.settled)
        << row.platform << " " << row.status;
  }
}

TEST(OrderStatusRules, RawJsonCanDenySettlement) {
  // The raw answer can only take settlement away: the row with status "处理中" stays unsettled with
  // an empty object. A description of "未知" denies on its own, but not beside a status carrying
  // code 10. Codes compare as text, so 6.0 is not CSFLOAT's 6 and denies. Null, blank, boolean and
  // nested values say nothing, nor does raw text that holds no JSON object.
  struct Row {
    const char* platform;
    const char* status;
    const char* raw;
    bool settled;
  } rows[] = {
      {"C5", "10", R"({"state": 3})", false},
      {"C5", "10", R"({"state": 10})", true},
      {"ECO", "交易成功", R"j({"status": "未知状态(10)", "statusDesc": "未知"})j", true},
      {"ECO", "交易成功", R"({"statusDesc": "未知"})", false},
      {"ECO", "交易成功", R"j({"status": "未知状态(99)", "statusDesc": "未知"})j", false},
      {"YOUYOU", "340", R"({"status": true})", true},
      {"YOUYOU", "340", R"({"Status": {"a": 1}, "data": {"status": "取消"}})", true},
      {"YOUYOU", "340", R"({"orderStatus": 340, "statusText": "已完成"})", true},
      {"YOUYOU", "交易成功", R"({"status": "交易成功", "statusCode": 200})", false},
      {"ECO", "交易成功", R"({"OrderStatus": "交易取消"})", false},
      {"CSFLOAT", "verified", R"({"status_code": 6.0})", false},
      {"BUFF", "success", R"({"status": null, "state": "", "statusText": " [USD] "})", true},
      {"BUFF", "success", R"("not json")", true},
      {"BUFF", "success", R"("[1, 2]")", true},
      {"BUFF", "处理中", R"({})", false},
      // A completed ECO order whose raw answer carries state code 2 is not contradicted.
      {"ECO", "交易成功", R"({"orderStateCode": 2})", true},
  };
  for (const auto& row : rows) {
    // The raw JSON counts alike as stored text and as an object already parsed.
    const Json raw = J(row.raw);
    // Two of the rows are JSON strings already. Dumping those again would add a second layer of
    // quotes, so they are passed as they are.
    const Json text = raw.is_string() ? raw : Json(raw.dump());
    EXPECT_EQ(_is_settled_order_status(Json(row.platform), Json(row.status), text), row.settled) << row.raw;
    EXPECT_EQ(_is_settled_order_status(Json(row.platform), Json(row.status), raw), row.settled) << row.raw;
  }
  // No contradiction without a usable token: arrays and booleans have none, and "[USD]" is empty
  // once its currency marker is cut off.
  EXPECT_FALSE(_status_token_contradicts_settlement(Json("ECO"), Json::array()));
  EXPECT_FALSE(_status_token_contradicts_settlement(Json("ECO"), Json(true)));
  EXPECT_FALSE(_status_token_contradicts_settlement(Json("ECO"), Json("[USD]")));
  EXPECT_TRUE(_status_token_contradicts_settlement(Json("ECO"), Json("未知")));
  // For ECO a bare number such as 100 is no contradiction, although the wrapped unknown code 99
  // denies settlement in the table above.
  EXPECT_FALSE(_status_token_contradicts_settlement(Json("ECO"), Json(100)));
}

TEST(OrderStatusRules, RowsSettledCancelledAndCurrency) {
  // The currency comes from the marker ending the status, then from the raw JSON, then from the
  // platform: USD for CSFLOAT, otherwise CNY. A raw currency of 0 or empty text is passed over,
  // but 1 is taken as "1". Cancellation by code depends on type and spelling: statusCode 11 or
  // 11.0 cancels while the text "11" does not, and OrderStateCode 3 cancels while orderStateCode 3
  // does not.
  struct Row {
    const char* row;
    bool settled;
    bool cancelled;
    const char* currency;
  } rows[] = {
      {R"({"platform": "BUFF", "status": "处理中", "state_code": "10"})", true, false, "CNY"},
      {R"({"platform": "BUFF", "status": "处理中", "raw_json": "{}"})", false, false, "CNY"},
      {R"({"status": "已完成[usd]"})", true, false, "USD"},
      {R"({"status": "[CNY] [USD]"})", false, false, "USD"},
      {R"({"status": "x", "raw_json": "{\"currency\": \" hkd \"}"})", false, false, "HKD"},
      {R"({"platform": "BUFF", "raw_json": "{\"Currency\": \"usd\"}"})", false, false, "USD"},
      {R"({"raw_json": {"currency": 0, "Currency": "usd"}})", false, false, "USD"},
      {R"({"raw_json": {"currency": 1}})", false, false, "1"},
      {R"({"platform": "csfloat", "raw_json": "{\"currency\": \"\"}"})", false, false, "USD"},
      {R"({"platform": "CSFLOAT", "raw_json": "not json"})", false, false, "USD"},
      {R"({"platform": "CSFLOAT", "status": "[CNY]"})", false, false, "CNY"},
      {R"({"platform": "YOUYOU"})", false, false, "CNY"},
      {R"({"status": "已取消"})", false, true, "CNY"},
      {R"({"status": "Refunded"})", false, true, "CNY"},
      {R"({"platform": "BUFF", "status": "交易成功", "raw_json": "{\"statusCode\": 11}"})", false, true, "CNY"},
      {R"({"raw_json": "{\"statusCode\": \"11\"}"})", false, false, "CNY"},
      {R"({"raw_json": "{\"statusCode\": 11.0}"})", false, true, "CNY"},
      {R"({"raw_json": "{\"OrderStateCode\": 3.0}"})", false, true, "CNY"},
      {R"({"raw_json": "{\"orderStateCode\": 3}"})", false, false, "CNY"},
      {R"({"raw_json": {"OrderStateCode": 3}})", false, true, "CNY"},
      {R"({"status": "交易成功"})", true, false, "CNY"},
      {R"({})", false, false, "CNY"},
  };
  for (const auto& row : rows) {
    const Json order = J(row.row);
    // Settled and cancelled are asked separately, since an order may be neither. No row is both:
    // the BUFF order with status "交易成功" and raw statusCode 11 is cancelled and no longer settled.
    EXPECT_EQ(_order_is_settled(order), row.settled) << row.row;
    EXPECT_EQ(_order_is_cancelled(order), row.cancelled) << row.row;
    EXPECT_EQ(_order_currency(order), row.currency) << row.row;
  }
}

}  // namespace
