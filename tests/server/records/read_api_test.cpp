// Record list, summary, health, analytics and CSV export through real HTTP.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger_backend/calc/analytics.h"
#include "ledger_backend/calc/summary.h"
#include "ledger_backend/recipe_engine/ranking.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/records/enrich.h"
#include "server/records/test_server.h"

namespace {

using common::Json;
using records_test::Response;
using records_test::TestServer;

// Six records whose sort times, periods, statuses and modes cover the filters.
//   id  period   time (occurred_at / created_at)   status        mode
//   1   第五期    2024-05-20 10:00:00              settled       sell
//   2   2024-05  2024-06-02 09:00:00              pending_sale  co_invest
//   3   第五期    2024-05-20 10:00:00              in_progress   sell
//   4   第六期    '' / 2024-04-01 00:00:00         settled       sell
//   5   第六期    '' / ''                          settled       sell
//   6   2024-05  2024-05-01 00:00:00              settled       self
void seed_ledger(const TestServer& server) {
  // The ids in the table above come from insertion order, so this must run once on an empty
  // ledger, and new rows belong at the end. 第七期 is given no records on purpose; the tests use it
  // as a known but empty period.
  db::LedgerConnection conn = server.connect();
  conn.execute_script(R"SQL(
    INSERT INTO periods (name, sort_order) VALUES ('第五期', 10), ('第六期', 20), ('第七期', 30), ('2024-05', 5);
    INSERT INTO furnace_records (period_name, recipe_name, mode, self_ratio, cost_b, value_c, output_name_d,
        output_value_e, output_sold_f, fee_rate, furnace_fee_g, sale_status, cd_label, note, is_excel_orphan,
        excel_row_num, occurred_at, created_at)
    VALUES
      ('第五期', 'AK-47 | 红线', 'sell', 0, 100, 120, '红线久经', 150, 140, 10, 10, 'settled', 'CD1', '', 0, 12,
       '2024-05-20 10:00:00', '2024-05-21 00:00:00'),
      ('2024-05', 'M4A1', 'co_invest', 0.5, 200, 210, '火蛇', 80, NULL, 10, 20, 'pending_sale', '', '合买', 0, NULL,
       '2024-06-02 09:00:00', '2024-06-02 09:00:00'),
      ('第五期', 'AWP', 'sell', 0, 0, 0, '', 0, NULL, 10, 0, 'in_progress', '', '', 1, NULL,
       '2024-05-20 10:00:00', '2024-05-20 10:00:00'),
      ('第六期', 'ak-47 x', 'sell', 0, 50, 60, '', 20, 10, 10, 5, 'settled', '', '=cmd', 0, NULL,
       '', '2024-04-01 00:00:00'),
      ('第六期', 'P90', 'sell', 0, 30, 30, '', 0, NULL, 10, 3, 'settled', '', '', 0, NULL, '', ''),
      ('2024-05', 'USP', 'self', 0, 40, 45, '', 60, 55, 7.5, 4.5, 'settled', '', 'own', 0, NULL,
       '2024-05-01 00:00:00', '2024-05-01 00:00:00');
  )SQL");
}

// Keeps the page's order, so comparing the result with a list checks sorting as well as filtering.
std::vector<std::int64_t> item_ids(const Json& page) {
  std::vector<std::int64_t> ids;
  for (const Json& item : page["items"]) ids.push_back(item["id"].get<std::int64_t>());
  return ids;
}

// Records 1 and 3 share a time, and 3 comes first in descending order although 1 was created
// later, so the id breaks the tie, not created_at. Record 4 has no occurred_at and sorts by
// created_at; record 5 has neither and counts as oldest.
TEST(ListRecords, FiltersSortAndPages) {
  TestServer server;
  seed_ledger(server);
  // Repeated or unknown furnace ids are harmless, and one too large for 64 bits matches nothing. A
  // lone comma is an empty selection and gives no records, whereas a blank value means no filter.
  // Search text is trimmed and ignores case, but period and status must match exactly.
  struct Case {
    const char* query;
    std::vector<std::int64_t> ids;
    // The number of matches before paging, so it can exceed the ids listed: page 2 with size 2
    // holds two ids out of 6, and page 99 holds none out of 6.
    std::int64_t total;
  } cases[] = {
      {"", {2, 3, 1, 6, 4, 5}, 6},
      {"?order=ASC", {5, 4, 6, 1, 3, 2}, 6},
      {"?order=%20asc%20", {5, 4, 6, 1, 3, 2}, 6},
      {"?order=", {2, 3, 1, 6, 4, 5}, 6},
      {"?furnace_ids=3,%207,3", {3}, 1},
      {"?furnace_ids=+1,-1,99999999999999999999", {1}, 1},
      {"?furnace_ids=,", {}, 0},
      {"?furnace_ids=%20", {2, 3, 1, 6, 4, 5}, 6},
      {"?period=%E7%AC%AC%E4%BA%94%E6%9C%9F", {3, 1}, 2},
      {"?period=%20%E7%AC%AC%E4%BA%94%E6%9C%9F", {}, 0},
      {"?status=settled&filter=pending_sale", {}, 0},
      {"?status=Settled", {}, 0},
      {"?status=settled", {1, 6, 4, 5}, 4},
      {"?filter=", {2, 3, 1, 6, 4, 5}, 6},
      {"?filter=self_or_co", {2, 6}, 2},
      {"?filter=need_cost", {3}, 1},
      {"?filter=orphan", {3}, 1},
      {"?search=AK-47", {1, 4}, 2},
      {"?search=%20ak-47%20", {1, 4}, 2},
      {"?search=%20%20", {2, 3, 1, 6, 4, 5}, 6},
      {"?search=%E7%AC%AC%E4%BA%94%E6%9C%9F%20ak", {1}, 1},
      {"?month=2024-05", {2, 3, 1, 6}, 4},
      {"?date_month=2024-05", {3, 1, 6}, 3},
      {"?date_from=2024-05-20&date_to=2024-05-20", {3, 1}, 2},
      {"?page=2&page_size=2", {1, 6}, 6},
      {"?page=99", {}, 6},
      {"?page=1000000000000&page_size=2000", {}, 6},
      {"?page_size=2000", {2, 3, 1, 6, 4, 5}, 6},
  };
  // The two month filters differ on record 2, which is dated June but sits in period 2024-05:
  // month also accepts the period name and finds it, while date_month looks at the date and leaves
  // it out. A range from a day to the same day covers that whole day.
  for (const auto& c : cases) {
    Response r = server.get(std::string("/api/records") + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " -> " << r.body;
    Json page = r.json();
    EXPECT_EQ(item_ids(page), c.ids) << c.query;
    EXPECT_EQ(page["total"], c.total) << c.query;
    // The summary covers the filtered set and not the page, otherwise its figures would change as
    // the user turns pages.
    EXPECT_EQ(page["summary"]["total_count"], c.total) << c.query;
  }
  Json page = server.get("/api/records?page=2&page_size=2").json();
  std::vector<std::string> keys;
  for (const auto& item : page.items()) keys.push_back(item.key());
  // Key order is checked too, so the JSON type has to keep insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"items", "total", "page", "page_size", "summary"}));
  EXPECT_EQ(page["page"], 2);
  EXPECT_EQ(page["page_size"], 2);
  // Enrichment: the lock list is decoded and the orphan flag is a boolean.
  Json orphan = server.get("/api/records?filter=orphan").json()["items"][0];
  EXPECT_EQ(orphan["is_excel_orphan"], true);
  EXPECT_EQ(orphan["user_locked_fields"], Json::array());
}

// Several queries carry two mistakes to pin down which is reported. A bad id list wins over a bad
// order, and a bad date over a bad filter. With page=0 and page_size=abc the answer is about
// page_size, because both numbers are parsed before either range is checked.
TEST(ListRecords, FirstFailingStepDecides) {
  TestServer server;
  seed_ledger(server);
  struct Case {
    const char* query;
    const char* message;
  } cases[] = {
      {"?furnace_ids=3,x&order=bad", "furnace_ids 必须是逗号分隔的整数"},
      {"?furnace_ids=3.0", "furnace_ids 必须是逗号分隔的整数"},
      {"?date_from=bad&filter=bad", "参数 date_from 必须是 YYYY-MM-DD 格式的日期"},
      {"?date_from=2024-05-10&date_to=2024-05-01", "开始日期不能晚于结束日期"},
      {"?filter=ALL", "未知的记录筛选条件: ALL"},
      {"?order=%20", "order 必须是 asc 或 desc"},
      {"?order=newest", "order 必须是 asc 或 desc"},
      {"?page=0", "page 必须从 1 开始"},
      {"?page_size=0", "page_size 必须在 1 到 2000 之间"},
      {"?page_size=2001", "page_size 必须在 1 到 2000 之间"},
      {"?page=abc", "参数 page 必须是整数"},
      {"?page=0&page_size=abc", "参数 page_size 必须是整数"},
  };
  // A blank order is refused here, while the test above accepts an empty one as the default; the
  // two must not be merged by trimming first.
  for (const auto& c : cases) {
    Response r = server.get(std::string("/api/records") + c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.error(), c.message) << c.query;
  }
}

// A key that matches no recipe is a valid filter with an empty result. It must not become an
// error, nor be dropped, which would return all six records.
TEST(ListRecords, UnknownRecipeKeyGivesNoRecords) {
  TestServer server;
  seed_ledger(server);
  Response r = server.get("/api/records?recipe_key=no-such-recipe");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["total"], 0);
}

TEST(Summary, ScopedSummaryPeriodsMonthsAndMeta) {
  TestServer server;
  seed_ledger(server);
  Json all = server.get("/api/summary").json();
  // The summary of the whole ledger is the one the list reports for every record.
  EXPECT_EQ(all["summary"], server.get("/api/records").json()["summary"]);
  std::vector<std::string> periods;
  for (const Json& p : all["periods"]) periods.push_back(p["period_name"].get<std::string>());
  // Sorted by sort_order, here 5, 10 and 20. 第七期 has sort_order 30 but no records, so it is left
  // out.
  EXPECT_EQ(periods, (std::vector<std::string>{"2024-05", "第五期", "第六期"}));
  EXPECT_EQ(all["periods"][1]["total_count"], 2);
  EXPECT_EQ(all["periods"][1]["sort_order"], 10);
  // 第五期 is the first row inserted into periods, hence id 1, although it is second in display
  // order.
  EXPECT_EQ(all["periods"][1]["period_id"], 1);
  // A period entry is the list's summary for that period with three fields added, so both
  // endpoints must get their figures from the same calculation.
  EXPECT_EQ(all["periods"][1], [&] {
    Json expected = server.get("/api/records?period=%E7%AC%AC%E4%BA%94%E6%9C%9F").json()["summary"];
    expected["period_name"] = "第五期";
    expected["sort_order"] = 10;
    expected["period_id"] = 1;
    return expected;
  }());
  std::vector<std::string> months;
  for (const Json& m : all["months"]) months.push_back(m["month"].get<std::string>());
  // Newest month first. Record 5 has no time at all and so belongs to no month.
  EXPECT_EQ(months, (std::vector<std::string>{"2024-06", "2024-05", "2024-04"}));
  // A month entry carries a chosen subset of the summary. Comparing the dumped text also fixes the
  // key order and the way numbers are written.
  EXPECT_EQ(common::dump_json(all["months"][1]), [&] {
    Json s = server.get("/api/records?date_month=2024-05").json()["summary"];
    return common::dump_json(Json{{"month", "2024-05"},
                                  {"total_count", s["total_count"]},
                                  {"settled_count", s["settled_count"]},
                                  {"pending_count", s["pending_count"]},
                                  {"true_total_profit", s["true_total_profit"]},
                                  {"realized_profit", s["realized_profit"]},
                                  {"total_cost_b", s["total_cost_b"]},
                                  {"win_rate", s["win_rate"]}});
  }());
  const Json& meta = all["meta"];
  // The expected text stops just before the workbook path, which depends on the test server, so
  // only that many characters are compared. Record 2 is the one pending and record 3 the one in
  // progress.
  const std::string meta_head =
      R"({"est_sell_fee_rate": 0.025, "default_period": "auto", "basis": "true", "period_filter": null, )"
      R"("date_from": null, "date_to": null, "month_filter": null, "date_month_filter": null, )"
      R"("pending_count": 1, "in_progress_count": 1, "record_count": 6, "all_record_count": 6, "excel_path": )";
  EXPECT_EQ(common::dump_json(meta).substr(0, meta_head.size()), meta_head);
  EXPECT_EQ(meta["record_count"], 6);
  EXPECT_EQ(meta["all_record_count"], 6);
  EXPECT_EQ(meta["excel_exists"], false);

  // 第六期 holds records 4 and 5, and the start date drops 5 because it has no time, leaving one. The
  // query also shows that an empty month means no filter, that the date is trimmed and that basis
  // is lowercased.
  Json scoped = server.get("/api/summary?period=%E7%AC%AC%E5%85%AD%E6%9C%9F&month=&date_from=%202024-04-01&basis=EXCEL").json();
  EXPECT_EQ(scoped["summary"]["total_count"], 1);
  // Periods and months ignore the scope, so a client can still offer the other choices after
  // filtering. The same split shows in the counts below: 1 record in scope, 6 in the ledger.
  EXPECT_EQ(scoped["periods"], all["periods"]);
  EXPECT_EQ(scoped["months"], all["months"]);
  EXPECT_EQ(scoped["meta"]["basis"], "excel");
  EXPECT_EQ(scoped["meta"]["period_filter"], "第六期");
  EXPECT_EQ(scoped["meta"]["date_from"], "2024-04-01");
  EXPECT_TRUE(scoped["meta"]["month_filter"].is_null());
  EXPECT_EQ(scoped["meta"]["record_count"], 1);
  EXPECT_EQ(scoped["meta"]["all_record_count"], 6);

  Response bad = server.get("/api/summary?date_from=2024-05-10&date_to=2024-05-01");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "开始日期不能晚于结束日期");
  // The value has the right shape but there is no month 13, so checking the digit pattern alone is
  // not enough.
  bad = server.get("/api/summary?month=2024-13");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "参数 month 必须是 YYYY-MM 格式的月份");
}

TEST(Summary, EmptyLedgerAndHealth) {
  TestServer server;
  Json summary = server.get("/api/summary").json();
  // An empty ledger gives the same summary object as calc does for no records, so clients find the
  // usual keys rather than null.
  EXPECT_EQ(summary["summary"], calc::summarize_records({}));
  EXPECT_EQ(summary["periods"], Json::array());
  EXPECT_EQ(summary["months"], Json::array());
  EXPECT_EQ(summary["meta"]["all_record_count"], 0);

  // An unknown query parameter must not stop the path from matching.
  Response health = server.get("/api/health?x=1");
  ASSERT_EQ(health.status, 200);
  EXPECT_EQ(health.body, common::dump_json(Json{{"ok", true},
                                                {"db_path", server.db_path()},
                                                {"excel_path", server.server().excel_path},
                                                {"excel_exists", false},
                                                {"record_count", 0}}));
  // The rows are added behind the running server's back, so the second answer shows that the count
  // is read per request and not kept from the first.
  seed_ledger(server);
  EXPECT_EQ(server.get("/api/health").json()["record_count"], 6);
}

TEST(Analytics, ReportWithAddedFigures) {
  TestServer server;
  seed_ledger(server);
  // An unknown basis is tolerated here, unlike in the CSV export, which answers 400.
  Response r = server.get("/api/analytics?basis=whatever");
  ASSERT_EQ(r.status, 200) << r.body;
  Json report = r.json();
  std::vector<std::string> keys;
  for (const auto& item : report.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"period_series", "recipe_ranking", "recipe_ranking_v2", "recipe_v2_meta",
                                            "self_or_co_summary", "non_standard_fee_summary", "segment_trend",
                                            "heatmap_by_period", "heatmap_scoped", "summary", "fee_distribution",
                                            "mode_breakdown", "period_order"}));
  EXPECT_EQ(report["summary"], server.get("/api/records").json()["summary"]);
  // Records 1, 3, 4 and 5 are sell, 2 is co_invest and 6 is self.
  EXPECT_EQ(common::dump_json(report["mode_breakdown"]), R"({"sell": 4, "co_invest": 1, "self": 1})");
  // Lists the known periods by sort_order, including 第七期, which the summary endpoint leaves out
  // for having no records.
  EXPECT_EQ(common::dump_json(report["period_order"]), R"(["2024-05", "第五期", "第六期", "第七期"])");

  // The endpoint's report is the one calc builds from the whole enriched records.
  {
    db::LedgerConnection conn = server.connect();
    const std::vector<Json> records = records::_enriched_records(conn);
    auto [ranking, meta] = recipe_engine::build_recipe_ranking_v2(conn, records);
    Json expected = calc::build_analytics(records, {"2024-05", "第五期", "第六期", "第七期"},
                                          calc::CollectionRanking{std::move(ranking), std::move(meta)});
    // Walks the keys that calc produced, so a figure the endpoint adds on top is not compared here
    // and needs a check of its own, like those above.
    for (const auto& item : expected.items()) EXPECT_EQ(report[item.key()], item.value()) << item.key();
  }

  // A period without records still gives a complete report: the mode counts keep their three keys
  // at zero, and the period order is the same as without a filter.
  Json scoped = server.get("/api/analytics?period=%E7%AC%AC%E4%B8%83%E6%9C%9F").json();
  EXPECT_EQ(scoped["summary"]["total_count"], 0);
  EXPECT_EQ(scoped["fee_distribution"], Json::array());
  EXPECT_EQ(common::dump_json(scoped["mode_breakdown"]), R"({"sell": 0, "co_invest": 0, "self": 0})");
  EXPECT_EQ(scoped["period_order"], report["period_order"]);

  Response bad = server.get("/api/analytics?date_from=2024-05-10&date_to=2024-05-01");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "开始日期不能晚于结束日期");
}

TEST(ExportCsv, FileHeadersAndFilters) {
  TestServer server;
  // The file starts with the UTF-8 byte order mark, which spreadsheet programs use to recognise
  // the encoding, and lines end in CRLF. An empty ledger still exports this header line.
  const std::string header =
      "\xEF\xBB\xBF账期,Excel行号,配方,模式,自占比例,成本B,价值C,产物D,出货价值E,出货卖出F,炉费模式,费率%,炉费G,额外调账,"
      "原表结算H,真实结算,命中,出售状态,CD,备注,来源\r\n";
  Response empty = server.get("/api/export/csv");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, header);
  EXPECT_EQ(empty.headers["content-type"], "text/csv; charset=utf-8");
  EXPECT_EQ(empty.headers["content-disposition"], "attachment; filename=\"ledger.csv\"");
  // The length counts bytes, not characters: the Chinese column names take three bytes per
  // character, and the byte order mark counts as well.
  EXPECT_EQ(empty.headers["content-length"], std::to_string(header.size()));
  EXPECT_EQ(empty.headers.count("cache-control"), 0u);
  // Header order is checked on the raw head, because the parsed map used above says nothing about
  // the order on the wire.
  EXPECT_LT(empty.head.find("Content-Type"), empty.head.find("Content-Length"));
  EXPECT_LT(empty.head.find("Content-Length"), empty.head.find("Content-Disposition"));

  seed_ledger(server);
  Response all = server.get("/api/export/csv");
  ASSERT_EQ(all.status, 200);
  // rfind with position 0 can match only at the start, so this is a prefix test. It must hold
  // before the loop below skips the header by its length.
  ASSERT_EQ(all.body.rfind(header, 0), 0u);
  std::vector<std::string> lines;
  // Cuts the rest at each CRLF and leaves the terminator out of the stored line, moving on by its
  // two characters.
  for (std::size_t pos = header.size(); pos < all.body.size();) {
    std::size_t end = all.body.find("\r\n", pos);
    lines.push_back(all.body.substr(pos, end - pos));
    pos = end + 2;
  }
  // An assertion rather than an expectation, since the lines are indexed below.
  ASSERT_EQ(lines.size(), 6u);
  // The first line is record 1 and the fourth is record 4, so the export does not follow the
  // list's newest-first order. The settlement and hit values come from the list endpoint, which
  // ties the two outputs together without repeating the formula here.
  const Json first = server.get("/api/records?furnace_ids=1").json()["items"][0];
  EXPECT_EQ(lines[0], "第五期,12,AK-47 | 红线,sell,0.0,100.0,120.0,红线久经,150.0,140.0,rate,10.0,10.0,0.0," +
                          common::format_float(first["settlement_excel_raw"].get<double>()) + "," +
                          common::format_float(first["settlement_true"].get<double>()) + "," +
                          first["hit_status"].get<std::string>() + ",settled,CD1,,manual");
  // The note "=cmd" is written with a leading apostrophe so that a spreadsheet shows it as text
  // instead of running it as a formula.
  EXPECT_NE(lines[3].find(",'=cmd,"), std::string::npos) << lines[3];

  // The line count leaves out the header, and a null error marks a request that must succeed. An
  // empty basis means the default but a single space is refused, and a bad date_month is reported
  // ahead of a bad basis. A period with a trailing space matches nothing and gives just the
  // header.
  struct Case {
    const char* query;
    int status;
    std::size_t lines;
    const char* error;
  } cases[] = {
      {"?basis=excel_raw", 200, 6, nullptr},
      {"?basis=%20EXCEL_RAW%20", 200, 6, nullptr},
      {"?basis=", 200, 6, nullptr},
      {"?basis=%20", 400, 0, "basis 非法"},
      {"?basis=excel", 400, 0, "basis 非法"},
      {"?basis=bad&date_month=x", 400, 0, "参数 date_month 必须是 YYYY-MM 格式的月份"},
      {"?period=%E7%AC%AC%E4%BA%94%E6%9C%9F", 200, 2, nullptr},
      {"?period=%E7%AC%AC%E4%BA%94%E6%9C%9F%20", 200, 0, nullptr},
      {"?month=2024-05", 200, 4, nullptr},
  };
  for (const auto& c : cases) {
    Response r = server.get(std::string("/api/export/csv") + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (c.error) {
      EXPECT_EQ(r.error(), c.error) << c.query;
      continue;
    }
    std::size_t count = 0;
    for (std::size_t pos = r.body.find("\r\n"); pos != std::string::npos; pos = r.body.find("\r\n", pos + 2)) ++count;
    // One CRLF more than the data rows, for the header: two records of 第五期 make three.
    EXPECT_EQ(count, c.lines + 1) << c.query;
    // The accepted basis values do not change the file. These queries have no other filter, so the
    // body must equal the full export byte for byte.
    if (std::string(c.query).find("basis") != std::string::npos) {
      EXPECT_EQ(r.body, all.body) << c.query;
    }
  }
}

}  // namespace
