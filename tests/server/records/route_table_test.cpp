// The API's route table: its order, what each path matches, and the refusal of a route that an
// earlier one would hide.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ledger_backend/server/route_table.h"

namespace {

using server::RouteTable;

// Two empty handlers with different addresses, so a test can tell from the pointer alone which
// route was matched.
void noop(server::RequestContext&) {}
void other(server::RequestContext&) {}

// The handler of the engine's route (verb, path), as listed in the table.
server::RouteHandler handler_of(const std::string& verb, const std::string& path) {
  for (const server::Route& route : server::api_routes().routes()) {
    if (route.verb == verb && route.path == path) return route.handler;
  }
  // A missing route is recorded as a failure without stopping the test. The null returned then
  // cannot pass unnoticed, even where two missing routes would compare equal.
  ADD_FAILURE() << verb << " " << path << " is not in the table";
  return nullptr;
}

// The comparison is between whole ordered lists, so a route that is added, dropped or moved in the
// table fails here until the expected list is changed to match.
TEST(RouteTable, TheEngineTableListsEveryRouteInMatchOrder) {
  const std::vector<std::string> expected = {
      "GET /api/health",
      "GET /api/summary",
      "GET /api/records",
      "POST /api/records",
      "PATCH /api/records/<id>",
      "DELETE /api/records/<id>",
      "POST /api/periods",
      "GET /api/analytics",
      "GET /api/recipe-meta/status",
      "POST /api/recipe-meta/refresh",
      "POST /api/import/excel",
      "GET /api/export/csv",
      "GET /api/settings",
      "PUT /api/settings",
      "POST /api/settings/test-cs-contract",
      "POST /api/settings/test-eco",
      "POST /api/settings/eco-rsa-generate",
      "POST /api/settings/eco-qr/start",
      "GET /api/settings/eco-qr/poll",
      "POST /api/sync/run",
      "GET /api/sync/status",
      "GET /api/sync/candidates",
      "POST /api/sync/bind-sell",
      "POST /api/sync/bind-purchase",
      "POST /api/sync/bind-reinvest",
      "POST /api/reconcile/bind-reinvest",
      "POST /api/sync/unbind-reinvest",
      "POST /api/reconcile/unbind-reinvest",
      "POST /api/sync/direct-orders",
      "GET /api/platform-orders",
      "GET /api/eco/orders",
      "GET /api/eco/orders/by-offer",
      "POST /api/eco/orders/send-offer",
      "POST /api/eco/orders/accept-offer",
      "POST /api/eco/orders/one-click",
      "GET /api/raw/purchases",
      "GET /api/raw/sells",
      "GET /api/raw/furnaces",
  };
  std::vector<std::string> listed;
  for (const server::Route& route : server::api_routes().routes()) {
    listed.push_back(route.verb + " " + route.path);
    // The route just pushed is the last in the list, so it names the entry whose handler is null.
    EXPECT_NE(route.handler, nullptr) << listed.back();
  }
  EXPECT_EQ(listed, expected);

  // The two reconcile paths are second names for the sync ones: each pair must share one handler,
  // whichever path a client calls.
  EXPECT_EQ(handler_of("POST", "/api/reconcile/bind-reinvest"), handler_of("POST", "/api/sync/bind-reinvest"));
  EXPECT_EQ(handler_of("POST", "/api/reconcile/unbind-reinvest"), handler_of("POST", "/api/sync/unbind-reinvest"));
}

// The rows cover the edges of an id: 007 reads as 7, the largest 64-bit value still matches and
// one more does not. A sign, a trailing slash or a percent-encoded digit such as %31 makes the
// path match nothing, and an id path matches only under PATCH and DELETE.
TEST(RouteTable, FindMatchesVerbAndPathExactlyAndReadsRecordIds) {
  struct Row {
    std::string verb;
    std::string path;
    std::optional<std::string> route;  // "VERB path" of the matched route; none for no match
    // Rows for plain routes leave this at 0, so the test also demands that a match without an id
    // reports 0.
    std::int64_t record_id = 0;
  } rows[] = {
      {"GET", "/api/health", "GET /api/health"},
      {"GET", "/api/health/", std::nullopt},
      {"GET", "/api/Health", std::nullopt},
      {"POST", "/api/health", std::nullopt},
      {"GET", "/api/periods", std::nullopt},
      {"PATCH", "/api/records/5", "PATCH /api/records/<id>", 5},
      {"PATCH", "/api/records/007", "PATCH /api/records/<id>", 7},
      {"DELETE", "/api/records/9223372036854775807", "DELETE /api/records/<id>", INT64_MAX},
      {"DELETE", "/api/records/9223372036854775808", std::nullopt},
      {"PATCH", "/api/records/99999999999999999999", std::nullopt},
      {"PATCH", "/api/records/", std::nullopt},
      {"PATCH", "/api/records/abc", std::nullopt},
      {"PATCH", "/api/records/-1", std::nullopt},
      {"PATCH", "/api/records/5/", std::nullopt},
      {"PATCH", "/api/records/%31", std::nullopt},
      {"GET", "/api/records/5", std::nullopt},
      {"PUT", "/api/records/5", std::nullopt},
      {"PATCH", "/api/records", std::nullopt},
      {"GET", "/api/raw/sells", "GET /api/raw/sells"},
      {"GET", "/api/raw/orders", std::nullopt},
  };
  for (const Row& row : rows) {
    const std::string label = row.verb + " " + row.path;
    std::optional<RouteTable::Match> match = server::api_routes().find(row.verb, row.path);
    // Stops the test on a mismatch, because the lines below read both optionals. Past this check
    // they are either both set or both empty.
    ASSERT_EQ(match.has_value(), row.route.has_value()) << label;
    if (!match) continue;
    // Splits at the first space: "PATCH /api/records/<id>" gives the verb PATCH, and the path
    // starts at index 6, one past the space.
    const std::string verb = row.route->substr(0, row.route->find(' '));
    EXPECT_EQ(match->handler, handler_of(verb, row.route->substr(verb.size() + 1))) << label;
    EXPECT_EQ(match->record_id, row.record_id) << label;
  }
}

// The lane a request goes to is read from its target as the handler reads it.
TEST(RouteTable, HeavyRequestsAreToldByTheRouteTheirTargetReaches) {
  struct Case {
    const char* verb;
    const char* target;
    bool heavy;
  };
  // The query string and the absolute form with scheme and host must not change the answer, while
  // the verb must: a GET of the export is heavy, a POST to the same path is not.
  const Case cases[] = {
      {"GET", "/api/export/csv", true},
      {"GET", "/api/export/csv?period=2031-01", true},
      {"GET", "http://127.0.0.1:8787/api/export/csv", true},
      {"GET", "/api/health", false},
      {"POST", "/api/export/csv", false},
      {"GET", "/index.html", false},
      {"GET", "http://127.0.0.1:8787/index.html", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server::is_heavy_request(c.verb, c.target), c.heavy) << c.verb << " " << c.target;
  }
}

// Each outcome depends on what was added before it, so the order of these calls is part of the
// test.
TEST(RouteTable, ARouteThatAnEarlierOneWouldHideIsRefused) {
  RouteTable table;
  table.add("GET", "/a", noop);
  table.add("POST", "/a", other);
  table.add("GET", "/api/records/x", noop);
  table.add_record_route("PATCH", noop);
  // Accepted because no record route for DELETE exists yet. It later makes the DELETE record route
  // fail, since that one could never receive id 12.
  table.add("DELETE", "/api/records/12", noop);
  table.add("PATCH", "/api/records/99999999999999999999", noop);  // no record id: never hidden

  EXPECT_THROW(table.add("GET", "/a", other), std::logic_error);
  // 012 reads as id 12, which the PATCH record route above already takes, so the literal path
  // could never be reached.
  EXPECT_THROW(table.add("PATCH", "/api/records/012", other), std::logic_error);
  EXPECT_THROW(table.add_record_route("PATCH", other), std::logic_error);
  EXPECT_THROW(table.add_record_route("DELETE", other), std::logic_error);
  // The six accepted calls above are the whole table; the four that threw left nothing behind.
  EXPECT_EQ(table.routes().size(), 6u) << "a refused route is not added";

  ASSERT_TRUE(table.find("POST", "/a"));
  // GET /a was added first with the other handler, so getting this one shows that the verb takes
  // part in the match.
  EXPECT_EQ(table.find("POST", "/a")->handler, &other);
  EXPECT_FALSE(table.find("PUT", "/a"));
}

}  // namespace
