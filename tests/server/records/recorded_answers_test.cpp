// A fixed set of requests to the records and reports routes on a small generated ledger, each
// answer held as its status, length and SHA-256 in recorded_answers.txt: any change of a byte of
// an answer (body, content type, disposition, caching) fails here. The ledger holds the odd stored
// values SQLite allows, so the answers cover the lenient readings as well as the plain ones.
//
// To record the answers anew (only when a change of the answers is intended):
//   QUENLO_RECORD_ANSWERS=<dir> build/server_records_tests --gtest_filter='RecordedAnswers.*'
// writes <dir>/recorded_answers.txt (copy it over the checked-in one) and every answer in full to
// <dir>/answers.txt for review.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ledger_backend/common/crypto.h"
#include "server/records/test_server.h"
#include "support/temp_dir.h"

namespace {

using records_test::Response;
using records_test::TestServer;

// Each literal is SQL source text pasted straight into the INSERT, so a text value carries its own
// single quotes and a bare 7 or NULL does not. The draw is uniform over the list, so writing a
// literal twice doubles its chance.
struct RecordedColumn {
  const char* name;
  std::vector<const char*> literals;
};

// The order of columns and the length of each list are part of the recording: generate() makes one
// draw per column per row, so adding, removing or moving an entry changes which values the rows
// get, and the digests have to be recorded anew.
const std::vector<RecordedColumn>& recorded_columns() {
  static const std::vector<RecordedColumn> cols = {
      {"period_name", {"'第五期'", "'第五期'", "'第六期'", "'2024-05'", "'2024-06'", "''", "2024"}},
      {"recipe_name", {"'AK-47 | 红线'", "'M4A1'", "''", "'未命名'", "'ak-47 x'", "7", "'a\"b'"}},
      {"mode", {"'sell'", "'sell'", "'sell'", "'self'", "'co_invest'", "'other'", "''"}},
      {"self_ratio", {"0", "0", "0.5", "'0.5'", "'abc'", "1.5"}},
      {"cost_b", {"100", "0", "-5", "' 12.5 '", "'x'", "''", "2.675", "600"}},
      {"value_c", {"120", "0", "'abc'", "105.555", "1000", "210"}},
      {"output_name_d", {"'红线久经'", "'/'", "''", "'  AK  '", "'火蛇'"}},
      {"output_value_e", {"150", "0", "80", "'90'", "'bad'", "12.345", "1500"}},
      {"output_sold_f", {"NULL", "NULL", "140", "''", "'90'", "0", "1400"}},
      {"fee_rate", {"10", "10", "7.5", "'8'", "0", "10.49"}},
      {"fee_mode", {"'rate'", "'rate'", "'manual'", "'flat'", "''"}},
      {"furnace_fee_g", {"10", "0", "12.345", "'3'", "'z'", "50"}},
      {"extra_adjust", {"0", "0", "0.001", "'abc'", "'-5'", "'=cmd'", "-2.5"}},
      {"manual_settlement_override", {"NULL", "NULL", "NULL", "-500", "'x'", "0"}},
      {"sale_status", {"'settled'", "'settled'", "'pending_sale'", "'in_progress'", "'archived'", "''"}},
      {"cd_label", {"''", "''", "'CD1'", "'=SUM(A1)'", "'-1.5'", "'a,b'", "'q\"uote'", "'line'||char(10)||'x'", "5"}},
      {"note", {"''", "''", "'  '", "'合买'", "'=cmd'", "0", "'n,ote'"}},
      {"source", {"'manual'", "'excel'", "'eco_sync'"}},
      {"is_excel_orphan", {"0", "0", "0", "1", "'yes'"}},
      {"user_locked_fields", {"'[]'", "'[]'", "'[\"cost_b\", \"note\"]'", "'not json'", "'[\"中文\"]'"}},
  };
  return cols;
}

// Returns a quoted time in about eight of ten cases and an odd value otherwise. A regular time
// uses four draws in all, an odd one two, so the branch taken also shifts everything drawn after
// it. Remainders 2, 1 and 3 give hour 16, day 11 and month 6, that is '2024-06-11 16:00:00'.
std::string recorded_time_literal(std::mt19937& rng) {
  if (rng() % 10 < 8) {
    // One draw per statement, in the order the recorded answers were generated with.
    const int hour = static_cast<int>(rng() % 3) * 8;
    const int day = 1 + static_cast<int>(rng() % 3) * 10;
    const int month = 3 + static_cast<int>(rng() % 4);
    char text[40];
    std::snprintf(text, sizeof text, "'2024-%02d-%02d %02d:00:00'", month, day, hour);
    return text;
  }
  // These cover empty text, surrounding blanks, text that is no date, a bare integer and a month
  // without a day.
  const char* odd[] = {"''", "' 2024-05-02 08:00:00 '", "'garbage'", "20240501", "'2024-05'"};
  return odd[rng() % (sizeof odd / sizeof odd[0])];
}

// Builds the ledger that every request reads. It has to finish and commit before the first
// request, because rows become visible to other connections only with the commit. Each record gets
// the same updated_at, which the test later uses to tell untouched rows from written ones.
void generate(const TestServer& server) {
  db::LedgerConnection conn = server.connect();
  // OR IGNORE skips a row that would break a uniqueness constraint instead of failing the whole
  // script.
  conn.execute_script(R"SQL(
    INSERT OR IGNORE INTO periods (name, sort_order) VALUES ('第五期', 10), ('第六期', 20), ('第七期', 30),
      ('2024-05', 5);
    INSERT INTO skin_collections2 (en_name, zh_name, collection_name, rarity_name) VALUES
      ('Zeta Test | Alpha', 'Zeta 测试 | 甲', '测试 收藏品', '保密级'),
      ('Zeta Test | Beta', 'Zeta 测试 | 乙', '另一收藏品', '保密级');
  )SQL");
  // The standard fixes the output sequence of mt19937 for a given seed, but not that of its
  // distributions. Taking remainders directly therefore gives the same ledger with every standard
  // library.
  std::mt19937 rng(20240501);
  std::string names;
  for (const RecordedColumn& c : recorded_columns()) names += std::string(c.name) + ", ";
  names += "excel_row_num, occurred_at, created_at, updated_at";
  const char* slot_names[] = {"Zeta Test | Alpha (Field-Tested)", "Zeta Test | Beta", "Unknown Skin"};
  for (int i = 1; i <= 40; ++i) {
    std::string values;
    for (const RecordedColumn& c : recorded_columns()) values += std::string(c.literals[rng() % c.literals.size()]) + ", ";
    // About one record in four gets a row number, and i + 1 keeps these numbers distinct.
    values += rng() % 4 == 0 ? std::to_string(i + 1) : "NULL";
    // The two times are drawn in separate statements because each call advances the generator.
    // created_at draws first although occurred_at comes first in the VALUES list; swapping these
    // lines would swap the stored times.
    const std::string created_at = recorded_time_literal(rng);
    const std::string occurred_at = recorded_time_literal(rng);
    values += ", " + occurred_at + ", " + created_at + ", '2024-07-01 00:00:00'";
    conn.execute("INSERT INTO furnace_records (" + names + ") VALUES (" + values + ")");
    // Zero, one or two materials, so some records have none at all.
    const int slots = static_cast<int>(rng() % 3);
    for (int s = 0; s < slots; ++s) {
      // Slot 0 takes its name from the parity of i and makes no draw; a second slot draws one of
      // the three names. Using i as furnace_record_id relies on the records getting the ids 1 to
      // 40 in insertion order.
      conn.execute(
          "INSERT INTO furnace_materials (furnace_record_id, slot_index, hash_name, item_name, match_status) "
          "VALUES (?, ?, ?, '', 'matched')",
          {i, s, slot_names[s == 0 ? i % 2 : rng() % 3]});
    }
  }
  conn.commit();
}

// An empty body also makes the test pass false as the last argument of TestServer::request.
struct Request {
  const char* method;
  std::string target;
  std::string body;
};

// Already percent-encoded, so reads() can append it to a query string as it stands.
const char* const KEY_ALPHA = "%E4%BF%9D%E5%AF%86%E7%BA%A7%7CNM%7C%5B%22%E6%B5%8B%E8%AF%95%20%E6%94%B6%E8%97%8F%E5%93%81%22%5D";

// Answers are matched with the recorded lines by position, so a new request belongs where its line
// will stand in the recorded file. The list makes 36 record queries, 10 report queries on three
// routes each and one health check: 67 requests.
std::vector<Request> reads() {
  std::vector<Request> out;
  // Page 9 of 7 starts at row 56 of a 40-record ledger, past the end, and page sizes 2000 and 2001
  // lie on either side of the accepted limit.
  for (const std::string& query : std::vector<std::string>{
           "", "?order=asc", "?order=%20ASC%20", "?page=2&page_size=7", "?page=9&page_size=7", "?page_size=2000",
        "?filter=pending_sale", "?filter=in_progress", "?filter=settled&order=asc", "?filter=self_or_co",
        "?filter=need_cost", "?filter=need_note", "?filter=orphan", "?filter=non_standard_fee", "?status=archived",
        "?status=settled&filter=need_note", "?search=%20AK%20", "?search=%E7%AC%AC%E4%BA%94%E6%9C%9F",
        "?period=%E7%AC%AC%E4%BA%94%E6%9C%9F", "?period=2024", "?month=2024-05", "?date_month=2024-04&order=asc",
        "?date_from=2024-04-01&date_to=2024-05-31", "?furnace_ids=1,%202,3,50,+7,-1", "?furnace_ids=5",
        "?recipe_key=__mixed__", "?recipe_key=__unmaterialized__&order=asc",
        std::string("?recipe_key=") + KEY_ALPHA + "&filter=settled", "?filter=bad", "?order=newest", "?page=0",
        "?page_size=abc", "?page_size=2001", "?furnace_ids=1,x", "?date_from=2024-02-30",
        "?date_from=2024-05-10&date_to=2024-05-01"}) {
    out.push_back({"GET", "/api/records" + query, ""});
  }
  for (const std::string& query : std::vector<std::string>{
           "", "?period=%E7%AC%AC%E4%BA%94%E6%9C%9F", "?period=2024", "?month=2024-05", "?date_month=2024-06",
        "?date_from=2024-03-01&date_to=2024-04-30", "?basis=EXCEL_RAW", "?basis=bad", "?month=2024-13",
        "?date_from=2024-05-10&date_to=2024-05-01"}) {
    for (const char* route : {"/api/summary", "/api/analytics", "/api/export/csv"}) {
      out.push_back({"GET", route + query, ""});
    }
  }
  out.push_back({"GET", "/api/health", ""});
  return out;
}

// These run in order against one ledger, so later entries depend on earlier ones: the second
// DELETE of record 7 meets a record the first has already addressed, and the period 第五期 exists
// from generate(). Id 999 is beyond the 40 generated records and the few posted here.
std::vector<Request> writes() {
  return {
      {"POST", "/api/records",
       R"({"period_name": "第七期", "recipe_name": "新配方", "cost_b": "88.5", "value_c": 90, "output_value_e": 120,
           "fee_rate": 8, "note": "手动", "occurred_at": "2024-06-03"})"},
      {"POST", "/api/records",
       R"({"period_name": "auto", "mode": "co_invest", "self_ratio": 2, "output_value_e": 50, "output_sold_f": 45,
           "occurred_at": "2024-6-4T7:05:09", "sale_status": "settled", "cd_label": "=1+1"})"},
      {"POST", "/api/records", R"({"period_name": "第七期", "fee_rate": 101, "occurred_at": "2024-06-03"})"},
      {"POST", "/api/records", R"({"period_name": "第七期", "mode": "gift", "occurred_at": "2024-06-03"})"},
      {"POST", "/api/records", R"({"period_name": "第七期", "cost_b": 1e13, "occurred_at": "2024-06-03"})"},
      {"POST", "/api/records", R"({"period_name": "第七期", "occurred_at": "2024-02-30"})"},
      {"POST", "/api/records", R"({"period_name": "第七期", "occurred_at": "2024-06-03 25:00:00"})"},
      {"POST", "/api/records", R"([1, 2])"},
      {"PATCH", "/api/records/3", R"({"cost_b": 77, "note": "改过", "output_sold_f": null})"},
      {"PATCH", "/api/records/4", R"({"period_name": "AUTO", "occurred_at": "2024-05-09 10:11:12"})"},
      {"PATCH", "/api/records/5", R"({"output_value_e": 0, "sale_status": "in_progress", "fee_mode": "manual"})"},
      {"PATCH", "/api/records/6", R"({"self_ratio": "abc"})"},
      {"PATCH", "/api/records/999", R"({"note": "x"})"},
      {"POST", "/api/periods", R"({"name": " 第八期 "})"},
      {"POST", "/api/periods", R"({"name": "第五期"})"},
      {"POST", "/api/periods", R"({"name": "  "})"},
      {"POST", "/api/periods", R"({"name": "Auto"})"},
      {"DELETE", "/api/records/7", ""},
      {"DELETE", "/api/records/7", ""},
  };
}

// The answer as compared: status, the headers that belong to the answer, and the body, with the
// server's data directory and the write time stamps of the database clock replaced.
std::string answer_text(const TestServer& server, const Response& r) {
  std::string text = std::to_string(r.status) + "\n";
  // The fixed order of names makes the text independent of the order in which the server sent its
  // headers; a header that is absent adds no line.
  for (const char* name : {"content-type", "content-length", "content-disposition", "cache-control"}) {
    auto it = r.headers.find(name);
    if (it != r.headers.end()) text += std::string(name) + ": " + it->second + "\n";
  }
  std::string body = r.body;
  const std::string dir = server.db_path().substr(0, server.db_path().rfind('/'));
  // Each round searches from the start again. The loop ends because the replacement does not
  // contain the directory it replaces.
  for (std::size_t at; (at = body.find(dir)) != std::string::npos;) body.replace(at, dir.size(), "<dir>");
  return text + "\n" + body;
}

// Matches the two keys only with a full date and time as their value, so null or an odd stored
// text stays and is still compared. "updated_at": "2024-07-02 09:08:07" becomes "updated_at":
// "<now>".
std::string stamp_free(const std::string& text) {
  static const std::regex stamp(R"re("(created_at|updated_at)": "\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")re");
  return std::regex_replace(text, stamp, "\"$1\": \"<now>\"");
}

// Runs the reads on the generated ledger, then the writes, then the same reads again, so that the
// effect of the writes on lists and reports is covered too. That makes 67 + 19 + 67 = 153 answers,
// gathered first and compared afterwards.
TEST(RecordedAnswers, SameBytesAsRecorded) {
  ::testing::internal::CaptureStderr();  // the mixed furnaces' warnings
  TestServer server;
  generate(server);
  std::vector<std::pair<std::string, std::string>> answers;  // request line, answer
  auto run = [&](const Request& request, bool stamped) {
    const Response r = server.request(request.method, request.target, request.body, !request.body.empty());
    std::string answer = answer_text(server, r);
    if (stamped) answer = stamp_free(answer);
    // The label leaves the body out, so several POST requests share one label and are told apart
    // by position alone.
    answers.emplace_back(std::string(request.method) + " " + request.target, std::move(answer));
  };
  for (const Request& request : reads()) run(request, false);
  for (const Request& request : writes()) run(request, true);
  {
    // The written records get fixed time stamps, so that the reports after the writes can be compared.
    db::LedgerConnection conn = server.connect();
    // Rows still carrying the updated_at that generate() stored are left alone. The inner block
    // ends this connection before the second round of reads.
    conn.execute("UPDATE furnace_records SET created_at = '2024-07-02 00:00:00', updated_at = '2024-07-02 00:00:00' "
                 "WHERE updated_at != '2024-07-01 00:00:00'");
    conn.commit();
  }
  for (const Request& request : reads()) run(request, false);
  ::testing::internal::GetCapturedStderr();

  std::string digests;
  for (const auto& [line, answer] : answers) {
    digests += common::to_hex(common::sha256(answer)) + " " + std::to_string(answer.size()) + " " + line + "\n";
  }
  // Setting the variable turns the run into a recording, which ends in a skip so that it does not
  // count as a passed comparison.
  if (const char* dir = std::getenv("QUENLO_RECORD_ANSWERS")) {
    test_support::write_file(std::string(dir) + "/recorded_answers.txt", digests);
    std::string full;
    for (const auto& [line, answer] : answers) full += "=== " + line + "\n" + answer + "\n";
    test_support::write_file(std::string(dir) + "/answers.txt", full);
    GTEST_SKIP() << "answers recorded in " << dir;
  }

  const std::string expected =
      test_support::read_file(std::string(LEDGER_SOURCE_DIR) + "/tests/server/records/recorded_answers.txt");
  std::istringstream lines(expected);
  std::string line;
  std::size_t index = 0;
  for (; std::getline(lines, line); ++index) {
    // This one is an ASSERT because the next line indexes answers. The digest check below is an
    // EXPECT, so one run reports every answer that differs.
    ASSERT_LT(index, answers.size()) << "more answers recorded than requests made";
    const auto& [request, answer] = answers[index];
    const std::string got = common::to_hex(common::sha256(answer)) + " " + std::to_string(answer.size()) + " " + request;
    EXPECT_EQ(got, line) << answer.substr(0, 600);
  }
  // Catches a recorded file that ends too early; an empty one would otherwise pass without a
  // single comparison.
  EXPECT_EQ(index, answers.size()) << "fewer answers recorded than requests made";
}

}  // namespace
