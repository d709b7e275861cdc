// Recorded answers of the whole API: a fixed sequence of requests per area on the same ledger,
// each answer's status, content type and body compared byte for byte (after the normalizer of
// transcript.h) with the transcripts checked in beside this file. A change that alters any answer,
// row or message fails here with the first request whose answer differs.
//
// Record again after an intended change (one command, from the build directory):
//   LEDGER_RECORD_ANSWERS=1 ./server_answers_tests
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/answers/answers_fixture.h"

namespace {

using answers_test::AnswersTest;

// One request of a recorded sequence. The tests list these in order, run() sends them one by one,
// and check() at the end holds the collected answers against the area's transcript. A value left
// out of a list entry falls back to its member default.
struct Req {
  // Kept as a plain pointer, so the text has to outlive the list; the string literals used below
  // do.
  const char* method;
  // Written already percent-encoded, since this text also becomes the "## " heading of the
  // request's block. Changing only its spelling, such as the order of query parameters, therefore
  // changes the transcript too.
  std::string target;
  // Lets a GET be written with two values. An explicit "" means the same as leaving it out: the
  // transcript gets a "> " line only for a body that isn't empty, so the PATCH with "" is recorded
  // as a heading followed directly by its answer.
  std::string body = "";
};

// GoogleTest builds a new object of this class for each TEST_F, so its members carry nothing from
// one area to the next. Within one test, everything sent before a request may shape its answer.
class Answers : public AnswersTest {
 protected:
  // Sends strictly in list order, because writes change what later reads return. Inserting a
  // request moves every block after it, and one that writes may also alter the answers that
  // follow, so the area has to be recorded again.
  void run(const std::vector<Req>& requests) {
    // No status is checked here: a refusal is an answer like any other, and the loop goes on after
    // it. Its status, message and body are judged only by the comparison.
    for (const Req& r : requests) call(r.method, r.target, r.body);
  }
};

// The build's own answers: settings, periods, record creation, the direct ingest and the first
// full sync run against both platforms.
TEST_F(Answers, LedgerBuild) { check_build(); }

// Reads come before writes, so the first lists show the ledger before this test changes it. Later
// steps lean on earlier ones: the second DELETE of record 6 meets a record already asked to go,
// and the last health call follows all the writes.
TEST_F(Answers, Records) {
  // Many entries sit on an edge: 2025-02-29 doesn't exist because 2025 is no leap year,
  // 99999999999999999999 doesn't fit a 64-bit integer, and "Sell" differs from "sell" only in
  // case. Keep such values exact when editing.
  run({
      {"GET", "/api/health"},
      {"GET", "/api/records"},
      {"GET", "/api/records?order=asc&page=2&page_size=4"},
      {"GET", "/api/records?page=3&page_size=5"},
      {"GET", "/api/records?period=2025-%E7%AC%AC%E4%B8%80%E6%9C%9F"},
      {"GET", "/api/records?status=pending_sale"},
      {"GET", "/api/records?filter=self_or_co"},
      {"GET", "/api/records?filter=need_cost"},
      {"GET", "/api/records?filter=orphan"},
      {"GET", "/api/records?search=%E7%BA%A2%E7%BA%BF"},
      {"GET", "/api/records?search=eco"},
      {"GET", "/api/records?month=2025-03"},
      {"GET", "/api/records?date_month=2025-04"},
      {"GET", "/api/records?date_from=2025-03-10&date_to=2025-03-18"},
      {"GET", "/api/records?furnace_ids=3,1,99"},
      {"GET", "/api/records?furnace_ids=2"},
      {"GET", "/api/records?furnace_ids=3,x"},
      {"GET", "/api/records?date_from=2025-05-01&date_to=2025-04-01"},
      {"GET", "/api/records?filter=ALL"},
      {"GET", "/api/records?order=newest"},
      {"GET", "/api/records?page=0"},
      {"GET", "/api/records?page_size=2001"},
      {"GET", "/api/records/1"},
      {"GET", "/api/nothing"},
      // Create, update, delete.
      {"POST", "/api/records",
       R"({"period_name": "2025-第三期", "occurred_at": "2025-05-09 09:30:00", "recipe_name": "新建", "mode": "sell",
           "cost_b": 20, "value_c": 22, "output_name_d": "AK-47 | 红线（久经沙场）", "output_value_e": 30})"},
      {"POST", "/api/records", R"({"period_name": "2025-第三期", "occurred_at": "2025-05-10", "fee_rate": 150})"},
      {"POST", "/api/records", R"({"period_name": "2025-第三期", "occurred_at": "2025-02-29"})"},
      {"POST", "/api/records", R"({"period_name": "2025-第三期", "occurred_at": "2025-05-10", "mode": "Sell"})"},
      {"POST", "/api/records", R"({"period_name": "2025-第三期", "occurred_at": "2025-05-10", "value_c": 1e308})"},
      {"POST", "/api/records", "[1]"},
      {"POST", "/api/records", "{bad json"},
      {"PATCH", "/api/records/7", R"({"note": "改过", "output_sold_f": 14.5, "cost_b": 11})"},
      {"PATCH", "/api/records/7", R"({"sale_status": "pending_sale"})"},
      {"PATCH", "/api/records/7", R"({"mode": "nobody"})"},
      {"PATCH", "/api/records/7", R"({"fee_rate": -1})"},
      {"PATCH", "/api/records/999", R"({"note": "x"})"},
      {"PATCH", "/api/records/7", ""},
      {"PATCH", "/api/records/abc", R"({"note": "x"})"},
      {"DELETE", "/api/records/6"},
      {"DELETE", "/api/records/6"},
      {"DELETE", "/api/records/99999999999999999999"},
      {"GET", "/api/records?period=2025-%E7%AC%AC%E4%B8%89%E6%9C%9F"},
      // Periods.
      {"POST", "/api/periods", R"({"name": "2025-第四期"})"},
      {"POST", "/api/periods", R"({"name": " 2025-第一期 "})"},
      {"POST", "/api/periods", R"({"name": "auto"})"},
      {"POST", "/api/periods", "{}"},
      {"GET", "/api/health"},
  });
  // The area name selects the expected file, here records.txt. It has to follow the last request,
  // or the later answers would go uncompared.
  check("records");
}

// No entry writes through /api/records, so the figures rest on the ledger as the fixture leaves
// it. A change to that data shows up here even when the report code is untouched.
TEST_F(Answers, Reports) {
  // Each report is asked for plainly first, then narrowed by period, month, dates or status, then
  // with a value such as "bad", "x" or "nope". The CSV text is compared byte for byte as well,
  // including its line ends.
  run({
      {"GET", "/api/summary"},
      {"GET", "/api/summary?period=2025-%E7%AC%AC%E4%B8%80%E6%9C%9F"},
      {"GET", "/api/summary?month=2025-04"},
      {"GET", "/api/summary?filter=bad"},
      {"GET", "/api/analytics"},
      {"GET", "/api/analytics?period=2025-%E7%AC%AC%E4%BA%8C%E6%9C%9F"},
      {"GET", "/api/analytics?date_from=2025-03-01&date_to=2025-03-31"},
      {"GET", "/api/analytics?date_from=x"},
      {"GET", "/api/export/csv"},
      {"GET", "/api/export/csv?status=settled&order=asc"},
      {"GET", "/api/export/csv?filter=nope"},
      {"GET", "/api/recipe-meta/status"},
      {"POST", "/api/recipe-meta/refresh", R"({"price_url": "https://example.com/x.json"})"},
      {"POST", "/api/recipe-meta/refresh", R"({"timeout_ms": 49})"},
      {"POST", "/api/import/excel"},
  });
  check("reports");
}

// Runs in two phases around the registration of the balance handler: test-eco is called once
// before it and twice after, so both situations land in one transcript.
TEST_F(Answers, Settings) {
  // Most PUTs carry a single field, so each answer can be traced to one value. The last one mixes
  // a number sent as text, a plain number and a nested object.
  run({
      {"GET", "/api/settings"},
      {"PUT", "/api/settings", R"({"usd_cny_rate": 0})"},
      {"PUT", "/api/settings", R"({"est_sell_fee_rate": "x"})"},
      {"PUT", "/api/settings", R"({"default_period": "  "})"},
      {"PUT", "/api/settings", R"({"cs_contract": null})"},
      {"PUT", "/api/settings", R"({"cs_contract": {"base_url": "https://api.cscontract.com:8443"}})"},
      {"PUT", "/api/settings", R"({"eco": {"openapi_base_url": "https://evil.example.com"}})"},
      {"PUT", "/api/settings", "[1]"},
      {"PUT", "/api/settings", R"({"usd_cny_rate": "7.05", "est_sell_fee_rate": 0.03, "eco": {"nickname": "炉主"}})"},
      {"POST", "/api/settings/test-cs-contract"},
      {"POST", "/api/settings/test-eco"},
  });
  // The platform answers the balance query from here on.
  eco.on_openapi("/Api/Merchant/GetTotalMoney", [](const common::Json&) {
    // The request body is ignored, so partner_id has no influence on this reply. The spaces around
    // the name would make trimmed and untrimmed text differ in a recorded answer.
    return common::Json{{"UserName", " 炉主 "}, {"Money", 12.5}};
  });
  // Continues the same transcript: after the 11 requests above, these are the 12th to 14th of this
  // test. The closing GET shows the settings left by everything before it.
  run({
      {"POST", "/api/settings/test-eco", R"({"partner_id": " P-7731 "})"},
      {"POST", "/api/settings/test-eco", R"({"partner_id": "P-0000"})"},
      {"GET", "/api/settings"},
  });
  // Called once, after both phases, so that settings.txt covers them together.
  check("settings");
}

TEST_F(Answers, SyncAndPlatformOrders) {
  // Registered before the list runs, because the send-offer requests near its end need the
  // platform's reply.
  eco.on_openapi("/Api/open/order/SellerSendOffer", [](const common::Json& body) {
    // The offer id is built from the order number, so ES-2 gives "TO-ES-2" and ties the reply to
    // the order sent. A body without OrderNum gives just "TO-".
    return common::Json{{"TradeOfferId", "TO-" + body.value("OrderNum", std::string())}, {"NeedConfirm", true}};
  });
  // The direct ingest comes before the raw tables and the order list, so orders it stores, such as
  // b-s2, can appear there. Moving those reads above it could change their rows and counts.
  run({
      {"GET", "/api/sync/status"},
      {"POST", "/api/sync/run", R"({"targets": ["match"]})"},
      {"POST", "/api/sync/run", R"({"targets": "eco"})"},
      {"POST", "/api/sync/run", R"({"targets": 5})"},
      {"POST", "/api/sync/run", R"({"targets": ["bogus"]})"},
      {"GET", "/api/sync/run"},
      {"POST", "/api/sync/direct-orders",
       R"({"sell_orders": [{"platform": "BUFF", "id": "b-s2", "name": "P90 | 精英之作", "price": 13,
                            "status": "交易成功", "sold_at": "2025-05-04 10:00:00"},
                           {"platform": "CSFLOAT", "id": "cf-1", "name": "AK-47 | 红线（久经沙场）", "price": 20,
                            "status": "交易成功"}],
           "platforms": "buff163", "run_reconcile": 0})"},
      {"POST", "/api/sync/direct-orders", R"({"sell_orders": {"id": "s-9"}})"},
      {"POST", "/api/sync/direct-orders", R"({"purchase_orders": "p-1"})"},
      {"POST", "/api/sync/direct-orders", R"({"platforms": 7})"},
      {"POST", "/api/sync/direct-orders", R"({"platforms": "steam"})"},
      {"GET", "/api/sync/status"},
      // The raw-table browser.
      {"GET", "/api/raw/purchases"},
      {"GET", "/api/raw/sells"},
      {"GET", "/api/raw/furnaces"},
      {"GET", "/api/raw/sells?search=ak&limit=2"},
      {"GET", "/api/raw/furnaces?search=502"},
      {"GET", "/api/raw/sells?limit=0"},
      {"GET", "/api/raw/sells?limit=abc"},
      {"GET", "/api/raw/materials"},
      // The platform order list.
      {"GET", "/api/platform-orders"},
      {"GET", "/api/platform-orders?platform=buff&role=%20Buyer%20"},
      {"GET", "/api/platform-orders?role=seller&limit=2&offset=1"},
      {"GET", "/api/platform-orders?status=%E4%BA%A4%E6%98%93%E6%88%90%E5%8A%9F&search=%E9%A3%8E%E6%9A%B4"},
      {"GET", "/api/platform-orders?offset=-1"},
      {"GET", "/api/platform-orders?limit=1001"},
      {"GET", "/api/platform-orders?role=admin"},
      // ECO order queries against the open platform.
      {"GET", "/api/eco/orders"},
      {"GET", "/api/eco/orders?role=buyer&days=30"},
      {"GET", "/api/eco/orders/by-offer?trade_offer_id=7788"},
      {"GET", "/api/eco/orders?role=admin"},
      {"GET", "/api/eco/orders?days=366"},
      {"GET", "/api/eco/orders/by-offer"},
      {"POST", "/api/eco/orders/send-offer", R"({"order_num": "ES-2"})"},
      {"POST", "/api/eco/orders/send-offer", "{}"},
      {"POST", "/api/eco/orders/accept-offer", "[]"},
  });
  // The file is sync.txt, named by this argument and not by the test.
  check("sync");
}

// The candidates are read three times: at the start, after the binds and after the unbinds, so
// each group of writes is seen through its effect on the list.
TEST_F(Answers, Reconcile) {
  // The order carries the cases: c5-s1 is offered to record 1 and then to 5, b-p1 to 5 and then to
  // 7, and the link from 9 to 5 is followed by its reverse. Swapping two entries turns them into
  // different cases.
  run({
      {"GET", "/api/sync/candidates"},
      {"POST", "/api/sync/bind-sell", R"({"furnace_id": 1, "sell_order_id": "c5-s1", "use_net_price": false})"},
      {"POST", "/api/sync/bind-sell", R"({"furnace_id": 2, "sell_order_id": "b-s1", "use_net_price": true})"},
      {"POST", "/api/sync/bind-sell", R"({"furnace_id": 5, "sell_order_id": "c5-s1"})"},
      {"POST", "/api/sync/bind-sell", R"({"furnace_id": 0, "sell_order_id": "0"})"},
      {"POST", "/api/sync/bind-sell", R"({"sell_order_id": "s-1"})"},
      {"POST", "/api/sync/bind-sell", ""},
      {"POST", "/api/sync/bind-purchase", R"({"furnace_id": 5, "purchase_order_ids": ["b-p1", {"order_id": "b-p2",
                                                "platform": "BUFF"}]})"},
      {"POST", "/api/sync/bind-purchase", R"({"furnace_id": 7, "purchase_order_ids": ["b-p1"]})"},
      {"POST", "/api/sync/bind-purchase", R"({"furnace_id": 7, "purchase_order_ids": []})"},
      {"POST", "/api/sync/bind-purchase", R"({"furnace_id": 7, "purchase_order_ids": ["nope"]})"},
      // Record 9 is a workbook output pending sale from before record 5 was opened.
      {"POST", "/api/reconcile/bind-reinvest",
       R"({"source_id": "9", "target_id": 5, "transfer_value": "50", "add_to_target_cost": 1})"},
      {"POST", "/api/sync/bind-reinvest", R"({"source_furnace_id": 5, "target_furnace_id": 9})"},
      {"POST", "/api/sync/bind-reinvest", R"({"source_furnace_id": 3, "target_furnace_id": 5})"},
      {"POST", "/api/sync/bind-reinvest", R"({"source_id": 1, "target_id": 2, "slot_index": "x"})"},
      {"POST", "/api/sync/bind-reinvest", R"({"source_id": 1})"},
      {"POST", "/api/sync/bind-reinvest", R"({"source_furnace_id": 999, "target_furnace_id": 5})"},
      {"GET", "/api/sync/candidates"},
      {"GET", "/api/records?furnace_ids=1,2,5,7,9"},
      {"POST", "/api/sync/unbind-reinvest", R"({"source_id": 9})"},
      {"POST", "/api/reconcile/unbind-reinvest", R"({"source_furnace_id": 9})"},
      {"POST", "/api/reconcile/unbind-reinvest", R"({"source_furnace_id": "x"})"},
      {"POST", "/api/sync/unbind-reinvest", "{}"},
      {"GET", "/api/sync/candidates"},
      {"GET", "/api/records?furnace_ids=5,9"},
      {"GET", "/api/summary"},
  });
  // As the steps build on each other, one altered bind can change many later answers. The failure
  // message names the first differing block, which is the place to start.
  check("reconcile");
}

}  // namespace
