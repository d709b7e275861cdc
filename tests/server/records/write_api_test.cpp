// Record creation, record update and period creation through real HTTP.

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/common/time_text.h"
#include "server/records/test_server.h"

namespace {

using common::Json;
using records_test::Response;
using records_test::TestServer;

// The first seven characters are the year and month, the form automatic period names take: a time
// text of 2024-03-05 10:00:00 would give 2024-03.
std::string this_month() { return common::now_local_text().substr(0, 7); }

// The settings row must already exist, because an UPDATE that matches nothing changes nothing and
// the server would go on using its old default. The commit is needed for the server to see the new
// value through its own connection.
void set_default_period(const TestServer& server, const std::string& value) {
  db::LedgerConnection conn = server.connect();
  conn.execute("UPDATE app_settings SET value = ? WHERE key = 'default_period'", {value});
  conn.commit();
}

std::int64_t count_periods(const TestServer& server) {
  db::LedgerConnection conn = server.connect();
  // COUNT(*) yields a row even for an empty table, so the result can be dereferenced without a
  // check.
  return conn.query_one("SELECT COUNT(*) AS c FROM periods")->operator[]("c").get<std::int64_t>();
}

TEST(CreateRecord, EmptyBodyTakesEveryDefault) {
  TestServer server;
  Response r = server.post("/api/records", "{}");
  ASSERT_EQ(r.status, 201) << r.body;
  Json record = r.json();
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  const std::vector<std::string> leading = {"id", "period_name", "recipe_name", "mode", "self_ratio", "cost_b"};
  // Key order is checked as well as presence. That only works with a Json type that keeps
  // insertion order; one that sorted its keys would put cost_b ahead of id. The range also needs
  // at least six keys in the answer.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 6), leading);
  EXPECT_EQ(keys.back(), "roi_excel_raw");
  EXPECT_EQ(record["period_name"], this_month());
  EXPECT_EQ(record["recipe_name"], "手动录入");
  EXPECT_EQ(record["sale_status"], "settled");
  EXPECT_EQ(record["source"], "manual");
  EXPECT_EQ(record["fee_rate"], 10.0);
  EXPECT_EQ(record["user_locked_fields"], Json::array());
  EXPECT_EQ(record["is_excel_orphan"], false);
  // Without occurred_at the record takes its insert time. Comparing the two fields with each other
  // keeps the clock out of the test.
  EXPECT_EQ(record["occurred_at"], record["created_at"]);
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  // The period row is a side effect of creating the record: a new database has none, and this one
  // request leaves exactly one.
  EXPECT_EQ(count_periods(server), 1);
}

TEST(CreateRecord, FieldsStatusTimeAndLocks) {
  TestServer server;
  // Without a sale_status in the body the amounts decide it. An output_value_e of 120 with no
  // output_sold_f is pending_sale, while a sale of 118 or even 0 makes it settled, so zero is not
  // the same as missing. With output_value_e at 0 the record is settled too. A status given in the
  // body wins over all this.
  struct Case {
    const char* body;
    // nullptr: the current local month, as this_month() gives it.
    const char* period;
    const char* status;
    const char* occurred;  // nullptr: the insert time
    // The user_locked_fields text as dump_json prints it. Names come out sorted, whatever their
    // order in the body, and a field sent as null is still locked, as cost_b shows. Fields such as
    // output_value_e, occurred_at and sale_status are accepted without being locked.
    const char* locks;
  } cases[] = {
      {R"({"output_value_e": 120})", nullptr, "pending_sale", nullptr, "[]"},
      {R"({"output_value_e": 120, "output_sold_f": 118})", nullptr, "settled", nullptr, R"(["output_sold_f"])"},
      {R"({"output_value_e": 120, "output_sold_f": 0})", nullptr, "settled", nullptr, R"(["output_sold_f"])"},
      {R"({"output_value_e": 0})", nullptr, "settled", nullptr, "[]"},
      {R"({"sale_status": "in_progress", "output_value_e": 120})", nullptr, "in_progress", nullptr, "[]"},
      {R"({"occurred_at": "2024-03-05"})", "2024-03", "settled", "2024-03-05 00:00:00", "[]"},
      {R"({"occurred_at": "  ", "period_name": "auto"})", nullptr, "settled", nullptr, "[]"},
      {R"({"note": "x", "cost_b": null, "fee_mode": "manual"})", nullptr, "settled", nullptr,
       R"(["cost_b", "fee_mode", "note"])"},
      {R"({"id": 999, "source": "eco_sync", "user_locked_fields": ["note"], "created_at": "2000-01-01 00:00:00"})",
       nullptr, "settled", nullptr, "[]"},
  };
  for (const auto& c : cases) {
    Response r = server.post("/api/records", c.body);
    // Stops the test at once, since the checks below need a record in the answer and not an error.
    ASSERT_EQ(r.status, 201) << c.body << " -> " << r.body;
    Json record = r.json();
    EXPECT_EQ(record["period_name"], c.period ? c.period : this_month()) << c.body;
    EXPECT_EQ(record["sale_status"], c.status) << c.body;
    if (c.occurred) {
      EXPECT_EQ(record["occurred_at"], c.occurred) << c.body;
    } else {
      EXPECT_EQ(record["occurred_at"], record["created_at"]) << c.body;
    }
    EXPECT_EQ(common::dump_json(record["user_locked_fields"]), c.locks) << c.body;
    EXPECT_EQ(record["source"], "manual") << c.body;
    // The last case sends its own id, source, locks and created_at, and none of them may be taken
    // over. Nine inserts into a new database stay far below 999, so that id could only come from
    // the body.
    EXPECT_NE(record["id"], 999) << c.body;
    EXPECT_NE(record["created_at"], "2000-01-01 00:00:00") << c.body;
  }
  // The stored lock text is the JSON array with ", " between names.
  db::LedgerConnection conn = server.connect();
  // Only one case sends the note x, so this finds its row. Its cost_b was sent as null and is
  // stored as 0, yet the field is still among the locks.
  auto row = conn.query_one("SELECT user_locked_fields, cost_b FROM furnace_records WHERE note = 'x'");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)["user_locked_fields"], R"(["cost_b", "fee_mode", "note"])");
  EXPECT_EQ((*row)["cost_b"], 0.0);
}

TEST(CreateRecord, NamedDefaultPeriod) {
  TestServer server;
  set_default_period(server, "第五期");
  // A missing, null or empty period_name falls back to the configured default. The word auto, in
  // any letter case, bypasses that default and takes the month of occurred_at, so 2024-03-05 gives
  // 2024-03. Other names are used with the spaces around them removed.
  struct Case {
    const char* body;
    const char* period;
  } cases[] = {
      {"{}", "第五期"},
      {R"({"period_name": null})", "第五期"},
      {R"({"period_name": ""})", "第五期"},
      {R"({"period_name": "AUTO", "occurred_at": "2024-03-05 10:00:00"})", "2024-03"},
      {R"({"period_name": " 第六期 "})", "第六期"},
  };
  for (const auto& c : cases) {
    Response r = server.post("/api/records", c.body);
    ASSERT_EQ(r.status, 201) << c.body << " -> " << r.body;
    EXPECT_EQ(r.json()["period_name"], c.period) << c.body;
  }
  // Naming a period in a record also creates its row, under the trimmed or derived name and not
  // under the text that was sent.
  db::LedgerConnection conn = server.connect();
  EXPECT_TRUE(conn.query_one("SELECT id FROM periods WHERE name = '第六期'").has_value());
  EXPECT_TRUE(conn.query_one("SELECT id FROM periods WHERE name = '2024-03'").has_value());
}

TEST(CreateRecord, RefusalsWriteNothing) {
  TestServer server;
  // The first case matters most for what is written: its period name is new and valid, so creating
  // the period before checking fee_rate would leave a row behind. The third has two bad fields and
  // must report occurred_at, not cost_b; 2023 has no 29 February. Sell fails because modes are
  // case-sensitive, and 1e308 is a finite number but far over the amount limit.
  struct Case {
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {R"({"fee_rate": 150, "period_name": "新账期"})", 400, "字段 fee_rate 必须在 0 到 100 之间（百分比）"},
      {R"({"sale_status": null})", 400, "sale_status 必须是 ['in_progress', 'pending_sale', 'settled'] 之一"},
      {R"({"occurred_at": "2023-02-29", "cost_b": "x"})", 400, "occurred_at 不是合法日期: 2023-02-29"},
      {R"({"mode": "Sell"})", 400, "mode 必须是 ['co_invest', 'self', 'sell'] 之一"},
      {R"({"value_c": 1e308})", 400, "字段 value_c 金额超出范围（绝对值不能超过 1000000000000）"},
      {"[1]", 400, "请求体必须是 JSON 对象"},
  };
  for (const auto& c : cases) {
    Response r = server.post("/api/records", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.error(), c.message) << c.body;
  }
  // The status alone would not reveal a half-finished write, so both tables are counted after all
  // the refusals.
  EXPECT_EQ(count_periods(server), 0);
  db::LedgerConnection conn = server.connect();
  EXPECT_EQ(conn.query_one("SELECT COUNT(*) AS c FROM furnace_records")->operator[]("c"), 0);
}

TEST(CreatePeriod, CreatesOnceThenReports) {
  TestServer server;
  Response first = server.post("/api/periods", R"({"name": "第一期"})");
  ASSERT_EQ(first.status, 201) << first.body;
  // The whole body is compared as text, which fixes the key order and the spacing too. Sort orders
  // go up in steps of ten: 10 here, 20 for the next period.
  EXPECT_EQ(first.body, R"({"id": 1, "name": "第一期", "sort_order": 10, "created": true})");
  Response second = server.post("/api/periods", R"({"name": "\u3000第六期 "})");
  ASSERT_EQ(second.status, 201);
  EXPECT_EQ(second.json()["sort_order"], 20);
  Response again = server.post("/api/periods", R"({"name": "第六期"})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"id": 2, "name": "第六期", "sort_order": 20, "created": false})");

  // Auto is refused as a name in any letter case, since record requests use that word to ask for
  // the month of occurred_at. Missing, null and blank names share one message.
  struct Case {
    const char* body;
    const char* message;
  } refused[] = {
      {R"({"name": "Auto"})", "账期名称不能为 auto"},
      {"{}", "账期名称不能为空"},
      {R"({"name": null})", "账期名称不能为空"},
      {R"({"name": "  "})", "账期名称不能为空"},
  };
  for (const auto& c : refused) {
    Response r = server.post("/api/periods", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.error(), c.message) << c.body;
  }
  // Only the two new names added rows; the repeated request and the four refusals added none.
  EXPECT_EQ(count_periods(server), 2);
}

// Requests that create one new period at the same moment all succeed; the answers of the period
// endpoint say which one created it.
TEST(CreatePeriod, SimultaneousCreationsOfOneNewPeriodAllSucceed) {
  TestServer server;
  constexpr int CLIENTS = 16;
  std::vector<Response> periods(CLIENTS);
  std::vector<Response> records(CLIENTS);
  {
    // The count must equal the number of threads, two for each i, as each arrives once: a larger
    // count would block them forever, a smaller one would let some start early. The latch lives in
    // this block because the threads refer to it, and they are all joined before the block ends.
    std::latch start(2 * CLIENTS);
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; ++i) {
      clients.emplace_back([&, i] {
        start.arrive_and_wait();
        // Each thread writes only its own element of a vector that was sized beforehand, so no
        // lock is needed. The index is captured by value because the loop variable moves on.
        periods[i] = server.post("/api/periods", R"({"name": "第七期"})");
      });
      clients.emplace_back([&, i] {
        start.arrive_and_wait();
        // These requests race for a second new period, 2031-07, which the server derives from the
        // date while the other threads create the named one.
        records[i] = server.post("/api/records", R"({"occurred_at": "2031-07-05", "cost_b": 1})");
      });
    }
    for (auto& client : clients) client.join();
  }
  int created = 0;
  for (int i = 0; i < CLIENTS; ++i) {
    ASSERT_TRUE(periods[i].status == 201 || periods[i].status == 200) << periods[i].status << " " << periods[i].body;
    const Json answer = periods[i].json();
    // The created flag and the status must tell the same story: 201 with true, 200 with false. The
    // losers of the race still get the id of the row that the winner made.
    EXPECT_EQ(answer["created"], periods[i].status == 201) << periods[i].body;
    EXPECT_EQ(answer["id"], periods[0].json()["id"]);
    created += periods[i].status == 201 ? 1 : 0;
    ASSERT_EQ(records[i].status, 201) << records[i].body;
    EXPECT_EQ(records[i].json()["period_name"], "2031-07");
  }
  EXPECT_EQ(created, 1);
  // One row for the named period and one for 2031-07, with no duplicates from 32 requests.
  EXPECT_EQ(count_periods(server), 2);
}

// Inserts a record with the given columns directly, as sync or the workbook import would.
std::int64_t insert_record(const TestServer& server, const std::string& columns, const std::string& values) {
  db::LedgerConnection conn = server.connect();
  // Both strings go into the SQL as they are, so text values need their own quotes and must match
  // the columns in number and order. No rule of the API applies here, and no period row is
  // created.
  conn.execute("INSERT INTO furnace_records (" + columns + ") VALUES (" + values + ")");
  // The last row id belongs to the connection, so it has to be read on the one that did the
  // insert.
  std::int64_t id = conn.last_insert_rowid();
  conn.commit();
  return id;
}

TEST(UpdateRecord, EmptyBodyRederivesAndRewrites) {
  TestServer server;
  // The row starts in a state that the update has to put right: settled although 50 has no sale
  // amount, a period name with spaces around it and no row in periods, and locks out of order. An
  // empty body must correct all of it and leave occurred_at alone.
  std::int64_t id = insert_record(
      server, "period_name, recipe_name, output_value_e, output_sold_f, sale_status, user_locked_fields, occurred_at",
      "' 第五期 ', 'r', 50, NULL, 'settled', '[\"note\", \"cost_b\"]', '2024-02-03 04:05:06'");
  Response r = server.patch("/api/records/" + std::to_string(id), "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  Json record = r.json();
  EXPECT_EQ(record["sale_status"], "pending_sale");
  EXPECT_EQ(record["period_name"], "第五期");
  EXPECT_EQ(record["occurred_at"], "2024-02-03 04:05:06");
  EXPECT_EQ(common::dump_json(record["user_locked_fields"]), R"(["cost_b", "note"])");
  db::LedgerConnection conn = server.connect();
  EXPECT_TRUE(conn.query_one("SELECT id FROM periods WHERE name = '第五期'").has_value());
}

TEST(UpdateRecord, ErrorPrecedence) {
  TestServer server;
  // The cases fix the order of the checks. An empty body or a bad occurred_at gives 400 even
  // though record 42 does not exist, while a bad mode gives 404, so the lookup comes after the
  // first two checks and before a mode error is reported.
  struct Case {
    const char* target;
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {"/api/records/42", R"({"note": "x"})", 404, "记录 42 不存在"},
      {"/api/records/42", R"({"occurred_at": "bad"})", 400,
       "occurred_at 必须是 YYYY-MM-DD 或 YYYY-MM-DD HH:MM:SS 格式的时间"},
      {"/api/records/42", R"({"mode": "bad"})", 404, "记录 42 不存在"},
      {"/api/records/42", "", 400, "请求体不能为空，需为 JSON 对象"},
  };
  for (const auto& c : cases) {
    Response r = server.patch(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.error(), c.message) << c.body;
  }
  EXPECT_EQ(count_periods(server), 0);
}

TEST(UpdateRecord, PeriodsFollowOnlyAutoNames) {
  TestServer server;
  std::int64_t id = insert_record(server, "period_name, recipe_name, occurred_at",
                                  "'第五期', 'r', '2024-02-03 04:05:06'");
  // The leading zeros check that the path's id is read as a number and not compared as text.
  std::string path = "/api/records/00" + std::to_string(id);
  // The steps run in order on one record, each building on the last. A new date alone never moves
  // the period: it stays at 2024-05 when the date becomes July. Auto takes the month of the stored
  // date, or of the date sent with it, as in 2024-08. Null or empty names and a null date leave
  // the stored values as they are.
  struct Case {
    const char* body;
    const char* period;
    const char* occurred;
  } steps[] = {
      {R"({"occurred_at": "2024-05-06"})", "第五期", "2024-05-06 00:00:00"},
      {R"({"period_name": null})", "第五期", "2024-05-06 00:00:00"},
      {R"({"period_name": ""})", "第五期", "2024-05-06 00:00:00"},
      {R"({"period_name": "Auto"})", "2024-05", "2024-05-06 00:00:00"},
      {R"({"occurred_at": "2024-07-01 08:00:00"})", "2024-05", "2024-07-01 08:00:00"},
      {R"({"period_name": "auto", "occurred_at": "2024-08-09T10:11:12"})", "2024-08", "2024-08-09 10:11:12"},
      {R"({"occurred_at": null})", "2024-08", "2024-08-09 10:11:12"},
  };
  for (const auto& step : steps) {
    Response r = server.patch(path, step.body);
    ASSERT_EQ(r.status, 200) << step.body << " -> " << r.body;
    EXPECT_EQ(r.json()["period_name"], step.period) << step.body;
    EXPECT_EQ(r.json()["occurred_at"], step.occurred) << step.body;
  }
  db::LedgerConnection conn = server.connect();
  EXPECT_TRUE(conn.query_one("SELECT id FROM periods WHERE name = '2024-05'").has_value());
  EXPECT_TRUE(conn.query_one("SELECT id FROM periods WHERE name = '2024-08'").has_value());
}

TEST(UpdateRecord, SellOrderReleaseAndLocks) {
  TestServer server;
  const std::string columns =
      "period_name, recipe_name, output_value_e, output_sold_f, sale_status, matched_sell_order_id, user_locked_fields";
  // The lock text here is an object and not an array. The answer to the first PATCH holds only
  // output_sold_f, so such text counts as no locks and does not fail the update.
  std::int64_t sold = insert_record(server, columns, "'p', 'r', 100, 95, 'settled', 'S1', '{}'");
  std::int64_t reinvested = insert_record(server, columns, "'p', 'r', 100, 95, 'settled', 'REINVEST#9', '[]'");
  std::int64_t kept = insert_record(server, columns, "'p', 'r', 100, 95, 'settled', 'S3', '[]'");
  {
    db::LedgerConnection conn = server.connect();
    // The link is set up from both sides: the record names an order and the order names its
    // furnace. Spelling out the first pair fixes the element type, which lets the others be plain
    // braces.
    for (auto [order, furnace] : {std::pair{"S1", sold}, {"S2", reinvested}, {"S3", kept}}) {
      conn.execute("INSERT INTO raw_sell_orders (order_id, platform, matched_furnace_id) VALUES (?, 'BUFF', ?)",
                   {order, furnace});
    }
    conn.commit();
  }

  // Clearing the sale amount returns the record to pending_sale and drops the link on both sides,
  // in the record and in the order row read at the end.
  Response r = server.patch("/api/records/" + std::to_string(sold), R"({"output_sold_f": null})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["sale_status"], "pending_sale");
  EXPECT_TRUE(r.json()["matched_sell_order_id"].is_null());
  EXPECT_EQ(common::dump_json(r.json()["user_locked_fields"]), R"(["output_sold_f"])");

  // A REINVEST# id survives the clearing of the sale amount, and order S2, which points at this
  // record, keeps its binding. The empty note still counts as an edit and is locked.
  r = server.patch("/api/records/" + std::to_string(reinvested), R"({"output_sold_f": null, "note": ""})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["matched_sell_order_id"], "REINVEST#9");
  EXPECT_EQ(common::dump_json(r.json()["user_locked_fields"]), R"(["note", "output_sold_f"])");

  // The sale amount of 95 is not touched, so nothing is released.
  r = server.patch("/api/records/" + std::to_string(kept), R"({"sale_status": "settled", "note": "n"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["matched_sell_order_id"], "S3");

  db::LedgerConnection conn = server.connect();
  auto bound = [&](const char* order) { return conn.query_one("SELECT matched_furnace_id AS m FROM raw_sell_orders WHERE order_id = ?", {order})->operator[]("m"); };
  EXPECT_TRUE(bound("S1").is_null());
  EXPECT_EQ(bound("S2"), reinvested);
  EXPECT_EQ(bound("S3"), kept);
}

TEST(UpdateRecord, ExplicitStatusWinsButUnsoldStillReleases) {
  TestServer server;
  std::int64_t id = insert_record(server, "period_name, recipe_name, output_value_e, output_sold_f, matched_sell_order_id",
                                  "'p', 'r', 100, 95, 'S1'");
  // An empty string clears the sale amount just as null does. The explicit status is kept, yet the
  // order is released, so release depends on the amount and not on the resulting status. The id
  // and created_at in the body are ignored.
  Response r = server.patch("/api/records/" + std::to_string(id),
                            R"({"sale_status": "settled", "output_sold_f": "", "id": 77, "created_at": "x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["sale_status"], "settled");
  EXPECT_TRUE(r.json()["matched_sell_order_id"].is_null());
  EXPECT_EQ(r.json()["id"], id);
  EXPECT_NE(r.json()["created_at"], "x");
}

TEST(UpdateRecord, AmountsBeyondAnyRealOneLeaveTheLedgerTotalsIntact) {
  TestServer server;
  std::int64_t id = insert_record(server, "period_name, recipe_name, cost_b, value_c", "'p', 'r', 100, 120");
  const std::string path = "/api/records/" + std::to_string(id);
  const Json before = server.get("/api/summary").json();
  // JSON has no form for infinity, so a total that had overflowed could not come back as a number.
  ASSERT_TRUE(before["summary"]["true_total_profit"].is_number()) << before;
  // The limit holds for negative amounts and for numbers sent as text as well: -1.5e12 and 9e15
  // both exceed 1e12 in size.
  for (const char* body : {R"({"value_c": 1e308})", R"({"output_value_e": -1.5e12, "note": "x"})",
                           R"({"output_sold_f": "9e15"})"}) {
    Response r = server.patch(path, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_NE(r.error().find("金额超出范围"), std::string::npos) << body << " -> " << r.body;
  }
  EXPECT_EQ(server.get("/api/summary").json(), before);
  // 1e12 is exactly the limit and is still accepted, and the totals must stay a number with it.
  Response r = server.patch(path, R"({"value_c": 1e12})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(server.get("/api/summary").json()["summary"]["true_total_profit"].is_number());
}

}  // namespace
