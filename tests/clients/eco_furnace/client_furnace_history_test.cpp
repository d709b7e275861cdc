// The furnace history: single pages on both APIs, the paged walks and one furnace's detail.

#include <gtest/gtest.h>

#include <map>

#include "clients/eco_furnace/eco_client_fixture.h"

namespace {

using common::Json;
using eco_furnace::EcoFurnaceClient;
using eco_test::EcoClientTest;
using eco_test::J;

Json furnace(const std::string& id, const std::string& replace_time = "") {
  Json entry = Json::object();
  if (!id.empty()) entry["ID"] = id;
  entry["Title"] = "炉 " + id;
  if (!replace_time.empty()) entry["ReplaceTime"] = replace_time;
  return entry;
}

// The requests of MyFurnaceList as "state:page:size" texts, in order.
std::vector<std::string> list_requests(const test_support::FakeEcoPlatform& fake) {
  std::vector<std::string> out;
  for (const auto& call : fake.calls("/Api/Furnace/MyFurnaceList")) {
    std::string state =
        call.json().contains("HL_FurnaceState") ? common::dump_json(call.json()["HL_FurnaceState"]) : "-";
    out.push_back(state + ":" + common::dump_json(call.json()["PageIndex"]) + ":" +
                  common::dump_json(call.json()["PageSize"]));
  }
  return out;
}

std::vector<std::string> ids_of(const std::vector<eco_furnace::EcoFurnaceRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.furnace_id);
  return out;
}

TEST_F(EcoClientTest, OpenPlatformWalkPagesEveryStateAndKeepsEachFurnaceOnce) {
  EcoFurnaceClient client = openapi_client();
  // 25 furnaces pooling: more than one page of 20.
  for (int i = 1; i <= 25; ++i) fake.add_furnace("100", furnace("p" + std::to_string(i)));
  fake.add_furnace("200", furnace("dup", "2025-01-01 00:00:00"));
  // Completed, newest first; "dup" was met in state 200 already and is dropped here, but its
  // full date still steers the year of the rows after it.
  fake.add_furnace("400", furnace("c1", "2024-03-05 10:00:00"));
  fake.add_furnace("400", furnace("c2", "02-20 09:00:00"));
  fake.add_furnace("400", furnace("dup", "2022-12-31 23:00:00"));
  fake.add_furnace("400", furnace("c3", "12-28 08:00:00"));
  fake.add_furnace("400", furnace("c4", "06-01 08:00:00"));

  eco_furnace::EcoFurnaceHistory history = client.fetch_all_my_furnaces();
  EXPECT_EQ(list_requests(fake),
            (std::vector<std::string>{"100:1:20", "100:2:20", "200:1:20", "300:1:20", "400:1:20"}));
  std::vector<std::string> expected_ids;
  for (int i = 1; i <= 25; ++i) expected_ids.push_back("p" + std::to_string(i));
  for (const char* id : {"dup", "c1", "c2", "c3", "c4"}) expected_ids.push_back(id);
  EXPECT_EQ(ids_of(history.items), expected_ids);
  EXPECT_EQ(history.total_record, 5);  // the completed state's own total
  EXPECT_EQ(history.page_count, 5);
  EXPECT_EQ(history.raw_pages.size(), 5u);
  EXPECT_FALSE(history.full_history);

  std::map<std::string, std::string> replace;
  for (const auto& row : history.items) replace[row.furnace_id] = row.replace_time;
  EXPECT_EQ(replace["dup"], "2025-01-01 00:00:00");
  EXPECT_EQ(replace["c1"], "2024-03-05 10:00:00");
  EXPECT_EQ(replace["c2"], "2024-02-20 09:00:00");
  EXPECT_EQ(replace["c3"], "2022-12-28 08:00:00");
  EXPECT_EQ(replace["c4"], "2022-06-01 08:00:00");
  EXPECT_EQ(history.items.back().raw["_resolved_replace_time"], "2022-06-01 08:00:00");
}

TEST(EcoFurnaceWalk, OpenPlatformPageBudgets) {
  struct Row {
    std::int64_t max_pages;
    std::int64_t page_size;
    bool full_history;
    int completed_requests;
    const char* first_request;
  } rows[] = {
      {50, 20, false, 3, "400:1:20"}, {2, 20, false, 2, "400:1:20"},   {0, 20, false, 3, "400:1:20"},
      {4, 20, true, 4, "400:1:20"},   {0, 20, true, 7, "400:1:20"},    {1, 0, false, 1, "400:1:100"},
      {1, 5, false, 1, "400:1:20"},   {1, 500, false, 1, "400:1:100"},
  };
  for (const Row& row : rows) {
    test_support::FakeEcoPlatform platform;
    platform.register_partner(eco_test::PARTNER, eco_test::test_key_pair().public_key);
    platform.set_report_totals(false);
    for (int i = 1; i <= 120; ++i) platform.add_furnace("400", furnace("c" + std::to_string(i)));
    eco_furnace::EcoClientOptions options;
    options.session = platform.sender();
    options.partner_id = eco_test::PARTNER;
    options.rsa_private_key = eco_test::test_key_pair().private_key;
    EcoFurnaceClient walker(options);
    auto history = walker.fetch_all_my_furnaces(row.max_pages, row.page_size, row.full_history);
    auto requests = list_requests(platform);
    std::vector<std::string> completed(requests.begin() + 3, requests.end());
    ASSERT_FALSE(completed.empty());
    EXPECT_EQ(completed.size(), static_cast<std::size_t>(row.completed_requests))
        << row.max_pages << "/" << row.page_size << "/" << row.full_history;
    EXPECT_EQ(completed.front(), row.first_request) << row.max_pages << "/" << row.page_size;
    EXPECT_EQ(history.total_record, static_cast<std::int64_t>(history.items.size()));
  }
}

TEST_F(EcoClientTest, OpenPlatformStopsOnRepeatsZeroTotalsAndKeepsRowsWithoutId) {
  EcoFurnaceClient client = openapi_client();
  // A platform that serves the same full page of completed furnaces for every page number.
  Json same_page = Json::array();
  for (int i = 1; i <= 20; ++i) same_page.push_back(furnace("c" + std::to_string(i)));
  // Pooling: full pages of furnaces without an id, total 0 reported by the building state.
  Json anonymous = Json::array();
  for (int i = 1; i <= 20; ++i) anonymous.push_back(furnace(""));
  fake.set_override([&](const test_support::PlatformRequest& call) -> std::optional<test_support::PlatformAnswer> {
    if (call.path != "/Api/Furnace/MyFurnaceList") return std::nullopt;
    std::string state = common::dump_json(call.json()["HL_FurnaceState"]);
    Json data = {{"PageResult", Json::array()}};
    if (state == "100") data = {{"PageResult", anonymous}};
    if (state == "200") data = {{"PageResult", anonymous}, {"TotalRecord", 0}};
    if (state == "400") data = {{"PageResult", same_page}, {"TotalRecord", 999}};
    return test_support::PlatformAnswer::json(200, Json{{"ResultCode", 0}, {"ResultData", data}});
  });
  auto history = client.fetch_all_my_furnaces(20, 20, true);
  EXPECT_EQ(list_requests(fake),
            (std::vector<std::string>{"100:1:20",  "100:2:20",  "100:3:20",  "100:4:20",  "100:5:20",  "100:6:20",
                                      "100:7:20",  "100:8:20",  "100:9:20",  "100:10:20", "100:11:20", "100:12:20",
                                      "100:13:20", "100:14:20", "100:15:20", "100:16:20", "100:17:20", "100:18:20",
                                      "100:19:20", "100:20:20", "200:1:20",  "300:1:20",  "400:1:20",  "400:2:20"}));
  EXPECT_EQ(history.items.size(), 20u * 20u + 20u + 20u);
  EXPECT_EQ(history.total_record, 999);
}

TEST_F(EcoClientTest, OnePageOnEitherApi) {
  EcoFurnaceClient open = openapi_client();
  fake.add_furnace("400", furnace("c1"));
  struct Row {
    std::int64_t page_size;
    const char* state;
    const char* sent;
  } rows[] = {{0, "", "-:3:100"}, {5, " 400 ", "400:3:5"}, {500, "abc", "-:3:100"}, {-4, "4a", "-:3:1"}};
  for (const Row& row : rows) {
    auto page = open.fetch_my_furnace_list(3, row.page_size, row.state);
    EXPECT_EQ(list_requests(fake).back(), row.sent) << row.page_size << " " << row.state;
    EXPECT_EQ(page.page, 3);
    EXPECT_EQ(page.page_size, row.page_size);
  }
  auto first = open.fetch_my_furnace_list(1, 20, "400");
  ASSERT_EQ(first.items.size(), 1u);
  EXPECT_EQ(first.items[0].furnace_id, "c1");
  EXPECT_EQ(first.total_record, 1);

  EcoFurnaceClient web = web_client();
  auto web_page = web.fetch_my_furnace_list(2, 7, "abc");
  auto calls = fake.calls("/Api/Furnace/MyHLList");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].params,
            (std::vector<std::pair<std::string, std::string>>{
                {"GameId", "730"}, {"PageIndex", "2"}, {"PageSize", "7"}, {"HL_FurnaceState", "abc"}}));
  EXPECT_TRUE(web_page.items.empty());
  EXPECT_EQ(web_page.total_record, 0);
}

TEST_F(EcoClientTest, WebWalkStopsAtTheReportedTotalOrAShortPage) {
  EcoFurnaceClient client = web_client();
  // Pages of 3 while the platform reports 5 rows: the short second page ends the walk by the
  // total, not by its length; without totals a short page ends it.
  fake.set_override([](const test_support::PlatformRequest& call) -> std::optional<test_support::PlatformAnswer> {
    if (call.path != "/Api/Furnace/MyHLList") return std::nullopt;
    int page = std::stoi(*call.param("PageIndex"));
    Json rows = Json::array();
    for (int i = 0; i < (page <= 2 ? 2 : 0); ++i)
      rows.push_back(furnace("w" + std::to_string(page) + std::to_string(i)));
    return test_support::PlatformAnswer::json(200, Json{{"ResultData", {{"PageResult", rows}, {"TotalRecord", "5"}}}});
  });
  auto history = client.fetch_all_my_furnaces(10, 3);
  EXPECT_EQ(history.page_count, 3);  // the third page came back empty
  EXPECT_EQ(history.items.size(), 4u);
  EXPECT_EQ(history.total_record, 5);

  fake.set_override(nullptr);
  fake.set_report_totals(false);
  for (int i = 1; i <= 5; ++i) fake.add_furnace(i % 2 ? "400" : "100", furnace("f" + std::to_string(i)));
  auto plain = client.fetch_all_my_furnaces(10, 3);
  EXPECT_EQ(ids_of(plain.items), (std::vector<std::string>{"f1", "f2", "f3", "f4", "f5"}));
  EXPECT_EQ(plain.page_count, 2);
  EXPECT_FALSE(plain.total_record.has_value());
  EXPECT_EQ(client.fetch_all_my_furnaces(0, 3).page_count, 1);
}

TEST_F(EcoClientTest, DetailOverTheWebApiEvenWithAPartnerId) {
  fake.add_furnace("400", J(R"({"ID": 42, "Title": "合成", "ReplaceTime": "2024-05-01 10:00:00"})"));
  fake.register_partner(eco_test::PARTNER, eco_test::test_key_pair().public_key);
  fake.set_web_tokens("tok-1", "ref-1");
  eco_furnace::EcoClientOptions options = routed();
  options.partner_id = eco_test::PARTNER;
  options.token = "tok-1";
  EcoFurnaceClient client(options);

  auto row = client.fetch_furnace_detail("42");
  EXPECT_EQ(row.furnace_id, "42");
  EXPECT_EQ(row.title, "合成");
  EXPECT_EQ(row.raw["Title"], "合成");
  EXPECT_EQ(fake.calls("/Api/Furnace/FurnaceDetail").at(0).param("FurnaceID"), "42");

  // Result data that is no object: the row comes from the whole answer, the id from the argument.
  answer_json("/Api/Furnace/FurnaceDetail", R"({"ResultCode": 0, "ResultData": null, "Title": "整体"})");
  auto fallback = client.fetch_furnace_detail(" 77 ");
  EXPECT_EQ(fallback.furnace_id, "77");
  EXPECT_EQ(fallback.title, "整体");
  EXPECT_EQ(fallback.raw, J(R"({"ResultCode": 0, "ResultData": null, "Title": "整体"})"));
}

TEST_F(EcoClientTest, AFailingPageFailsTheWholeWalk) {
  EcoFurnaceClient client = openapi_client();
  for (int i = 1; i <= 30; ++i) fake.add_furnace("400", furnace("c" + std::to_string(i)));
  fake.set_override([](const test_support::PlatformRequest& call) -> std::optional<test_support::PlatformAnswer> {
    if (call.json().value("PageIndex", 0) == 2)
      return test_support::PlatformAnswer::json(200, Json{{"ResultCode", 6001}});
    return std::nullopt;
  });
  auto error = eco_test::eco_error_of([&] { client.fetch_all_my_furnaces(); });
  EXPECT_EQ(error.message, "请求过于频繁，请稍后重试（6001: 错误码 6001）");
}

}  // namespace
