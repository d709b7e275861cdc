// The page loop and the three list fetches against a local fake of the platform.
#include <gtest/gtest.h>

#include "ledger_backend/clients/cs_contract/client.h"
#include "support/fake_platform.h"

namespace {

using common::Json;
using common::parse_json;
using cs_contract::CsContractClient;
using test_support::FakePlatform;
using test_support::PlatformAnswer;
using test_support::PlatformRequest;

const std::string kPlatformHost(config::CS_CONTRACT_HOST);

// `n` entries {"id": first, ...} (without a platform).
Json entries(int first, int n) {
  // Starting from an explicit array makes zero entries come out as [] and not as null.
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back({{"id", first + i}});
  return list;
}

// Lists page numbers in the order of the requests. A request without the parameter shows up as "?"
// and so fails the comparison visibly.
std::vector<std::string> pages_asked(const std::vector<PlatformRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.param("page").value_or("?"));
  return out;
}

// Tests share one replaceable fake. client() takes its transport from the fake that is current at
// the call, so a client made before restart() must not be used for the next row.
class CsContractPaging : public ::testing::Test {
 protected:
  CsContractClient client() {
    cs_contract::CsContractOptions options;
    options.transport = fake_->sender();
    options.token = "t";
    return CsContractClient(nullptr, options);
  }

  // Answers GET `path` with `pages[page]` (by the "page" parameter); other pages are empty.
  void serve_pages(const std::string& path, std::map<int, Json> pages) {
    // The handler owns the pages, since it runs after this function has returned.
    fake_->on("GET", path, [pages = std::move(pages)](const PlatformRequest& r) {
      // A request without a page number becomes page -1, which these tables do not hold, and gets
      // an empty list.
      int page = std::stoi(r.param("page").value_or("-1"));
      auto it = pages.find(page);
      return PlatformAnswer::json(200, it == pages.end() ? Json::array() : it->second);
    });
  }

  // A fresh fake for the next row of a table.
  void restart() { fake_ = std::make_unique<FakePlatform>(std::vector<std::string>{kPlatformHost}); }

  // Held by pointer so that restart() can replace the fake and drop its handlers and recorded
  // requests.
  std::unique_ptr<FakePlatform> fake_ = std::make_unique<FakePlatform>(std::vector<std::string>{kPlatformHost});
};

// Without a total, the loop ends at a page with fewer than 100 objects. With a total it goes on
// until that many entries are collected. In both cases a page that adds nothing new ends it. A
// total of 30 with pages of 10 therefore asks for page 3, because 20 is below 30, and the empty
// page 3 stops it.
TEST_F(CsContractPaging, StopRules) {
  const struct {
    const char* name;
    std::map<int, Json> pages;
    // Values below 1 act as 1, so the first page is fetched in any case.
    std::int64_t max_pages;
    std::vector<std::string> asked;
    // Entries kept after dropping non-objects and repeats, not the number the server sent.
    std::size_t items;
  } rows[] = {
      {"full bare pages go on, a short page stops", {{1, entries(0, 100)}, {2, entries(100, 99)}}, 20, {"1", "2"}, 199},
      {"empty page stops", {{1, entries(0, 100)}}, 20, {"1", "2"}, 100},
      {"non-objects count nowhere: 95 is short",
       {{1,
         [] {
           // The page has 100 elements but only 95 objects. Counting elements would make it look
           // full and lead to a request for page 2.
           Json l = entries(0, 95);
           for (int i = 0; i < 5; ++i) l.push_back(i);
           return l;
         }()}},
       20,
       {"1"},
       95},
      {"a page with nothing new stops", {{1, entries(0, 100)}, {2, entries(0, 100)}}, 20, {"1", "2"}, 100},
      {"total 250 asks for three pages",
       {{1, {{"total", 250}, {"items", entries(0, 100)}}},
        {2, {{"total", 250}, {"items", entries(100, 100)}}},
        {3, {{"total", 250}, {"items", entries(200, 50)}}},
        {4, {{"total", 250}, {"items", entries(250, 50)}}}},
       20,
       {"1", "2", "3"},
       250},
      {"with a total a short page does not stop",
       {{1, {{"total", 30}, {"items", entries(0, 10)}}}, {2, {{"total", 30}, {"items", entries(10, 10)}}}},
       20,
       {"1", "2", "3"},
       20},
      {"total 0 stops after page 1", {{1, {{"total", 0}, {"items", entries(0, 100)}}}}, 20, {"1"}, 100},
      {"negative total stops after page 1", {{1, {{"total", -1}, {"items", entries(0, 100)}}}}, 20, {"1"}, 100},
      {"total as digit text", {{1, {{"total", " 100 "}, {"items", entries(0, 100)}}}}, 20, {"1"}, 100},
      {"a count inside a bare list's entry is a total", {{1, Json::array({{{"id", 1}, {"count", 1}}})}}, 20, {"1"}, 1},
      {"page limit", {{1, entries(0, 100)}, {2, entries(100, 100)}, {3, entries(200, 100)}}, 2, {"1", "2"}, 200},
      {"page limit 0 gives one page", {{1, entries(0, 100)}, {2, entries(100, 100)}}, 0, {"1"}, 100},
      {"negative page limit gives one page", {{1, entries(0, 100)}, {2, entries(100, 100)}}, -3, {"1"}, 100},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    restart();
    serve_pages("/api/list", row.pages);
    auto result = client()._paginate("/api/list", row.max_pages);
    auto requests = fake_->requests();
    EXPECT_EQ(pages_asked(requests), row.asked);
    EXPECT_EQ(result.items.size(), row.items);
    // The page that ends the loop counts too, even when it is empty or repeats known entries.
    EXPECT_EQ(result.page_count, static_cast<std::int64_t>(row.asked.size()));
    EXPECT_EQ(result.raw_pages.size(), row.asked.size());
    // The page size defaults to 100 when the caller gives none.
    for (const auto& r : requests) EXPECT_EQ(r.param("size"), "100");
  }
}

// Platform spellings are unified before comparing, so order 7 from "youpin" and from "悠悠有品" is one
// entry, while order 1001 on BUFF and on c5 stays two. Entries without an id cannot be compared
// and are all kept.
TEST_F(CsContractPaging, DeduplicatesByPlatformAndId) {
  serve_pages("/api/list", {{1, parse_json(R"([
      {"orderId":1001,"platform":"BUFF"},{"orderId":1001,"platform":"c5"},
      {"orderId":7,"platform":"youpin"},{"name":"no id"},{"name":"no id"},
      {"record_id":"r","platform":"buff163"},{"id":"s","source":"steam"}])")},
                            {2, parse_json(R"([
      {"orderId":7,"platform":"悠悠有品"},{"orderId":1001,"platform":"网易BUFF"},{"name":"no id"}])")}});
  // A page size of 7 makes page 1 exactly full, so the loop goes on to page 2, where the
  // duplicates are.
  auto result = client()._paginate("/api/list", 5, 7);
  // Page 2 brought one new entry (the id-less one), so a short page 2 ends the loop.
  ASSERT_EQ(result.items.size(), 8u);
  EXPECT_EQ(result.items[7], parse_json(R"({"name":"no id"})"));
  EXPECT_EQ(result.page_count, 2);

  const struct {
    const char* entry;
    // Unified platform, a bar, then the id as text. A missing platform leaves the left side empty,
    // and an empty key marks an entry that is not deduplicated. A number keeps its written form,
    // so 1.0 gives "1.0", and BUFF163 stays apart from BUFF.
    std::string key;
  } keys[] = {
      {R"({"orderId":1001,"platform":"BUFF"})", "BUFF|1001"},
      {R"({"orderId":1001,"platform":" C5game "})", "C5|1001"},
      {R"({"orderId":7,"platform":"悠悠"})", "YOUYOU|7"},
      {R"({"record_id":"r","platform":"buff163"})", "BUFF163|r"},
      {R"({"id":1.0,"Platform":"Steam"})", "STEAM|1.0"},
      {R"({"OrderId":"x"})", "|x"},
      {R"({"platform":"BUFF"})", ""},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.entry);
    EXPECT_EQ(cs_contract::_entry_key(parse_json(k.entry)), k.key);
  }
}

TEST_F(CsContractPaging, PageZeroProbe) {
  // A server counting from 0: page 1 reports number 1, page 0 holds the first entries.
  serve_pages("/api/list", {{0, test_support::spring_page(entries(0, 2), 0, 2, 5)},
                            {1, test_support::spring_page(entries(2, 2), 1, 2, 5)},
                            {2, test_support::spring_page(entries(4, 1), 2, 2, 5)}});
  // The size is given both as the page size and among the extra parameters; the query check below
  // shows that it is sent once.
  auto result = client()._paginate("/api/list", 20, 2, {{"sort", "id"}, {"size", "2"}});
  // Page 1 reporting number 1 suggests that a page 0 exists, so it is probed before the loop goes
  // on. Pages 1 and 0 give 4 of 5 entries, and page 2 completes the total.
  EXPECT_EQ(pages_asked(fake_->requests()), (std::vector<std::string>{"1", "0", "2"}));
  ASSERT_EQ(result.items.size(), 5u);
  // Page 0 was asked second but comes first in the result, which keeps the server's order.
  EXPECT_EQ(result.items[0]["id"], 0);
  EXPECT_EQ(result.raw_pages[0]["number"], 0);
  EXPECT_EQ(result.page_count, 3);
  EXPECT_EQ(fake_->requests()[1].query, "page=0&size=2&sort=id");
}

// The probe needs a numeric number of 1 and a totalElements value on page 1. It is optional: a
// refused probe costs one request and leaves the result of page 1 as it was.
TEST_F(CsContractPaging, ProbeVariants) {
  const struct {
    const char* name;
    std::function<PlatformAnswer(int page)> answer;
    std::vector<std::string> asked;
    std::size_t items;
    // A refused probe is not counted, but one that was answered is, even when it brings no new
    // entry.
    std::int64_t page_count;
  } rows[] = {
      {"probe refused with a status is ignored",
       [](int page) {
         return page == 0 ? PlatformAnswer::json(500, {{"e", 1}})
                          : PlatformAnswer::json(200, test_support::spring_page(entries(0, 1), 1, 100, 1));
       },
       {"1", "0"},
       1,
       1},
      {"probe giving page 1 again ends the fetch after page 1",
       [](int) { return PlatformAnswer::json(200, test_support::spring_page(entries(0, 100), 1, 100, 500)); },
       {"1", "0"},
       100,
       2},
      {"number as text is no trigger",
       [](int) {
         Json page = test_support::spring_page(entries(0, 1), 1, 100, 1);
         page["number"] = "1";
         return PlatformAnswer::json(200, page);
       },
       {"1"},
       1,
       1},
      {"without totalElements no probe",
       [](int) {
         return PlatformAnswer::json(200, {{"number", 1}, {"content", entries(0, 1)}});
       },
       {"1"},
       1,
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    restart();
    // The fake answers purely by page number, so a row can treat the probe differently from page
    // 1.
    fake_->on("GET", "/api/list", [&](const PlatformRequest& r) { return row.answer(std::stoi(*r.param("page"))); });
    auto result = client()._paginate("/api/list", 3);
    EXPECT_EQ(pages_asked(fake_->requests()), row.asked);
    EXPECT_EQ(result.items.size(), row.items);
    EXPECT_EQ(result.page_count, row.page_count);
  }
}

TEST_F(CsContractPaging, FailuresEndTheFetch) {
  fake_->script("GET", "/api/list", {PlatformAnswer::json(200, entries(0, 100)), PlatformAnswer::json(500, {})});
  // The 100 entries of page 1 are lost with the exception; a caller does not get a partial list.
  EXPECT_THROW(client()._paginate("/api/list"), cs_contract::CsContractError);
  // A JSON reply without any list is an empty page, not an error.
  fake_->script("GET", "/api/other", {PlatformAnswer::json(200, {{"message", "none"}})});
  auto result = client()._paginate("/api/other");
  EXPECT_TRUE(result.items.empty());
  // The reply is kept among the raw pages although it gave no entries.
  EXPECT_EQ(result.raw_pages, std::vector<Json>{parse_json(R"({"message":"none"})")});
}

// An unreadable page must fail the fetch, because treating it as empty would end the loop with a
// list that looks complete. HTML and cut JSON are reported with their page number.
TEST_F(CsContractPaging, APageThatIsNotJsonFailsTheFetchNamingItsPage) {
  const std::string url = "https://" + kPlatformHost + "/api/sell-order/list";
  const std::string absent = "Orvane接口 GET " + url + " 返回了非 JSON 响应";
  const struct {
    const char* name;
    int bad_page;
    PlatformAnswer bad;
    bool read_as_absent;  // fails as any call whose body is absent, without naming the page
  } rows[] = {
      {"html on page 1", 1, PlatformAnswer::html(200, "<html>busy</html>"), false},
      {"html on page 2", 2, PlatformAnswer::html(200, "<html>busy</html>"), false},
      {"cut JSON on page 2", 2, PlatformAnswer::json_text(200, R"({"items": [{"id": 1)"), false},
      {"null on page 1", 1, PlatformAnswer::json_text(200, "null"), true},
      {"null on page 2", 2, PlatformAnswer::json_text(200, "null"), true},
      {"empty body on page 3", 3, PlatformAnswer::empty(200), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    restart();
    fake_->on("GET", "/api/sell-order/list", [&](const PlatformRequest& r) {
      const int page = std::stoi(*r.param("page"));
      // Good pages are full, have ids that do not repeat, and claim a total of 300, so the loop
      // has a reason to go on as far as page 3.
      return page == row.bad_page ? row.bad : PlatformAnswer::json(200, {{"total", 300}, {"items", entries(page * 100, 100)}});
    });
    try {
      client().fetch_sell_orders();
      ADD_FAILURE() << "the fetch returned";
    } catch (const cs_contract::CsContractError& e) {
      EXPECT_EQ(std::string(e.what()),
                row.read_as_absent
                    ? absent
                    : "Orvane接口 GET " + url + " 第 " + std::to_string(row.bad_page) + " 页返回了非 JSON 响应 (HTTP 200)");
      EXPECT_EQ(e.status(), 200);
      // Text that could not be parsed is still attached to the error, whereas null and an empty
      // body leave nothing to attach.
      EXPECT_EQ(e.payload_json().has_value(), !row.read_as_absent);
      EXPECT_EQ(e.request_url(), url);
    }
    // The fetch ends at the bad page, without a retry or a look at later pages.
    EXPECT_EQ(fake_->requests().size(), static_cast<std::size_t>(row.bad_page));
  }
}

// Page 1 has already shown that the endpoint exists, so a broken page 2 is a real failure and no
// reason to switch to the completed and pending lists.
TEST_F(CsContractPaging, AMalformedPageOfTheContractRecordsDoesNotFallBack) {
  fake_->on("GET", "/api/contract_record/all", [](const PlatformRequest& r) {
    return r.param("page") == "1" ? PlatformAnswer::json(200, {{"total", 150}, {"items", entries(0, 100)}})
                                  : PlatformAnswer::html(200, "<html/>");
  });
  EXPECT_THROW(client().fetch_contract_records(), cs_contract::CsContractError);
  // The list covers requests to any path, so it also shows that the other two endpoints were not
  // asked.
  EXPECT_EQ(pages_asked(fake_->requests()), (std::vector<std::string>{"1", "2"}));
}

// Unlike an unreadable page in the loop, an unreadable probe does not fail the fetch: page 1 has
// been read and stands alone.
TEST_F(CsContractPaging, AProbeThatIsNotJsonIsIgnoredLikeARefusedOne) {
  fake_->on("GET", "/api/list", [](const PlatformRequest& r) {
    return r.param("page") == "0" ? PlatformAnswer::html(200, "<html/>")
                                  : PlatformAnswer::json(200, test_support::spring_page(entries(0, 1), 1, 100, 1));
  });
  auto result = client()._paginate("/api/list", 3);
  EXPECT_EQ(pages_asked(fake_->requests()), (std::vector<std::string>{"1", "0"}));
  EXPECT_EQ(result.items.size(), 1u);
  EXPECT_EQ(result.page_count, 1);
}

TEST_F(CsContractPaging, OrderListsAreNormalized) {
  // Two reply shapes are covered: here the list sits in data.records with a total beside it, below
  // it sits directly under list.
  serve_pages("/api/purchase-orders",
              {{1, {{"data", {{"records", parse_json(R"([{"orderId":1,"price":"2.5"}])")}, {"total", 1}}}}}});
  serve_pages("/api/sell-order/list", {{1, parse_json(R"({"list":[{"dealId":9,"sellPrice":3}]})")}});
  auto purchases = client().fetch_purchase_orders();
  ASSERT_EQ(purchases.items.size(), 1u);
  // Ids become text and prices become numbers, whichever form the platform used: 1 turns into "1"
  // and "2.5" into 2.5.
  EXPECT_EQ(purchases.items[0].order_id, "1");
  EXPECT_EQ(purchases.items[0].price, 2.5);
  EXPECT_EQ(purchases.page_count, 1);
  auto sells = client().fetch_sell_orders();
  ASSERT_EQ(sells.items.size(), 1u);
  // The sell order has no orderId, so dealId supplies the id, and sellPrice supplies the gross
  // price.
  EXPECT_EQ(sells.items[0].order_id, "9");
  EXPECT_EQ(sells.items[0].gross_price, 3.0);
}

TEST_F(CsContractPaging, ContractRecordsFromAll) {
  // The first entry has no id and the second an empty status, the two things that the fallback
  // lists treat differently.
  serve_pages("/api/contract_record/all", {{1, parse_json(R"([{"name":"a"},{"recordId":"r1","status":""}])")}});
  auto result = client().fetch_contract_records();
  ASSERT_EQ(result.items.size(), 2u);
  EXPECT_EQ(result.items[0].record_id, "contract-record-0");  // kept without an id
  EXPECT_EQ(result.items[1].status, "");                      // no fallback status on this road
  // An answer from the combined list makes the completed list unnecessary, so it is not requested.
  EXPECT_TRUE(fake_->requests_to("GET", "/api/contract_record/completed").empty());
}

// These four statuses are taken to mean that the combined list is unavailable, so the records are
// put together from the completed and the pending list.
TEST_F(CsContractPaging, ContractRecordsFallBackOnMissingList) {
  for (int status : {400, 404, 405, 501}) {
    SCOPED_TRACE(status);
    restart();
    fake_->script("GET", "/api/contract_record/all", {PlatformAnswer::json(status, {{"e", 1}})});
    // Each entry tests one rule: a status of its own is kept, a state of 0 does not count as one,
    // an entry without any id is dropped, and contractRecordId and contractId serve as ids.
    serve_pages("/api/contract_record/completed", {{1, parse_json(R"([
        {"recordId":"a","status":"done"},{"id":"b","state":0},{"name":"no id"},
        {"contractRecordId":"c"},{"contractId":"k"}])")}});
    serve_pages("/api/contract_record/pending", {{1, parse_json(R"([
        {"recordId":"a","status":"waiting"},{"recordId":"p","Status":null}])")}});
    auto result = client().fetch_contract_records();
    std::vector<std::string> ids, statuses, raw_status;
    for (const auto& row : result.items) {
      ids.push_back(row.record_id);
      statuses.push_back(row.status);
    }
    // Completed records come first and win over pending ones. Record "a" is in both lists, appears
    // once and keeps "done" instead of "waiting".
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "k", "p"}));
    EXPECT_EQ(statuses, (std::vector<std::string>{"done", "completed", "completed", "completed", "pending"}));
    // The fallback status is written into the copy, where its key stood or at the end.
    EXPECT_EQ(result.items[1].raw_json, R"({"id": "b", "state": 0, "status": "completed"})");
    EXPECT_EQ(result.items[4].raw_json, R"({"recordId": "p", "Status": null, "status": "pending"})");
    // One page from each of the two lists; the refused combined request is not counted.
    EXPECT_EQ(result.page_count, 2);
  }
}

// A server error or a lost login says nothing about whether the combined list exists, so these
// errors reach the caller. Falling back would hide them behind a second set of requests.
TEST_F(CsContractPaging, ContractRecordsOtherFailuresDoNotFallBack) {
  fake_->script("GET", "/api/contract_record/all", {PlatformAnswer::json(500, {})});
  EXPECT_THROW(client().fetch_contract_records(), cs_contract::CsContractError);
  // 401 after the one refresh: also no fallback.
  fake_->script("GET", "/api/contract_record/all", {PlatformAnswer::json(401, {})});
  fake_->script("POST", "/api/auth/refresh-token", {PlatformAnswer::json(200, {{"token", "t2"}})});
  // client() sets no refresh token, so this client is built by hand to get through the refresh and
  // reach the 401 that remains after it.
  cs_contract::CsContractOptions options;
  options.transport = fake_->sender();
  options.refresh_token = "r";
  CsContractClient c(nullptr, options);
  try {
    c.fetch_contract_records();
    ADD_FAILURE();
  } catch (const cs_contract::CsContractError& e) {
    EXPECT_EQ(e.status(), 401);
  }
  // Both clients used the same fake, so this check covers the 500 case as well as the 401 case.
  EXPECT_TRUE(fake_->requests_to("GET", "/api/contract_record/completed").empty());
}

// The session is a single object, so it bypasses the page loop: the reply is returned whole, and
// the empty query shows that no page or size is sent.
TEST_F(CsContractPaging, EcoSessionIsOneRequest) {
  fake_->script("GET", "/api/eco-session", {PlatformAnswer::json(200, {{"session", "s"}})});
  EXPECT_EQ(client().fetch_eco_session(), parse_json(R"({"session":"s"})"));
  EXPECT_EQ(fake_->requests().size(), 1u);
  EXPECT_EQ(fake_->requests()[0].query, "");
}

}  // namespace
