// GET /api/sync/candidates as the page's own text: the bytes the page writer gives, one page
// shared while the ledger is unchanged and built again after any commit, and the answer held for
// a slow reader by reference instead of a copy, counted once against the held answers' bound.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ledger_backend/server/http_connection.h"
#include "ledger_backend/sync_service/reconcile/reconcile.h"
#include "server/sync/workbench_fixture.h"

namespace {

using common::Json;
using records_test::Response;
using workbench_test::WorkbenchTest;

class ReconcilePageApi : public WorkbenchTest {
 protected:
  void SetUp() override {
    sql("INSERT INTO furnace_records (id, period_name, recipe_name, cost_b, output_name_d, output_value_e, "
        "sale_status, source, eco_furnace_id, note, occurred_at, created_at) VALUES "
        "(1, '2026-03', '配方一', 10, 'AK-47 | 红线', 12, 'pending_sale', 'eco_sync', 'E1', 'say \"hi\" \\ 😀', "
        "'2026-03-01 10:00:00', '2026-03-01 09:00:00'), "
        "(2, '2026-03', '配方二', 0, 'M4A1 消音型 | 印花集', 1e999, 'pending_sale', 'eco_sync', 'E2', char(1, 9, 10), "
        "'2026-03-05 10:00:00', '2026-03-05 09:00:00')");
    sql("INSERT INTO furnace_materials (furnace_record_id, slot_index, item_name, match_status) VALUES "
        "(2, 1, 'AK-47 | 红线 (久经沙场)', 'unmatched'), (2, 0, 'x', 'matched')");
    sql("INSERT INTO raw_sell_orders (order_id, platform, item_name, gross_price, net_price, sold_at, status) VALUES "
        "('s-1', 'buff163', 'AK-47 | 红线', 12, 11.5, '2026-03-02 10:00:00', '交易成功'), "
        "('0', 'C5', 'AK-47 | 红线', 13, NULL, '2026-03-02 11:00:00', '交易成功')");
    sql("INSERT INTO raw_purchase_orders (order_id, platform, item_name, price, ordered_at, status) VALUES "
        "('p-1', 'BUFF', 'AK-47 | 红线', 4, '2026-02-20 10:00:00', '交易成功')");
  }

  std::string page_now() const {
    db::LedgerConnection conn = server.connect();
    return std::string(sync_service::write_reconcile_candidates(conn).view());
  }
};

TEST_F(ReconcilePageApi, TheAnswerIsThePagesTextAsAJsonAnswer) {
  const Response page = server.get("/api/sync/candidates");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(page.headers.at("cache-control"), "no-store");
  EXPECT_EQ(page.headers.at("content-length"), std::to_string(page.body.size()));
  EXPECT_TRUE(page.body == page_now());
  EXPECT_EQ(page.json()["counts"]["pending_sell"], 2);
  EXPECT_EQ(page.json()["pending_sell"][0]["output_value_e"], nullptr);  // not finite: null
}

TEST_F(ReconcilePageApi, ACommitOfAnyConnectionShowsInTheNextAnswer) {
  const std::string first = server.get("/api/sync/candidates").body;
  EXPECT_EQ(server.get("/api/sync/candidates").body, first);

  // A connection of the test's own, outside the server.
  sql("UPDATE furnace_records SET note = 'changed' WHERE id = 1");
  const std::string second = server.get("/api/sync/candidates").body;
  EXPECT_NE(second, first);
  EXPECT_TRUE(second == page_now());

  // The server's own connections: a binding made through the API.
  Response bound = post("/api/sync/bind-sell", R"({"furnace_id": 1, "sell_order_id": "s-1"})");
  ASSERT_EQ(bound.status, 200) << bound.body;
  const Response third = server.get("/api/sync/candidates");
  EXPECT_TRUE(third.body == page_now());
  EXPECT_EQ(third.json()["counts"]["pending_sell"], 1);
}

TEST_F(ReconcilePageApi, ParallelRequestsAllGetThePage) {
  std::string expected = page_now();
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> bodies(8);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      clients.emplace_back([&, i] { bodies[i] = server.get("/api/sync/candidates").body; });
    }
    for (std::thread& client : clients) client.join();
    for (const std::string& body : bodies) EXPECT_TRUE(body == expected) << round;
    // Each round sees the ledger anew.
    sql("UPDATE furnace_records SET note = note || '+' WHERE id = 2");
    std::string next = page_now();
    EXPECT_NE(next, expected);
    expected = std::move(next);
  }
}

// What a reader's socket does not take is held in order: copies against the budget byte for byte,
// bytes inside a SharedAnswerBytes scope by reference, their owner counted once however many
// answers hold it, until the last of them lets go.
TEST(HeldSharedAnswer, KeepsSharedBytesByReferenceInOrderAndCountsTheirOwnerOnce) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  server::ByteBudget budget(1 << 20);
  auto page = std::make_shared<const std::string>(std::string(3 << 20, 'p') + "end");
  server::HeldAnswer held(&budget);
  EXPECT_TRUE(held.hold("head;"));
  {
    const server::SharedAnswerBytes shared(page, *page);
    // Three times the budget: held all the same, by reference, and counted whole.
    EXPECT_TRUE(held.hold(std::string_view(*page).substr(1)));
  }
  EXPECT_EQ(budget.held(), 5u + page->size());
  EXPECT_TRUE(held.hold(";tail"));
  EXPECT_EQ(budget.held(), 10u + page->size());

  // A second and a third reader of the same page cost nothing more.
  server::HeldAnswer second(&budget);
  server::HeldAnswer third(&budget);
  {
    const server::SharedAnswerBytes shared(page, *page);
    EXPECT_TRUE(second.hold(*page));
    EXPECT_TRUE(third.hold(std::string_view(*page).substr(7)));
  }
  EXPECT_EQ(budget.held(), 10u + page->size());
  second.drop();
  EXPECT_EQ(budget.held(), 10u + page->size()) << "the others still hold the page";

  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fds[1], buffer, sizeof buffer, 0)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  while (!held.empty()) {
    ASSERT_NE(held.send_to(fds[0]), server::SendState::Failed);
  }
  ::close(fds[0]);
  reader.join();
  ::close(fds[1]);
  EXPECT_TRUE(received == "head;" + page->substr(1) + ";tail");
  EXPECT_EQ(budget.held(), page->size()) << "the third reader still holds the page";
  third.drop();
  EXPECT_EQ(budget.held(), 0u);

  // Dropped before it is sent, a copy behind shared bytes gives its share back; the page held
  // anew is counted anew.
  server::HeldAnswer dropped(&budget);
  {
    const server::SharedAnswerBytes shared(page, *page);
    EXPECT_TRUE(dropped.hold(*page));
  }
  EXPECT_TRUE(dropped.hold("after"));
  EXPECT_EQ(budget.held(), 5u + page->size());
  dropped.drop();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_TRUE(dropped.empty());
}

}  // namespace
