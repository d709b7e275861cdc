// The typed read paths answer byte for byte what the object-based paths answered (kept as the
// reference in reference_reports.h): list pages under several filters and sorts, the summary, the
// analytics report and the CSV export, over generated ledgers whose stored values include the odd
// ones SQLite allows: texts in REAL columns, blobs, integers and reals in text columns, values
// that do not read as numbers or times, lock lists that are not lists.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ledger_backend/recipe_engine/classify.h"
#include "server/records/reference_reports.h"
#include "server/records/test_server.h"

namespace {

using records_test::Response;
using records_test::TestServer;
using Query = std::map<std::string, std::string>;

// Pools of SQL literals per column; a record draws one literal from each.
struct Column {
  const char* name;
  std::vector<std::string> literals;
};

std::vector<Column> columns(bool legacy) {
  // NULL only where the current schema allows it; the legacy table allows it everywhere.
  const std::string null_or_empty = legacy ? "NULL" : "''";
  return {
      {"period_name",
       {"'第五期'", "'第五期'", "'第六期'", "'2024-05'", "'2024-06'", "'第1第2'", "''", "x'e7acac'", "2024", "5.5"}},
      {"recipe_name", {"'AK-47 | 红线'", "'M4A1'", "''", "'未命名'", "'ak-47 x'", "0", "7", "x'41'", "'a\"b'", null_or_empty}},
      {"mode", {"'sell'", "'sell'", "'sell'", "'self'", "'co_invest'", "'other'", "''", "1", "x'00'", null_or_empty}},
      {"self_ratio", {"0", "0", "0.5", "'0.5'", "'abc'", "1.5", "-0.2", "x'01'", "1", "0.9999999999"}},
      {"cost_b",
       {"100", "0", "-5", "' 12.5 '", "'inf'", "'x'", "''", "x'01'", "1e300", "9e999", "-0.0", "2.675", "'１２'", "600"}},
      {"value_c", {"120", "0", "'abc'", "105.555", "'nan'", "x'02'", "1000", "210"}},
      {"output_name_d", {"'红线久经'", "'/'", "' / '", "''", "'  AK  '", "0", "char(9)||'X'", "'火蛇'"}},
      {"output_value_e", {"150", "0", "80", "'90'", "'bad'", "1e-7", "12.345", "1500", null_or_empty}},
      {"output_sold_f", {"NULL", "NULL", "NULL", "140", "'nan'", "''", "'90'", "0", "x'03'", "1400"}},
      {"fee_rate", {"10", "10", "7.5", "'8'", "'inf'", "0", "10.49", "x'04'", null_or_empty}},
      {"fee_mode", {"'rate'", "'rate'", "'rate'", "'manual'", "'flat'", "''", "1", "0"}},
      {"furnace_fee_g", {"10", "0", "12.345", "'3'", "'z'", "2.675", "50"}},
      {"extra_adjust", {"0", "0", "0", "0.001", "'0.0011'", "'abc'", "'-5'", "'=cmd'", "9e999", "-2.5"}},
      {"manual_settlement_override", {"NULL", "NULL", "NULL", "NULL", "-500", "'x'", "'12'", "0"}},
      {"sale_status",
       {"'settled'", "'settled'", "'pending_sale'", "'in_progress'", "'archived'", "''", "''", "3", "x'04'", "'Settled'"}},
      {"cd_label",
       {"''", "''", "''", "'CD1'", "'=SUM(A1)'", "'+1'", "'-1.5'", "'@x'", "char(9)||'x'", "'a,b'", "'q\"uote'",
        "'line'||char(10)||'break'", "5", "'-１２'", "char(13)||'r'", "x'2b31'", "1.5"}},
      {"note", {"''", "''", "''", "'  '", "'合买'", "'=cmd'", "0", "'n,ote'", "char(13)||'x'", "'[产物回炉→#12]'"}},
      {"source", {"'manual'", "'excel'", "'-x'", "'eco_sync'"}},
      {"is_excel_orphan", {"0", "0", "0", "1", "2", "'yes'", "''", "x'00'", "0.0"}},
      {"user_locked_fields",
       {"'[]'", "'[]'", "'[]'", "'[\"cost_b\", \"note\"]'", "'not json'", "''", "'{\"a\":1}'", "'5'", "0", "x'5b5d'",
        "'[1,2]'", "'[\"中文\"]'", "' [] '"}},
  };
}

std::string time_literal(std::mt19937& rng) {
  const int roll = static_cast<int>(rng() % 100);
  if (roll < 75) {
    // Few distinct values, so that equal times are common.
    const int month = 1 + static_cast<int>(rng() % 8);
    const int day = 1 + static_cast<int>(rng() % 3) * 10;
    const int hour = static_cast<int>(rng() % 3) * 8;
    char text[40];
    std::snprintf(text, sizeof text, "'2024-%02d-%02d %02d:00:00'", month, day, hour);
    return text;
  }
  const char* odd[] = {"''", "' 2024-05-02 08:00:00 '", "'2024-13-40 00:00:00'", "'garbage'", "20240501",
                       "2024.5",  "x'3230'",                 "'２０２４-05-01'",     "'2024-05'"};
  return odd[rng() % (sizeof odd / sizeof odd[0])];
}

// A ledger of `count` generated records, with a small skin catalogue and material slots that put
// furnaces into recipe, mixed and unmaterialized buckets. The legacy variant replaces the record
// table by one of an older shape: other column order, the late columns at the end, and most
// columns without a declared type, so that they keep integers and reals in text fields.
void generate(const TestServer& server, bool legacy, int count) {
  db::LedgerConnection conn = server.connect();
  if (legacy) {
    conn.execute_script(R"SQL(
      DROP TABLE furnace_records;
      CREATE TABLE furnace_records (
        id INTEGER PRIMARY KEY AUTOINCREMENT, period_name, recipe_name, mode, self_ratio REAL, cost_b REAL,
        value_c, output_name_d TEXT, output_value_e REAL, output_sold_f REAL, fee_rate, fee_mode,
        furnace_fee_g REAL, extra_adjust, manual_settlement_override REAL, sale_status, cd_label, note TEXT, source,
        eco_furnace_id TEXT, eco_formula_id TEXT, contract_record_id TEXT, matched_sell_order_id TEXT,
        result_asset_id TEXT, excel_row_num, is_excel_orphan, user_locked_fields, occurred_at, created_at,
        updated_at TEXT, output_wear TEXT, output_hash_name TEXT, reinvested_to_furnace_id INTEGER);
    )SQL");
  }
  conn.execute_script(R"SQL(
    INSERT OR IGNORE INTO periods (name, sort_order) VALUES ('第五期', 10), ('第六期', 20), ('第七期', 30),
      ('2024-05', 5), ('第1第2', 40);
    INSERT INTO skin_collections2 (en_name, zh_name, collection_name, rarity_name) VALUES
      ('Zeta Test | Alpha', 'Zeta 测试 | 甲', '测试 收藏品', '保密级'),
      ('Zeta Test | Beta', 'Zeta 测试 | 乙', '另一收藏品', '保密级'),
      ('Zeta Test | Gamma', '', '另一收藏品', '受限级');
  )SQL");
  std::mt19937 rng(legacy ? 1234 : 4321);
  const std::vector<Column> cols = columns(legacy);
  std::string names;
  for (const Column& c : cols) names += std::string(c.name) + ", ";
  names += "excel_row_num, occurred_at, created_at";
  const char* slot_names[] = {"Zeta Test | Alpha (Field-Tested)", "Zeta Test | Beta", "StatTrak™ Zeta Test | Alpha",
                              "Zeta Test | Gamma", "Unknown Skin", "配方材料 #1"};
  for (int i = 1; i <= count; ++i) {
    std::string values;
    for (const Column& c : cols) values += c.literals[rng() % c.literals.size()] + ", ";
    const int row_roll = static_cast<int>(rng() % 10);
    values += row_roll == 0 ? std::to_string(i + 1) : row_roll == 1 ? "'r" + std::to_string(i) + "'" : "NULL";
    values += ", " + time_literal(rng) + ", " + time_literal(rng);
    conn.execute("INSERT INTO furnace_records (" + names + ") VALUES (" + values + ")");
    const int slots = static_cast<int>(rng() % 4);
    for (int s = 0; s < slots; ++s) {
      // Mostly one skin per furnace, so that recipe buckets form; sometimes a second one.
      const char* name = slot_names[(s == 0 || rng() % 3 != 0) ? i % 2 : rng() % 6];
      conn.execute(
          "INSERT INTO furnace_materials (furnace_record_id, slot_index, hash_name, item_name, match_status) "
          "VALUES (?, ?, ?, '', 'matched')",
          {i, s, name});
    }
  }
  conn.commit();
}

std::string encode(const Query& query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const auto& [name, value] : query) {
    out += out.empty() ? "?" : "&";
    for (const std::string* part : {&name, &value}) {
      for (unsigned char c : *part) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
          out += static_cast<char>(c);
        } else {
          out += '%';
          out += hex[c >> 4];
          out += hex[c & 15];
        }
      }
      if (part == &name) out += '=';
    }
  }
  return out;
}

const std::string KEY_RECOIL = "保密级|NM|[\"测试 收藏品\"]";

const std::vector<Query> kListQueries = {
    {},
    {{"order", "asc"}},
    {{"order", " ASC "}},
    {{"page", "2"}, {"page_size", "7"}},
    {{"page", "3"}, {"page_size", "150"}, {"order", "asc"}},
    {{"page", "99"}},
    {{"page_size", "2000"}},
    {{"filter", "pending_sale"}},
    {{"filter", "in_progress"}},
    {{"filter", "settled"}, {"order", "asc"}},
    {{"filter", "self_or_co"}},
    {{"filter", "need_cost"}},
    {{"filter", "need_note"}},
    {{"filter", "orphan"}},
    {{"filter", "non_standard_fee"}},
    {{"status", "archived"}},
    {{"status", "settled"}, {"filter", "need_note"}},
    {{"search", " AK "}},
    {{"search", "第五期 ak"}},
    {{"search", "5"}},
    {{"period", "第五期"}},
    {{"period", "2024"}},
    {{"month", "2024-05"}},
    {{"date_month", "2024-05"}, {"order", "asc"}},
    {{"date_from", "2024-03-01"}, {"date_to", "2024-06-30"}},
    {{"furnace_ids", "1, 2,3,50,+7,-1"}},
    {{"recipe_key", "__mixed__"}},
    {{"recipe_key", "__unmaterialized__"}, {"order", "asc"}},
    {{"recipe_key", KEY_RECOIL}, {"filter", "settled"}},
    {{"filter", "bad"}},
    {{"order", "newest"}},
    {{"page", "0"}},
    {{"page_size", "abc"}},
    {{"furnace_ids", "1,x"}},
    {{"date_from", "2024-02-30"}},
};

const std::vector<Query> kReportQueries = {
    {},
    {{"period", "第五期"}},
    {{"period", "5.5"}},
    {{"month", "2024-05"}},
    {{"date_month", "2024-06"}},
    {{"date_from", "2024-02-01"}, {"date_to", "2024-05-31"}},
    {{"basis", "EXCEL_RAW"}},
    {{"basis", "bad"}},
    {{"month", "2024-13"}},
    {{"date_from", "2024-05-10"}, {"date_to", "2024-05-01"}},
};

void expect_same(const Response& typed, const reference_reports::handlers_v0::Answer& reference,
                 const std::string& target) {
  EXPECT_EQ(typed.status, reference.status) << target << "\n" << typed.body.substr(0, 400);
  if (reference.status == 500) return;  // the body carries a random reference
  ASSERT_EQ(typed.body.size(), reference.body.size()) << target;
  if (typed.body == reference.body) return;
  std::size_t at = 0;
  while (typed.body[at] == reference.body[at]) ++at;
  const std::size_t from = at > 200 ? at - 200 : 0;
  ADD_FAILURE() << target << ": first difference at byte " << at << "\ntyped:     " << typed.body.substr(from, 400)
                << "\nreference: " << reference.body.substr(from, 400);
}

void compare_everything(const TestServer& server) {
  namespace ref = reference_reports::handlers_v0;
  db::LedgerConnection conn = server.connect();
  for (const Query& query : kListQueries) {
    const std::string target = "/api/records" + encode(query);
    expect_same(server.get(target), ref::list(conn, query), target);
  }
  for (const Query& query : kReportQueries) {
    std::string target = "/api/summary" + encode(query);
    expect_same(server.get(target), ref::summary(conn, query, server.server().excel_path), target);
    target = "/api/analytics" + encode(query);
    expect_same(server.get(target), ref::analytics(conn, query), target);
    target = "/api/export/csv" + encode(query);
    expect_same(server.get(target), ref::csv(conn, query), target);
  }
}

TEST(TypedRows, AnswersMatchTheObjectPathsOnOddStoredValues) {
  ::testing::internal::CaptureStderr();  // the mixed furnaces' warnings
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy table" : "current table");
    TestServer server;
    generate(server, legacy, 400);
    compare_everything(server);
  }
  ::testing::internal::GetCapturedStderr();
}

// The generated records do exercise the odd paths; without them the comparison above proves less.
TEST(TypedRows, GeneratedLedgerHoldsEveryStorageClassInTheReadColumns) {
  TestServer server;
  generate(server, true, 400);
  db::LedgerConnection conn = server.connect();
  for (const char* column : {"period_name", "recipe_name", "mode", "cost_b", "value_c", "sale_status", "cd_label",
                             "is_excel_orphan", "user_locked_fields", "occurred_at"}) {
    std::set<std::string> types;
    conn.for_each_row(std::string("SELECT DISTINCT typeof(") + column + ") FROM furnace_records", {},
                      [&](const db::Row& row) {
                        types.insert(row[0].get<std::string>());
                        return true;
                      });
    EXPECT_GE(types.size(), 3u) << column;
  }
  auto key_count = [&](const std::string& key) {
    return server.get("/api/records" + encode({{"recipe_key", key}})).json()["total"].get<int>();
  };
  ::testing::internal::CaptureStderr();
  EXPECT_GT(key_count("__mixed__"), 0);
  EXPECT_GT(key_count("__unmaterialized__"), 0);
  EXPECT_GT(key_count(KEY_RECOIL), 0);
  ::testing::internal::GetCapturedStderr();
}

// A record whose note or output name is a true value that is not text cannot be computed: both
// paths fail the whole request alike.
TEST(TypedRows, UncomputableRecordFailsEveryReportAlike) {
  for (const char* odd : {"note = x'00'", "output_name_d = x'35'"}) {
    SCOPED_TRACE(odd);
    TestServer server;
    generate(server, true, 20);
    {
      db::LedgerConnection conn = server.connect();
      conn.execute(std::string("UPDATE furnace_records SET ") + odd + " WHERE id = 7");
      conn.commit();
    }
    compare_everything(server);
    EXPECT_EQ(server.get("/api/records").status, 500);
  }
}

}  // namespace
