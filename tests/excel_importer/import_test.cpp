/*
 * Runs the workbook import end to end: a workbook assembled from XML fragments is written to disk,
 * imported into a database file, and the result is read back through separate connections, so the
 * assertions see what was committed. The ledger file and the workbook path are the state shared
 * within one test; rewriting the book between two imports changes the input while the earlier
 * records stay. The cases go from a normal import through skipping, forced replacement, failures
 * and overlapping runs to a totals failure after the commit.
 */
#include "ledger_backend/excel_importer/importer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "excel_importer/xlsx_builder.h"
#include "ledger_backend/common/crypto.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/db/settings.h"
#include "ledger_backend/excel_importer/row_mapping.h"
#include "support/temp_dir.h"

namespace excel_importer {
namespace {

using common::Json;

// One worksheet row of inline-string and number cells: {column letter(s), text}.
std::string row_xml(int row, const std::vector<std::pair<std::string, std::string>>& cells) {
  // Numbers are written as inline strings too, so no shared string table is needed. The text is
  // not XML-escaped, so callers must not pass an ampersand or an opening angle bracket. For
  // example, row 63 with {"B", "10"} becomes a row whose only cell is B63 holding 10.
  std::string out = "<row r=\"" + std::to_string(row) + "\">";
  for (const auto& [col, text] : cells) {
    out += "<c r=\"" + col + std::to_string(row) + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
  }
  return out + "</row>";
}

// googletest builds a new fixture object for each test, so the directory, the ledger and the book
// never carry over from one test to another.
class ImportTest : public ::testing::Test {
 protected:
  // Only the paths are set here. A test that needs a workbook must call write_book before
  // import().
  void SetUp() override {
    db_path_ = dir_.file("ledger.db");
    book_path_ = dir_.file("book.xlsx");
  }

  // A second call replaces the earlier book at the same path, which is how the forced imports get
  // different rows.
  void write_book(const std::string& rows_xml) { test_support::write_file(book_path_, xlsx_test::workbook(xlsx_test::sheet_xml(rows_xml))); }

  // A workbook with data in every period, headers, rows outside the ranges, and the special rows.
  std::string standard_rows() const {
    // Seven of these fifteen rows are imported: 4, 63, 67, 71, 289, 292 and 398. Rows 3, 5 and 70
    // are headers, the last one although its period name has blanks around it. Rows 1, 68, 207,
    // 399 and 100000 lie outside the ranges; the last four carry 99 in B, a value no imported row
    // has.
    return row_xml(1, {{"B", "title row"}}) + row_xml(3, {{"A", "第一期"}, {"B", "成本"}}) +
           row_xml(4, {{"A", "配方甲"}, {"B", "100"}, {"C", "120"}, {"D", "产物"}, {"E", "150"}, {"F", "140"}, {"G", "15"}}) +
           row_xml(5, {{"A", "第二期"}, {"B", "成本"}}) +  // any period name is a header
           row_xml(63, {{"B", "10"}}) + row_xml(67, {{"B", "20"}, {"E", "30"}}) + row_xml(68, {{"B", "99"}}) +
           row_xml(70, {{"A", " 第三期 "}, {"B", "x"}}) + row_xml(71, {{"B", "5"}, {"J", "自己"}}) +
           row_xml(207, {{"B", "99"}}) + row_xml(289, {{"B", "7"}}) + row_xml(292, {{"B", "8"}}) +
           row_xml(398, {{"B", "9"}}) + row_xml(399, {{"B", "99"}}) + row_xml(100000, {{"B", "99"}});
  }

  // Opens its own connection per call, so two imports share nothing but the ledger file.
  // Exceptions pass through for the tests to catch.
  Json import(bool force = false) {
    auto conn = db::init_db(db_path_);
    return import_excel(conn, book_path_, force);
  }

  // The condition is pasted into the SQL as it stands; the default keeps all rows. Ordering by id
  // gives insertion order, which the callers rely on when they compare lists or take the last
  // element.
  std::vector<Json> records(const std::string& where = "1 = 1") {
    auto conn = db::init_db(db_path_);
    std::vector<Json> out;
    for (const auto& row : conn.execute("SELECT * FROM furnace_records WHERE " + where + " ORDER BY id")) out.push_back(row.to_object());
    return out;
  }

  // Gives "name=sort_order" strings, lowest sort order first, so one comparison checks the names,
  // their numbers and that no other period exists.
  std::vector<std::string> period_rows() {
    auto conn = db::init_db(db_path_);
    std::vector<std::string> out;
    for (const auto& row : conn.execute("SELECT name, sort_order FROM periods ORDER BY sort_order, name")) {
      out.push_back(row["name"].get<std::string>() + "=" + std::to_string(row["sort_order"].get<std::int64_t>()));
    }
    return out;
  }

  // The two extras are appended inside the parentheses of the statement, so a non-empty one must
  // begin with a comma and both must name the same number of columns.
  void add_manual_record(const std::string& extra_columns = "", const std::string& extra_values = "") {
    auto conn = db::init_db(db_path_);
    conn.execute("INSERT INTO furnace_records (period_name, recipe_name, cost_b, source" + extra_columns +
                 ") VALUES ('手工', 'm', 1000, 'manual'" + extra_values + ")");
    // Committed here because the tests and the import look at this record through other
    // connections.
    conn.commit();
  }

  test_support::TempDir dir_;
  std::string db_path_;
  std::string book_path_;
};

TEST_F(ImportTest, ImportsTheDataRowsOfTheFivePeriodsReadOnly) {
  write_book(standard_rows());
  struct stat before {};
  ASSERT_EQ(::stat(book_path_.c_str(), &before), 0);
  // The digest would miss a rewrite with identical bytes; the modification time, compared below
  // down to the nanosecond, covers that.
  const std::string digest = common::sha256_file_hex(book_path_);

  const Json result = import();

  EXPECT_EQ(result["imported"], 7);
  EXPECT_EQ(result["skipped"], false);
  EXPECT_EQ(result["integrity_before"]["sha256"], digest);
  EXPECT_EQ(result["integrity_after"], result["integrity_before"]);
  // Collected in iteration order, so the comparison fails on a reordered key as well as on a
  // missing or extra one.
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"imported", "skipped", "excel_raw_total", "true_total", "integrity_before",
                                            "integrity_after"}));

  // Records come in id order, so this string pins both which rows were taken and that they were
  // inserted in sheet order.
  std::string seen;
  for (const Json& r : records()) {
    seen += std::to_string(r["excel_row_num"].get<int>()) + ":" + r["period_name"].get<std::string>() + " ";
  }
  EXPECT_EQ(seen, "4:第一期 63:第一期 67:第一期 71:第二期 289:第三期 292:第四期 398:第五期 ");
  // One sample for each special case: row 63 gets a fixed override, row 289 is marked as an
  // orphan, row 67 has 30 in E but nothing in F and so waits for its sale, and row 71 has the self
  // note with only B filled.
  EXPECT_EQ(records("excel_row_num = 63")[0]["manual_settlement_override"], -500.0);
  EXPECT_EQ(records("excel_row_num = 289")[0]["is_excel_orphan"], 1);
  EXPECT_EQ(records("excel_row_num = 67")[0]["sale_status"], "pending_sale");
  EXPECT_EQ(records("excel_row_num = 71")[0]["mode"], "self");
  EXPECT_EQ(period_rows(), (std::vector<std::string>{"第一期=10", "第二期=20", "第三期=30", "第四期=40", "第五期=50"}));

  // The workbook is untouched, and no file appeared beside it.
  struct stat after {};
  ASSERT_EQ(::stat(book_path_.c_str(), &after), 0);
  EXPECT_EQ(common::sha256_file_hex(book_path_), digest);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  std::size_t entries = 0;
  // Adds one for each name starting with "book". The ledger and files named after it start
  // differently and are not counted, so 1 means the workbook alone.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) entries += e.path().filename().string().rfind("book", 0) == 0;
  EXPECT_EQ(entries, 1u);

  // The totals are those of the whole ledger.
  auto conn = db::init_db(db_path_);
  // Recomputed from the stored rows on a new connection; the doubles are compared exactly, without
  // a tolerance.
  const auto [raw, real] = _ledger_totals(conn);
  EXPECT_EQ(result["excel_raw_total"].get<double>(), raw);
  EXPECT_EQ(result["true_total"].get<double>(), real);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_FALSE(conn.manual_mode());
}

TEST_F(ImportTest, SkipsWithoutForceAndReplacesOnlyWorkbookRecordsWithIt) {
  {
    // The inner block ends this connection before the import opens its own. The import would
    // otherwise give this period 30, as the previous test shows.
    auto conn = db::init_db(db_path_);
    db::ensure_period(conn, "第三期", 99);  // an existing period keeps its sort order
  }
  write_book(standard_rows());
  import();
  add_manual_record();
  const auto first_ids = records("source = 'excel'");

  // Not forced: skipped before parsing, so even an unreadable workbook does not matter.
  test_support::write_file(book_path_, "not a zip any more");
  const Json skipped = import();
  EXPECT_EQ(skipped["imported"], 0);
  EXPECT_EQ(skipped["skipped"], true);
  // Even a skipped import hashes the file, although these bytes could not be parsed.
  EXPECT_TRUE(skipped["integrity_after"].contains("sha256"));
  EXPECT_EQ(records("source = 'excel'").size(), 7u);

  // Forced: the workbook records are replaced with new ids, the manual record stays, periods stay.
  write_book(row_xml(10, {{"B", "1"}}) + row_xml(300, {{"B", "2"}}));
  const Json forced = import(true);
  EXPECT_EQ(forced["imported"], 2);
  const auto now = records("source = 'excel'");
  ASSERT_EQ(now.size(), 2u);
  // The lowest new id lies above the highest old one, which shows that rows were inserted anew and
  // not updated in place.
  EXPECT_GT(now[0]["id"].get<std::int64_t>(), first_ids.back()["id"].get<std::int64_t>());
  EXPECT_EQ(records("source = 'manual'").size(), 1u);
  // The second workbook has no rows for most periods, yet their entries remain; 第三期 comes last
  // because it kept 99.
  EXPECT_EQ(period_rows(), (std::vector<std::string>{"第一期=10", "第二期=20", "第四期=40", "第五期=50", "第三期=99"}));
}

TEST_F(ImportTest, FailuresLeaveTheLedgerAsItWas) {
  // Missing workbook: file-not-found even when the import would be skipped.
  write_book(standard_rows());
  import();
  std::filesystem::remove(book_path_);
  try {
    import();
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    // std::system_error usually appends the text of its code to what(). Equality demands the bare
    // message, while the code must still compare as a missing file.
    EXPECT_EQ(std::string(e.what()), "找不到原始 Excel 文件: " + book_path_);
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }

  // A forced import whose insert fails after the delete: every old workbook record survives.
  const auto before = records();
  // Row number 300 now belongs to a manual record, which a forced import does not delete, so
  // inserting workbook row 300 clashes once the old workbook records are gone. The snapshot was
  // taken before this call and therefore holds workbook records only.
  add_manual_record(", excel_row_num", ", 300");
  write_book(row_xml(10, {{"B", "1"}}) + row_xml(300, {{"B", "2"}}));
  EXPECT_THROW(import(true), db::DatabaseError);
  EXPECT_EQ(records("source = 'excel'"), before);
  auto conn = db::init_db(db_path_);
  // The same failure on a connection the test keeps, because import() hides its own. After the
  // throw it must be out of the transaction and back in its normal mode.
  EXPECT_THROW(import_excel(conn, book_path_, true), db::DatabaseError);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_FALSE(conn.manual_mode());
}

TEST_F(ImportTest, NoDataRowsIsRefusedAndCreatesNoPeriod) {
  // Each row drops out for its own reason: 4 is a header, 5 has nothing in B to G, 68 falls
  // between two ranges and 500 lies past the last.
  write_book(row_xml(4, {{"A", "第一期"}, {"B", "成本"}}) + row_xml(5, {{"A", "配方"}, {"J", "备注"}, {"K", "cd"}}) +
             row_xml(68, {{"B", "1"}}) + row_xml(500, {{"B", "1"}}));
  try {
    import();
    FAIL() << "no error";
  } catch (const common::ValueError& e) {
    EXPECT_STREQ(e.what(), "原始 Excel 未解析出任何有效记录，已中止导入");
  }
  // The refusal leaves no trace, not even the five period names a successful import adds.
  EXPECT_TRUE(period_rows().empty());
  EXPECT_TRUE(records().empty());
}

TEST_F(ImportTest, ReaderErrorsPassThroughUnchanged) {
  // Well-formed XML in a valid archive, so only the missing sheetData can be at fault; the later
  // text fails one step earlier, as an archive.
  test_support::write_file(book_path_, xlsx_test::zip({xlsx_test::Member("xl/worksheets/sheet1.xml", "<w/>")}));
  try {
    import();
    FAIL() << "no error";
  } catch (const common::ValueError& e) {
    EXPECT_STREQ(e.what(), "Excel 工作表缺少 sheetData 节点");
  }
  test_support::write_file(book_path_, "PK but not really");
  EXPECT_THROW(import(), ZipError);
  EXPECT_TRUE(records().empty());
}

TEST_F(ImportTest, ConcurrentImportsInsertOnce) {
  write_book(standard_rows());
  std::atomic<int> skipped{0};
  std::atomic<int> imported{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Each thread has its own connection. A busy error with another text is not counted, so the
    // sum below would fall short of three.
    threads.emplace_back([&] {
      auto conn = db::init_db(db_path_);
      try {
        const Json r = import_excel(conn, book_path_);
        (r["skipped"].get<bool>() ? skipped : imported) += 1;
      } catch (const ImportBusyError& e) {
        if (e.what() == IMPORT_BUSY_MESSAGE) refused += 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(imported.load(), 1);
  // Timing decides the split: a thread arriving during the import is refused, one arriving after
  // it finds the records and skips. Only the sum is fixed.
  EXPECT_EQ(skipped.load() + refused.load(), 3);
  EXPECT_EQ(records("source = 'excel'").size(), 7u);
}

TEST_F(ImportTest, AnImportWhileAnotherRunsIsRefusedAtOnce) {
  write_book(standard_rows());
  {
    const std::lock_guard<std::mutex> running(_IMPORT_LOCK);
    // Forcing overrides the skip for existing records, not the refusal while an import is running.
    for (const bool force : {false, true}) {
      try {
        import(force);
        FAIL() << "no error, force " << force;
      } catch (const ImportBusyError& e) {
        EXPECT_EQ(e.what(), IMPORT_BUSY_MESSAGE);
      }
    }
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(period_rows().empty());
  }
  // Once the lock is released both kinds of import work again, so a refusal leaves nothing behind
  // that blocks later runs.
  EXPECT_EQ(import()["imported"], 7);
  EXPECT_EQ(import(true)["imported"], 7);
}

TEST_F(ImportTest, TotalsFailureAfterCommitStillReportsTheImport) {
  // A record whose note is a blob makes the metrics fail; the import itself is committed.
  add_manual_record(", note", ", X'00FF'");
  write_book(standard_rows());
  const Json result = import();
  EXPECT_EQ(result["imported"], 7);
  // Null rather than zero lets a caller tell unknown totals from an empty ledger, while the count
  // still reports the committed rows.
  EXPECT_TRUE(result["excel_raw_total"].is_null());
  EXPECT_TRUE(result["true_total"].is_null());
  EXPECT_EQ(records("source = 'excel'").size(), 7u);
}

}  // namespace
}  // namespace excel_importer
