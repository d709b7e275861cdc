// The order history: date windows, the seller walk with its material transfers and the buyer walk.

#include <gtest/gtest.h>

#include <ctime>

#include "clients/eco_furnace/eco_client_fixture.h"

namespace {

using common::Json;
using eco_furnace::EcoFurnaceClient;
using eco_furnace::OrderWindow;
using eco_test::EcoClientTest;
using eco_test::J;

constexpr const char* SELLER_PATH = "/Api/open/order/SellerOrderList";

std::time_t local_time(int year, int month, int day, int hour) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Local noon `days` days before today, as ECO writes times.
std::string days_ago(int days) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_mday -= days;
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::time_t then = std::mktime(&tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", std::localtime(&then));
  return out;
}

Json sale(const std::string& num, const std::string& created, const std::string& extra = "{}") {
  Json row = J(extra);
  row["OrderNum"] = num;
  row["CreateTime"] = created;
  row["GoodsName"] = "AK-47 | 红线";
  row["OrderStatus"] = row.value("OrderStatus", "交易成功");
  return row;
}

std::vector<std::string> seller_ids(const eco_furnace::EcoSellerOrderFeed& feed) {
  std::vector<std::string> out;
  for (const auto& row : feed.items) out.push_back(row.order_id + "/" + row.role);
  for (const auto& row : feed.materials) out.push_back("M:" + row.order_num);
  return out;
}

// The (StartTime, PageIndex) of each request of `path`.
std::vector<std::string> page_requests(const test_support::FakeEcoPlatform& fake, const char* path) {
  std::vector<std::string> out;
  for (const auto& call : fake.calls(path)) {
    out.push_back(call.json()["StartTime"].get<std::string>().substr(0, 10) + "#" +
                  common::dump_json(call.json()["PageIndex"]) + "/" + common::dump_json(call.json()["PageSize"]));
  }
  return out;
}

TEST(EcoOrderWindows, SpansOfAtMostThirtyDaysNewestFirst) {
  const std::time_t now = local_time(2024, 3, 15, 12);
  struct Row {
    std::int64_t days;
    std::vector<OrderWindow> windows;
  } rows[] = {
      {0, {{"2024-02-14 00:00:00", "2024-03-15 23:59:59"}}},
      {30, {{"2024-02-14 00:00:00", "2024-03-15 23:59:59"}}},
      {-5, {{"2024-03-14 00:00:00", "2024-03-15 23:59:59"}}},
      {31, {{"2024-02-14 00:00:00", "2024-03-15 23:59:59"}, {"2024-02-13 00:00:00", "2024-02-14 23:59:59"}}},
  };
  for (const Row& row : rows) EXPECT_EQ(EcoFurnaceClient::_order_windows(row.days, now), row.windows) << row.days;

  auto half_year = EcoFurnaceClient::_order_windows(180, now);
  ASSERT_EQ(half_year.size(), 6u);
  EXPECT_EQ(half_year.back(), OrderWindow("2023-09-17 00:00:00", "2023-10-17 23:59:59"));
  for (std::size_t i = 1; i < half_year.size(); ++i) {
    EXPECT_EQ(half_year[i].second.substr(0, 10), half_year[i - 1].first.substr(0, 10)) << i;
  }
}

TEST_F(EcoClientTest, SellerWalkSeparatesSalesFromMaterialsAndKeepsEachKeyOnce) {
  EcoFurnaceClient client = openapi_client();
  for (int i = 1; i <= 12; ++i) fake.add_seller_order(sale("S" + std::to_string(i), days_ago(i)));
  fake.add_seller_order(sale("S1", days_ago(13)));  // a second copy of a sale: dropped
  fake.add_seller_order(sale("S13", days_ago(14), R"({"OrderStatus": "交易取消"})"));
  fake.add_seller_order(sale("M1", days_ago(15), R"({"TradeTypeCode": 10})"));
  fake.add_seller_order(sale("M1", days_ago(16), R"({"TradeType": "合炉赠送"})"));
  fake.add_seller_order(sale("M2", days_ago(17), R"({"TradeTypeCode": 10, "OrderStateCode": 3})"));
  fake.add_seller_order(sale("", days_ago(18)));
  fake.add_seller_order(sale("OLD", days_ago(40)));  // outside the single 30-day window

  eco_furnace::EcoSellerOrderFeed feed = client.fetch_seller_orders_openapi(30, 15, 5);
  std::vector<std::string> expected;
  for (int i = 1; i <= 12; ++i) expected.push_back("S" + std::to_string(i) + "/seller");
  expected.push_back("M:M1");
  EXPECT_EQ(seller_ids(feed), expected);
  // 18 rows in the window at 10 per page (5 is raised to 10); the total stops the walk at once.
  EXPECT_EQ(page_requests(fake, SELLER_PATH),
            (std::vector<std::string>{days_ago(30).substr(0, 10) + "#1/10", days_ago(30).substr(0, 10) + "#2/10"}));
  EXPECT_EQ(feed.page_count, 2);
  EXPECT_EQ(feed.total_record, 18);
  EXPECT_EQ(feed.items[0].item_name, "AK-47 | 红线");
}

TEST_F(EcoClientTest, SellerWalkOverSeveralWindows) {
  EcoFurnaceClient client = openapi_client();
  fake.set_report_totals(false);
  // Rows in the newest window and in the fourth; windows 2 and 3 are empty, so the walk stops
  // before window 4.
  fake.add_seller_order(sale("A", days_ago(1)));
  fake.add_seller_order(sale("B", days_ago(100)));
  auto feed = client.fetch_seller_orders_openapi(180, 15, 100);
  EXPECT_EQ(seller_ids(feed), (std::vector<std::string>{"A/seller"}));
  EXPECT_EQ(feed.page_count, 3);
  EXPECT_EQ(feed.total_record, 1);  // no window reported a total: the number of rows

  // An empty window between two with rows resets the count; a sale on the shared date of two
  // windows is listed once.
  fake.add_seller_order(sale("EDGE", days_ago(30)));
  fake.add_seller_order(sale("C", days_ago(70)));
  auto wide = client.fetch_seller_orders_openapi(180, 15, 100);
  EXPECT_EQ(seller_ids(wide), (std::vector<std::string>{"A/seller", "EDGE/seller", "C/seller", "B/seller"}));
  EXPECT_EQ(wide.page_count, 6);
}

TEST_F(EcoClientTest, OrderPagesFollowTheWindowTotal) {
  EcoFurnaceClient client = openapi_client();
  int total = 250;
  fake.set_override([&](const test_support::PlatformRequest& call) -> std::optional<test_support::PlatformAnswer> {
    if (call.path != SELLER_PATH) return std::nullopt;
    Json rows = Json::array();
    for (int i = 0; i < 100; ++i) {
      rows.push_back(sale("P" + common::dump_json(call.json()["PageIndex"]) + "-" + std::to_string(i), days_ago(1)));
    }
    Json data = {{"PageResult", rows}};
    if (total >= 0) data["TotalRecord"] = total;
    return test_support::PlatformAnswer::json(200, Json{{"ResultCode", 0}, {"ResultData", data}});
  });
  struct Row {
    int total;  // -1: none reported
    std::int64_t max_pages;
    std::int64_t pages;
  } rows[] = {{250, 15, 3}, {100, 15, 1}, {-1, 4, 4}, {-1, 0, 1}};
  for (const Row& row : rows) {
    total = row.total;
    auto feed = client.fetch_seller_orders_openapi(10, row.max_pages, 100);
    EXPECT_EQ(feed.page_count, row.pages) << row.total << "/" << row.max_pages;
    EXPECT_EQ(feed.total_record, row.total >= 0 ? row.total : row.pages * 100) << row.total;
  }
}

TEST_F(EcoClientTest, BuyerWalkAndTheMissingPartnerId) {
  EcoFurnaceClient client = openapi_client();
  fake.add_buyer_order(sale("B1", days_ago(2), R"({"OrderStatus": "待收货"})"));
  fake.add_buyer_order(sale("B1", days_ago(3)));
  fake.add_buyer_order(sale("B2", days_ago(4), R"({"OrderStatus": "交易取消"})"));
  fake.add_buyer_order(sale("", days_ago(5)));
  auto feed = client.fetch_buyer_orders_openapi(7);
  ASSERT_EQ(feed.items.size(), 2u);
  EXPECT_EQ(feed.items[0].order_id, "B1");
  EXPECT_EQ(feed.items[0].role, "buyer");
  EXPECT_TRUE(feed.items[0].flags.can_accept_offer);
  EXPECT_TRUE(feed.items[1].flags.is_cancelled);
  EXPECT_EQ(feed.total_record, 4);
  EXPECT_EQ(feed.page_count, 1);

  EcoFurnaceClient web = web_client();
  auto empty = web.fetch_seller_orders_openapi();
  EXPECT_TRUE(empty.items.empty() && empty.materials.empty());
  EXPECT_EQ(empty.total_record, 0);
  EXPECT_EQ(empty.page_count, 0);
  EXPECT_EQ(eco_test::eco_error_of([&] { web.fetch_buyer_orders_openapi(); }).message,
            "尚未填写 ECO 开放平台身份ID（PartnerId）");
  EXPECT_TRUE(fake.calls(SELLER_PATH).empty());
}

}  // namespace
