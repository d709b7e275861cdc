// The contract-platform step when a page of one of its lists cannot be read: the step fails as
// for an HTTP error of that page, and nothing of it is stored or reported as done.
#include <gtest/gtest.h>

#include "ledger_backend/config/base_url.h"
#include "ledger_backend/config/secrets.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/sync_service/sync_service.h"
#include "support/fake_cs_account.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "support/test_account.h"

namespace {

using common::Json;
using test_support::PlatformAnswer;
using test_support::PlatformRequest;
using test_support::CS_PASSWORD;
using test_support::CS_USER;

// `n` settled sell orders with ids from `first`.
Json sell_orders(int first, int n) {
  Json list = Json::array();
  for (int i = first; i < first + n; ++i) {
    list.push_back(Json{{"id", "s-" + std::to_string(i)}, {"platform", "buff"}, {"goodsName", "AWP | Asiimov"},
                        {"price", 40}, {"status", "交易成功"}});
  }
  return list;
}

// Everything but the sell-order list is served well here: a known login, one purchase order and no
// contract records. A test adds the sell-order pages itself, so a failing step can be put down to
// them.
class ContractStepPages : public ::testing::Test {
 protected:
  ContractStepPages()
      : cs_account(cs_platform, CS_USER, CS_PASSWORD, Json{{"id", 4021}}), conn(db::init_db(dir.file("ledger.db"))) {
    // The same token pair that secrets() stores, so the account knows the login the run presents.
    cs_account.set_tokens("cs-token-1", "cs-refresh-1");
    ctx.conn = &conn;
    ctx.secrets_path = dir.file("secrets.json");
    ctx.route = cs_platform.route();
    // Page 1 holds the single purchase order and any other page is empty, which lets a reader that
    // pages on come to an end.
    cs_platform.on("GET", "/api/purchase-orders", [](const PlatformRequest& call) {
      Json page = call.param("page") == "1" ? Json::parse(R"([{"id": "p-1", "platform": "buff", "goodsName": "AK-47",
                                                               "price": 12, "status": "交易成功"}])")
                                            : Json::array();
      return PlatformAnswer::json(200, page);
    });
    cs_platform.on("GET", "/api/contract_record/all",
                   [](const PlatformRequest&) { return PlatformAnswer::json(200, Json::array()); });
  }

  // Three full pages of sell orders (300 in all), with `bad` given in place of page `bad_page`.
  void serve_sell_orders(int bad_page, PlatformAnswer bad) {
    // Both values are captured by copy because the handler is called during the run, after this
    // function has returned. Pages count from 1: page 2 starts at (2 - 1) * 100 and holds s-100 to
    // s-199.
    cs_platform.on("GET", "/api/sell-order/list", [bad_page, bad](const PlatformRequest& call) {
      const int page = std::stoi(call.param("page").value_or("0"));
      if (page == bad_page) return bad;
      return PlatformAnswer::json(200, Json{{"total", 300}, {"items", sell_orders((page - 1) * 100, 100)}});
    });
  }

  Json secrets() {
    Json doc = Json::object();
    doc["cs_contract"] = Json{{"username", CS_USER}, {"password", CS_PASSWORD}, {"token", "cs-token-1"},
                              {"refresh_token", "cs-refresh-1"}};
    // Saved and read back, so the run gets the document in its loaded form and the file behind
    // ctx.secrets_path exists as well.
    config::save_secrets(doc, ctx.secrets_path);
    return config::load_secrets(ctx.secrets_path);
  }

  std::size_t rows(const char* table) { return conn.execute(std::string("SELECT * FROM ") + table).size(); }

  // The declaration order matters, since members are built from top to bottom: conn opens a file
  // inside dir, and cs_account is constructed with cs_platform.
  test_support::TempDir dir;
  test_support::FakePlatform cs_platform{{std::string(config::CS_CONTRACT_HOST)}};
  test_support::FakeCsAccount cs_account;
  db::LedgerConnection conn;
  sync_service::SyncContext ctx;
};

TEST_F(ContractStepPages, AMalformedSellOrderPageFailsTheStepNamingTheListAndThePage) {
  const std::string list_url = "https://" + std::string(config::CS_CONTRACT_HOST) + "/api/sell-order/list";
  // With a bad second page, 100 good sell orders have already been served, so those cases also
  // show that a partly read list is not kept.
  const struct {
    const char* name;
    int bad_page;
    PlatformAnswer bad;
    bool read_as_absent = false;  // the JSON value null: the call's own text, which names no page
  } cases[] = {
      {"first page an HTML page", 1, PlatformAnswer::html(200, "<html><body>维护中</body></html>")},
      {"second page an HTML page", 2, PlatformAnswer::html(200, "<html><body>维护中</body></html>")},
      {"second page cut short", 2, PlatformAnswer::json_text(200, R"({"total": 300, "items": [{"id": "s-100")")},
      {"first page the JSON value null", 1, PlatformAnswer::json_text(200, "null"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one ledger and one fake platform, so every round sets the list's handler
    // again and starts from the same stored login.
    serve_sell_orders(c.bad_page, c.bad);
    Json doc = secrets();
    // The step is asked for as "cs" but reports and logs under "cs_contract".
    Json run = sync_service::run_sync(ctx, doc, Json::parse(R"(["cs"])"));

    const std::string message =
        c.read_as_absent
            ? "Orvane接口 GET " + list_url + " 返回了非 JSON 响应"
            : "Orvane接口 GET " + list_url + " 第 " + std::to_string(c.bad_page) + " 页返回了非 JSON 响应 (HTTP 200)";
    // The whole object is compared, so an extra or missing key fails too. Every count is 0, even
    // for purchase orders that were served.
    EXPECT_EQ(run["results"]["cs_contract"],
              Json({{"status", "error"},
                    {"fetched", 0},
                    {"upserted", 0},
                    {"message", message},
                    {"purchase_orders", 0},
                    {"sell_orders", 0},
                    {"contract_records", 0}}));
    // The purchase orders had arrived whole, yet the step stores nothing, as for any failure.
    EXPECT_EQ(rows("raw_purchase_orders"), 0u);
    EXPECT_EQ(rows("raw_sell_orders"), 0u);
    // Earlier cases leave their own log rows in the shared ledger, so the newest one is taken.
    auto log = conn.query_one(
        "SELECT status, fetched_count, upserted_count, message FROM sync_logs WHERE source = 'cs_contract' "
        "ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->to_object(), Json({{"status", "error"}, {"fetched_count", 0}, {"upserted_count", 0},
                                      {"message", message}}));
  }
  // No run reported the step as done.
  EXPECT_EQ(conn.execute("SELECT * FROM sync_logs WHERE source = 'cs_contract' AND status = 'ok'").size(), 0u);
}

}  // namespace
