/*
 * Tests of deciding whether an order action really succeeded, and of what is then read from its
 * answer. The flag readers, the error reader and the two kinds of proof are tested alone first,
 * then chained by judge in the order a caller needs: refusal, inner error, proof. A friendly
 * message is not proof, and an answer with neither error nor proof counts as unproven. The
 * recursive searches are also tested against deep nesting, where they must end without a find.
 */
#include "ledger_backend/clients/eco_furnace/order_action.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger_backend/clients/eco_furnace/envelope.h"
#include "support/json_literal.h"

namespace {

using common::Json;
using test_support::J;

// `levels` lists around `inner`: [[[inner]]].
Json nested_lists(int levels, Json inner) {
  // With levels = 0 the inner value comes back unchanged; each pass adds one list around it.
  for (int i = 0; i < levels; ++i) inner = Json::array({std::move(inner)});
  return inner;
}

// The calling order the ECO client applies to the answer of an order action.
std::string judge(const Json& payload) {
  // Checked on the whole envelope first: with {"ResultCode": 0, "ResultData": false} the success
  // code would otherwise count as proof.
  if (eco_furnace::explicit_false_result(payload)) return "failed";
  // Refers into payload, so it is valid only as long as the caller's document lives.
  const Json& data = eco_furnace::extract_result_data(payload);
  // An inner error outranks the envelope, so ResultCode 0 together with IsSuccess false is a
  // failure.
  std::string error = eco_furnace::inner_action_error(data);
  if (!error.empty()) return "failed: " + error;
  // Either proof is enough. ResultCode 0 with null data passes by the envelope, and ResultCode 500
  // with OrderNum "A" passes by the data. With neither, the result is kept apart from a failure,
  // since nothing in the answer says that the action was refused.
  if (!eco_furnace::_action_envelope_affirmative(payload) && !eco_furnace::_result_data_has_structured_proof(data)) {
    return "unproven";
  }
  return "ok";
}

// The two readings are not opposites. "y", "no", null, 0.0 and empty containers are neither true
// nor false, so a caller must not take "not true" to mean false. Text is trimmed and its letter
// case ignored; a number other than zero and a filled list are true.
TEST(Flags, TrueAndFalseReadings) {
  struct Row {
    const char* value;
    bool is_true, is_false, is_false_without_zero_int;
  } rows[] = {
      {R"(" TRUE ")", true, false, false}, {R"("1")", true, false, false}, {R"("yes")", true, false, false},
      {R"("y")", false, false, false},     {R"("0")", false, true, true},  {R"(" False ")", false, true, true},
      {"true", true, false, false},        {"false", false, true, true},   {"0", false, true, false},
      {"2", true, false, false},           {"-1", true, false, false},     {"0.0", false, false, false},
      {"0.5", true, false, false},         {"null", false, false, false},  {"[]", false, false, false},
      {"[0]", true, false, false},         {"{}", false, false, false},    {R"("no")", false, false, false},
  };
  for (const Row& row : rows) {
    Json value = J(row.value);
    EXPECT_EQ(eco_furnace::_is_true_flag(value), row.is_true) << row.value;
    EXPECT_EQ(eco_furnace::_is_false_flag(value), row.is_false) << row.value;
    // Switching zero_int off changes the reading of the integer 0 only; the text "0" is still
    // false.
    EXPECT_EQ(eco_furnace::_is_false_flag(value, /*zero_int=*/false), row.is_false_without_zero_int) << row.value;
  }
}

// 0, null, an empty object and the text "false" are not taken as a refusal here; only a real
// boolean is. It is looked for where the result sits, or as the whole payload, so a StatusData
// that is itself false does not count.
TEST(ExplicitFalseResult, OnlyTheBooleanFalse) {
  struct Row {
    const char* payload;
    bool expected;
  } rows[] = {
      {R"({"ResultData": false})", true},
      {R"({"StatusData": {"Result": false}})", true},
      {R"({"ResultCode": 0, "data": false})", true},
      {"false", true},
      {R"({"ResultData": null})", false},
      {R"({"ResultData": 0})", false},
      {R"({"ResultData": "false"})", false},
      {R"({"ResultData": {}})", false},
      {R"({"StatusData": false})", false},
      {"true", false},
      {"0", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(eco_furnace::explicit_false_result(J(row.payload)), row.expected) << row.payload;
}

TEST(InnerActionError, MessageThenCodeThenFlag) {
  // The hints used in the expected texts come from the same function the code relies on, so the
  // literal asserted below ties one of them to a known wording. ASSERT ends the test early if that
  // wording is off.
  const std::string hint_4004(eco_furnace::_openapi_error_hint("4004"));
  const std::string hint_5001(eco_furnace::_openapi_error_hint("5001"));
  ASSERT_EQ(hint_4004, "当前公网 IP 不在 ECO 开放平台白名单中，请关闭白名单或联系平台添加IP");
  // The expected text is an owning string because some rows join a hint and a code at run time.
  struct Row {
    const char* data;
    std::string expected;
  } rows[] = {
      {R"({"IsSuccess": false})", "ECO 操作返回失败（IsSuccess=false）"},
      {R"({"IsSuccess": 0})", "ECO 操作返回失败（IsSuccess=false）"},
      {R"({"isSuccess": "0"})", "ECO 操作返回失败（isSuccess=false）"},
      {R"({"Success": 0})", ""},
      {R"({"success": " FALSE "})", "ECO 操作返回失败（success=false）"},
      {R"({"Success": "0"})", "ECO 操作返回失败（Success=false）"},
      {R"({"Success": 0.0, "IsSuccess": true})", ""},
      {R"({"ErrMsg": "  库存不足  "})", "库存不足"},
      {R"({"ErrMsg": "false"})", ""},
      {R"({"Error": 0})", ""},
      {R"({"ErrMsg": "FALSE"})", "FALSE"},
      {R"({"Error": true})", "ECO 操作返回失败（Error=true）"},
      {R"({"Error": false, "error": "later"})", "later"},
      {R"({"Error": {"x": 1}, "ErrMsg": "m"})", "m"},
      {R"({"Error": 0.0})", "0.0"},
      {R"({"ErrorCode": 4004})", hint_4004 + "（ErrorCode=4004）"},
      {R"({"ErrorCode": " 4004 "})", hint_4004 + "（ErrorCode=4004）"},
      {R"({"errCode": 6002})", "ECO 操作失败（ErrorCode=6002）"},
      {R"({"ErrorCode": 200})", ""},
      {R"({"ErrorCode": "0", "errorCode": ""})", ""},
      {R"({"ErrorCode": 0})", ""},
      {R"({"ErrorCode": false})", "ECO 操作失败（ErrorCode=False）"},
      {R"({"ErrorCode": 0.0})", "ECO 操作失败（ErrorCode=0.0）"},
      {R"({"ErrorCode": [1]})", "ECO 操作失败（ErrorCode=[1]）"},
      {R"({"ErrorCode": null, "errorCode": "5001"})", hint_5001 + "（ErrorCode=5001）"},
      {R"({"ErrMsg": "坏", "ErrorCode": 4004, "IsSuccess": false})", "坏"},
      {R"({"ErrorCode": 6002, "IsSuccess": false})", "ECO 操作失败（ErrorCode=6002）"},
      {R"("ErrMsg")", ""},
      {R"([{"IsSuccess": false}])", ""},
  };
  // A message beats a code and a code beats a flag, so the row holding all three yields only the
  // message. Codes pass by their text: 0, 200 and empty text are no error, but false and 0.0 are,
  // because they read "False" and "0.0". The integer 0 is a failure under IsSuccess but not under
  // Success, where the text "0" still is. The lower-case text "false" in ErrMsg means no error,
  // whereas "FALSE" is taken as a message.
  for (const Row& row : rows) EXPECT_EQ(eco_furnace::inner_action_error(J(row.data)), row.expected) << row.data;
}

// The trimmed text of the code must be 0 or 200, so 0.0 does not qualify, and neither does a list
// holding 0. StatusCode does not count here although _result_code reads it. Without a success code
// a true flag is needed; a missing code proves nothing.
TEST(EnvelopeAffirmative, SuccessCodeOrTrueFlag) {
  struct Row {
    const char* payload;
    bool expected;
  } rows[] = {
      {R"({"ResultCode": " 0 "})", true},
      {R"({"StatusData": {"Code": 200}})", true},
      {R"({"code": "200"})", true},
      {R"({"ResultCode": null, "code": 0})", true},
      {R"({"Success": "yes"})", true},
      {R"({"IsSuccess": 2})", true},
      {R"({"StatusData": {"isSuccess": true}})", true},
      {R"({"ResultCode": 0.0})", false},
      {R"({"StatusCode": 0})", false},
      {R"({"ResultCode": [0]})", false},
      {R"({"ResultCode": 500, "Success": false})", false},
      {R"({"ResultData": {}})", false},
      {R"([{"ResultCode": 0}])", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(eco_furnace::_action_envelope_affirmative(J(row.payload)), row.expected) << row.payload;
  }
}

// An id proves something only if it is non-blank text or a number, and is not zero in any form: 0,
// 0.0, "0" and " 0 " all fail, as do booleans. A single good element is enough in a list of ids,
// as in ["", 5]. A placeholder in one key does not spoil a real id in another.
TEST(StructuredProof, OnlyIdsFlagsAndConfirmationsProve) {
  struct Row {
    const char* data;
    bool expected;
  } rows[] = {
      {R"("操作成功")", false},
      {R"({"Message": "已发送报价"})", false},
      {R"({"OrderNum": "A1"})", true},
      {R"({"OrderNums": ["", 5]})", true},
      {R"({"OrderIds": [" ", true, null]})", false},
      {R"({"TradeOfferId": 123})", true},
      {R"({"offerId": "T-9"})", true},
      {R"([{"x": 1}, {"OrderId": " B "}])", true},
      {R"({"Data": {"NeedMobileConfirm": "1"}})", true},
      {R"({"IsSuccess": "true"})", true},
      {R"({"ResultData": [{"Success": 1}]})", true},
      {R"({"Result": {"OrderNum": 12}})", true},
      {R"({"OrderNum": "  "})", false},
      {R"({"OrderNum": true})", false},
      {R"({"TradeOfferId": {}})", false},
      {R"({"TradeOfferId": "   "})", false},
      {R"(["a", "b"])", false},
      {R"({"IsSuccess": false, "NeedConfirm": 0})", false},
      {R"({"Data": {"Data": {"OrderNum": "X"}}})", false},
      {R"({"Data": [{"Data": {"OrderNum": "X"}}]})", true},
      {R"({"raw_text": "<html>ok</html>"})", false},
      {"null", false},
      {"{}", false},
      // Placeholder ids: ECO fills 0 when nothing was created.
      {R"({"OrderNum": 0})", false},
      {R"({"OrderNum": " 0 "})", false},
      {R"({"OrderNum": 0.0})", false},
      {R"({"OrderNums": ["", "0", 0]})", false},
      {R"({"TradeOfferId": 0})", false},
      {R"({"TradeOfferId": "0"})", false},
      {R"({"TradeOfferId": false})", false},
      {R"({"TradeOfferId": 0, "OrderNum": "S1"})", true},
  };
  // A wrapper key is opened once, but not again directly inside itself: Data in Data hides the
  // order number, while Data in a list in Data reveals it. Proof keys beside it, such as a true
  // confirmation flag, count inside the wrapper as well.
  for (const Row& row : rows) {
    EXPECT_EQ(eco_furnace::_result_data_has_structured_proof(J(row.data)), row.expected) << row.data;
  }
  // {"Data": [{"Data": [... proof]}]}: each level is reached through a list, as the walk allows.
  auto buried = [](int levels, Json inner) {
    for (int i = 0; i < levels; ++i) {
      Json outer = Json::object();
      // The list between the levels is needed, because a Data directly inside a Data is not
      // followed and the test would then miss the depth bound.
      outer["Data"] = Json::array({std::move(inner)});
      inner = std::move(outer);
    }
    return inner;
  };
  // Proof buried beyond the walk bound is not found; reaching the bound never creates one.
  Json proof = J(R"({"OrderNum": "A1"})");
  EXPECT_TRUE(eco_furnace::_result_data_has_structured_proof(buried(8, proof)));
  // One proof is used at two depths: 8 levels are still within reach, and as many levels as the
  // limit are not.
  EXPECT_FALSE(eco_furnace::_result_data_has_structured_proof(buried(eco_furnace::_ECO_WALK_DEPTH_LIMIT, proof)));
  // Here no proof exists at any depth. The point is that the call returns at all for 20000 levels
  // and does not take running out of depth for a success.
  EXPECT_FALSE(eco_furnace::_result_data_has_structured_proof(buried(20000, J(R"({"Message": "ok"})"))));
}

// These rows trace whole answers through judge. The raw_text object, which is what an undecodable
// body turns into, stays unproven even when its text says OK. ResultCode 500 with the placeholder
// OrderNum 0 is unproven, while the same code with a real number is ok.
TEST(CallingOrder, FailsClosed) {
  struct Row {
    const char* payload;
    const char* expected;
  } rows[] = {
      {R"({"ResultCode": 0, "ResultData": {"IsSuccess": false}})", "failed: ECO 操作返回失败（IsSuccess=false）"},
      {R"({"ResultCode": 0, "ResultData": false})", "failed"},
      {R"({"StatusData": {"ResultCode": 0, "ResultData": {"ErrMsg": "报价已过期"}}})", "failed: 报价已过期"},
      {R"({"raw_text": "<html>200 OK</html>"})", "unproven"},
      {R"({"ResultMsg": "操作成功"})", "unproven"},
      {R"({"ResultCode": 500, "ResultData": {"OrderNum": 0}})", "unproven"},
      {R"({"StatusCode": 0, "ResultData": null})", "unproven"},
      {R"({"StatusData": {"ResultCode": 0, "ResultMsg": "ok", "ResultData": null}})", "ok"},
      {R"({"ResultCode": 500, "ResultData": {"OrderNum": "A"}})", "ok"},
      {R"({"data": {"TradeOfferId": "6123", "NeedMobileConfirm": true}})", "ok"},
  };
  // The parsed payload is a temporary that lives until the comparison ends, so the reference judge
  // takes into it stays valid.
  for (const Row& row : rows) EXPECT_EQ(judge(J(row.payload)), row.expected) << row.payload;
}

// The result always says ok in these rows, even for data that is false, so the function does not
// judge the answer; a caller has to do that first. The message comes from the data, then from the
// envelope, then from the default. The data's text keeps its spaces, the envelope's is trimmed.
TEST(OfferActionResult, BuildsTheConfirmation) {
  struct Row {
    const char* data;
    const char* payload;
    const char* expected;  // JSON text of the result
  } rows[] = {
      {R"({"TradeOfferId": 12345, "Msg": "已发送"})", "{}",
       R"({"ok": true, "needs_confirmation": false, "message": "已发送", "trade_offer_id": "12345", )"
       R"("result": {"TradeOfferId": 12345, "Msg": "已发送"}})"},
      {"false", R"({"ResultMsg": "env"})",
       R"({"ok": true, "needs_confirmation": false, "message": "env", "trade_offer_id": "", "result": false})"},
      {"[1]", "{}",
       R"({"ok": true, "needs_confirmation": false, "message": "默认", "trade_offer_id": "", "result": [1]})"},
      {R"({"Msg": 0})", R"({"msg": " env "})",
       R"({"ok": true, "needs_confirmation": false, "message": "env", "trade_offer_id": "", "result": {"Msg": 0}})"},
      {R"({"NeedsConfirmation": false, "IsNeedMobileConfirm": true})", "null",
       R"({"ok": true, "needs_confirmation": false, "message": "默认", "trade_offer_id": "", )"
       R"("result": {"NeedsConfirmation": false, "IsNeedMobileConfirm": true}})"},
      {R"({"inner": {"TradeOfferId": " 77 ", "NeedConfirm": "yes"}, "Message": " spaced "})", "{}",
       R"({"ok": true, "needs_confirmation": true, "message": " spaced ", "trade_offer_id": " 77 ", )"
       R"("result": {"inner": {"TradeOfferId": " 77 ", "NeedConfirm": "yes"}, "Message": " spaced "}})"},
  };
  // The offer id and the confirmation flag are also found in nested objects, and a numeric id
  // becomes text. The first flag present decides: NeedsConfirmation false wins over a true
  // IsNeedMobileConfirm. A Msg of 0 is passed over.
  for (const Row& row : rows) {
    Json data = J(row.data);
    EXPECT_EQ(common::dump_json(eco_furnace::offer_action_result(data, J(row.payload), "默认").to_json()), row.expected)
        << row.data;
  }
  // The payload and the default may both be left out; the message is then empty.
  EXPECT_EQ(eco_furnace::offer_action_result(J("{}")).message, "");
}

// Ids are trimmed before duplicates are dropped, so " A1" merges with "A1". Only text is
// collected: OrderNum 12 yields nothing here, although it counts as proof of success. Plain text
// under ResultData is ignored, while texts in a list are taken.
TEST(ExtractOrderIds, TextsOnceInFirstSeenOrder) {
  struct Row {
    const char* data;
    std::vector<std::string> expected;
  } rows[] = {
      {R"(" A1 ")", {"A1"}},
      {R"("  ")", {}},
      {"null", {}},
      {"5", {}},
      {"true", {}},
      {R"({"OrderNum": "A1", "Orders": [{"OrderNum": "B2"}, {"OrderNum": " A1"}]})", {"A1", "B2"}},
      {R"({"OrderNum": 12})", {}},
      {R"({"ResultData": "X"})", {}},
      {R"({"ResultData": ["X", "Y", "X"]})", {"X", "Y"}},
      {R"({"List": {"orderId": "c"}, "OrderNums": ["a", {"OrderId": "b"}]})", {"a", "b", "c"}},
      {R"({"Other": {"OrderNum": "hidden"}, "items": [{"orderNum": "seen"}]})", {"seen"}},
  };
  // An object's own ids come before those in its containers whatever the member order, hence a, b,
  // c although List stands first. Unknown keys such as Other are not entered.
  for (const Row& row : rows) EXPECT_EQ(eco_furnace::_extract_order_ids(J(row.data)), row.expected) << row.data;
  // The walk is bounded: a lookup answer nested without end ends without collecting.
  EXPECT_EQ(eco_furnace::_extract_order_ids(nested_lists(5, "A1")), std::vector<std::string>{"A1"});
  // Past the bound the id is dropped without an error, so an empty result does not prove that the
  // answer held none.
  EXPECT_TRUE(eco_furnace::_extract_order_ids(nested_lists(eco_furnace::_ECO_WALK_DEPTH_LIMIT + 5, "A1")).empty());
}

}  // namespace
