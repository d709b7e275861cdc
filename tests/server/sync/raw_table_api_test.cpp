// The raw-table browser over HTTP: newest rows first, the search over each table's own columns
// only, the limit's bounds, and raw_json opened up as JSON when it parses.
#include <gtest/gtest.h>

#include <string>

#include "server/records/test_server.h"

namespace {

using records_test::Response;
using records_test::TestServer;

// SetUp() fills two raw tables through its own database connection, and the tests then read them
// back through /api/raw/sells and /api/raw/furnaces. The three sales carry three kinds of
// raw_json: an object, text that is not JSON, and an empty object. The purchases table stays empty
// to cover a search-free request with no rows. Totals are checked beside the items, since the two
// must agree for a full page and differ for a limited one.
class RawTableApi : public ::testing::Test {
 protected:
  void SetUp() override {
    db::LedgerConnection conn = server_.connect();
    conn.execute(
        "INSERT INTO raw_sell_orders (order_id, platform, item_name, market_hash_name, gross_price, raw_json) "
        "VALUES ('S1', 'BUFF', 'AK-47 | 红线', 'AK-47 | Redline', 10.5, '{\"b\": 1, \"a\": [2]}'), "
        "('S2', 'YOUYOU', 'M4A1 消音型 | 印花集', 'M4A1-S', 20, 'not json'), "
        "('S3_x', 'ECO', '沙漠之鹰', 'Desert Eagle', 30, '{}')");
    conn.execute(
        "INSERT INTO raw_eco_furnaces (furnace_id, title, output_name, output_hash_name, furnace_state) "
        "VALUES ('F1', '炉子一', 'AWP | 二西莫夫', 'AWP | Asiimov', '已结束')");
    // The server reads through another connection, so rows left uncommitted would not be visible
    // to it.
    conn.commit();
  }

  TestServer server_;
};

TEST_F(RawTableApi, NewestFirstWithRawJsonOpenedUp) {
  Response r = server_.get("/api/raw/sells");
  ASSERT_EQ(r.status, 200) << r.body;
  common::Json page = r.json();
  EXPECT_EQ(page["total"], 3);
  // The limit used when the query gives none.
  EXPECT_EQ(page["limit"], 100);
  ASSERT_EQ(page["items"].size(), 3u);
  // The row inserted last comes first; the inserts give no times.
  EXPECT_EQ(page["items"][0]["order_id"], "S3_x");
  EXPECT_EQ(page["items"][0]["raw_json"], common::Json::object());
  // Text that does not parse is passed on unchanged as a string.
  EXPECT_EQ(page["items"][1]["raw_json"], "not json");
  // The keys keep their stored order, b before a, so the value is compared as dumped text.
  EXPECT_EQ(page["items"][2]["raw_json"].dump(), R"({"b":1,"a":[2]})");
  EXPECT_EQ(page["items"][2]["gross_price"], 10.5);
  // Every column of the table, in the table's order.
  EXPECT_EQ(page["items"][2].begin().key(), "order_id");
  EXPECT_TRUE(page["items"][2].contains("synced_at"));
  // The first and last occurrence are the same, so the body has exactly one "total" key. The next
  // two lines use the raw text for the order items, total, limit.
  EXPECT_EQ(r.body.find("\"total\""), r.body.rfind("\"total\""));
  EXPECT_LT(r.body.find("\"items\""), r.body.find("\"total\""));
  EXPECT_LT(r.body.find("\"total\""), r.body.find("\"limit\""));
}

TEST_F(RawTableApi, SearchCountsOnlyMatchesAndKeepsLikeWildcards) {
  // The cases rely on the seeded names. If _ were taken literally, K_4 would find nothing, because
  // AK-47 has a hyphen there.
  struct Case {
    std::string target;
    int total;
  };
  const Case cases[] = {
      {"/api/raw/sells?search=ak", 1},           // ASCII letters match without regard to case
      {"/api/raw/sells?search=%20%20", 3},       // blanks only: no search
      {"/api/raw/sells?search=%25", 3},          // a typed % stays a wildcard
      {"/api/raw/sells?search=K_4", 1},          // and _ any single character (AK-47)
      {"/api/raw/sells?search=youyou", 1},       // the platform column
      {"/api/raw/sells?search=nothing", 0},
      {"/api/raw/furnaces?search=asiimov", 0},   // output_hash_name is not searched
      {"/api/raw/furnaces?search=%E5%B7%B2", 0},  // nor furnace_state
      {"/api/raw/furnaces?search=%E4%BA%8C%E8%A5%BF", 1},
      {"/api/raw/purchases", 0},
  };
  for (const Case& c : cases) {
    Response r = server_.get(c.target);
    ASSERT_EQ(r.status, 200) << c.target << " " << r.body;
    EXPECT_EQ(r.json()["total"], c.total) << c.target;
    // The count and the rows must go through the same filter; with at most three matches, the
    // default limit cuts nothing off.
    EXPECT_EQ(r.json()["items"].size(), static_cast<std::size_t>(c.total)) << c.target;
  }
}

TEST_F(RawTableApi, LimitBoundsAndRoutes) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string error;
  };
  // An empty limit falls back to the default. A known path with the wrong method gets the same 404
  // as an unknown table.
  const Case cases[] = {
      {"GET", "/api/raw/sells?limit=1000", 200, ""},
      {"GET", "/api/raw/sells?limit=", 200, ""},
      {"GET", "/api/raw/sells?limit=0", 400, "limit 必须在 1 到 1000 之间"},
      {"GET", "/api/raw/sells?limit=1001", 400, "limit 必须在 1 到 1000 之间"},
      {"GET", "/api/raw/sells?limit=abc", 400, "参数 limit 必须是整数"},
      {"POST", "/api/raw/sells", 404, "接口不存在: POST /api/raw/sells"},
      {"GET", "/api/raw/materials", 404, "接口不存在: GET /api/raw/materials"},
  };
  for (const Case& c : cases) {
    Response r = server_.request(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // An empty error marks a case that should succeed, where there is no message to compare.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.target;
    }
  }
  Response one = server_.get("/api/raw/sells?limit=1");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.json()["items"].size(), 1u);
  // The total still counts all three rows when the page holds one.
  EXPECT_EQ(one.json()["total"], 3);
  EXPECT_EQ(one.json()["limit"], 1);
}

}  // namespace
