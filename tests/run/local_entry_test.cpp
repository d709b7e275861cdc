// The engine started by hand (build/quenlo-local): no token needed, the banner, and the one-time
// read-only workbook import into an empty ledger.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "excel_importer/xlsx_builder.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/db/init.h"
#include "ledger_backend/excel_importer/importer.h"
#include "process_harness.h"
#include "support/temp_dir.h"

namespace {

using run_test::Child;

using Env = std::map<std::string, std::optional<std::string>>;

// Port 0 lets the system pick a free port, so a caller learns the real one from the ready line.
// The workbook path goes in through the environment, because spawn_program strips the inherited
// QUENLO_ variables and the inherited token; without a token in `extra` the engine therefore runs
// with none.
Child start_local(const std::string& data_dir, const std::string& excel_path, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--port", "0", "--no-browser", "--data-dir", data_dir};
  args.insert(args.end(), extra.begin(), extra.end());
  return Child::spawn_program(run_test::quenlo_local_path(), args, Env{{"QUENLO_EXCEL_PATH", excel_path}});
}

// The port of a ready line, 0 (and a test failure) when the line is not one.
int ready_port(const std::optional<std::string>& line) {
  // The match holds iterators into `*line`, so the port is turned into a number before the
  // function returns.
  std::smatch match;
  static const std::regex ready(R"re(VESKA_LEDGER_READY \{"host": "127\.0\.0\.1", "port": (\d+)\})re");
  // regex_match demands the whole line, so text before or after the JSON fails as well.
  // ADD_FAILURE does not stop the test; the 0 returned lets a caller stop with ASSERT_GT.
  if (!line || !std::regex_match(*line, match, ready)) {
    ADD_FAILURE() << "no ready line: " << line.value_or("(end of output)");
    return 0;
  }
  return std::stoi(match[1].str());
}

// Gives -1 on any status but 200, which no expected count equals, and skips the parse because such
// a body need not be JSON. http_get reports status 0 when it cannot connect, so that case ends
// here too.
std::int64_t record_count(int port) {
  run_test::HttpAnswer answer = run_test::http_get(port, "/api/health");
  EXPECT_EQ(answer.status, 200) << answer.body;
  if (answer.status != 200) return -1;
  return common::parse_json(answer.body).at("record_count").get<std::int64_t>();
}

// `port` must be the one from the ready line, not the 0 on the command line. The text is compared
// byte for byte, including the line feed after the closing rule.
std::string banner(const std::string& data_dir, const std::string& excel_path, int port) {
  const std::string rule(56, '=');
  return rule + "\n Quenlo\n 数据库: " + data_dir + "/ledger.db\n 密钥文件: " + data_dir +
         "/secrets.json\n 原始表: " + excel_path + "\n 就绪地址: http://127.0.0.1:" + std::to_string(port) +
         "/\n 按 Ctrl+C 停止服务\n" + rule + "\n";
}

// One worksheet row of inline-string cells: {column, text}.
std::string row_xml(int row, const std::vector<std::pair<std::string, std::string>>& cells) {
  std::string out = "<row r=\"" + std::to_string(row) + "\">";
  for (const auto& [col, text] : cells) {
    // The cell reference joins column and row: {"A", ...} in row 3 becomes r="A3". The text goes
    // in unescaped, so it must not hold XML characters such as < or &.
    out += "<c r=\"" + col + std::to_string(row) + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
  }
  return out + "</row>";
}

// The order of output is the point: status line, ready line, then banner. Each read_stdout_line
// takes its line out of the buffer, so what is left at the end begins with the banner.
TEST(LocalEntry, StartsWithoutATokenShowsTheBannerAndClosesOnInterrupt) {
  test_support::TempDir dir;
  const std::string data = dir.file("hand");
  const std::string excel = dir.file("no-such-book.xlsx");
  Child child = start_local(data, excel);
  // The workbook path is never created, so the start reports a skip and still goes on to serve.
  EXPECT_EQ(child.read_stdout_line(), "[跳过自动导入] 未找到原始表格: " + excel);
  const int port = ready_port(child.read_stdout_line());
  ASSERT_GT(port, 0);
  EXPECT_EQ(run_test::http_status(port, "/api/sync/status"), 200) << "no token, no check";
  EXPECT_EQ(record_count(port), 0);
  child.interrupt();
  // wait() has to come before rest_of_stdout() and stderr_text(), since it drains both streams up
  // to their end.
  EXPECT_EQ(child.wait(), 0) << child.stderr_text();
  EXPECT_EQ(child.rest_of_stdout(), banner(data, excel, port) + "\n正在关闭服务...\n");
}

// The token is given as "  short " and the header "short" is accepted, so surrounding blanks are
// trimmed. Five characters are enough here because this start does not demand a token.
TEST(LocalEntry, AGivenTokenIsEnforcedAndSilencesTheBanner) {
  test_support::TempDir dir;
  Child child = start_local(dir.file("hand"), dir.file("no-such-book.xlsx"), {"--auth-token", "  short "});
  EXPECT_TRUE(child.read_stdout_line().value_or("").starts_with("[跳过自动导入] 未找到原始表格: "));
  const int port = ready_port(child.read_stdout_line());
  ASSERT_GT(port, 0);
  EXPECT_EQ(run_test::http_status(port, "/api/sync/status"), 401);
  EXPECT_EQ(run_test::http_status(port, "/api/sync/status", {"X-Veska-Token: short"}), 200);
  child.interrupt();
  EXPECT_EQ(child.wait(), 0);
  // Equality, not a prefix check, proves the banner absent: after the ready line only the closing
  // message may follow.
  EXPECT_EQ(child.rest_of_stdout(), "\n正在关闭服务...\n");
}

// Three starts share one data directory and their order matters: the first must leave the ledger
// empty for the second to import, and the third needs the second's records.
TEST(LocalEntry, ImportsTheWorkbookIntoAnEmptyLedgerOnce) {
  test_support::TempDir dir;
  const std::string data = dir.file("hand");
  const std::string excel = dir.file("book.xlsx");
  test_support::write_file(
      excel, xlsx_test::workbook(xlsx_test::sheet_xml(
                 row_xml(3, {{"A", "第一期"}, {"B", "成本"}}) +
                 row_xml(4, {{"A", "配方甲"}, {"B", "100"}, {"C", "120"}, {"D", "产物"}, {"E", "150"}, {"F", "140"}, {"G", "15"}}) +
                 row_xml(63, {{"B", "10"}}))));
  // The figures the start-up line must show, from the same import into a ledger of the test's own.
  common::Json expected;
  {
    // The reference import goes into a separate database file, so the ledger under `data` is still
    // untouched when the engine first starts.
    db::LedgerConnection conn = db::init_db(dir.file("reference.db"));
    expected = excel_importer::import_excel(conn, excel);
  }
  // An assertion that stops the test, because the count 2 is written into the status-line pattern
  // and the record counts below.
  ASSERT_EQ(expected.at("imported"), 2);

  {
    // Switched off: the ledger stays empty and no status line comes before the ready line.
    Child child = start_local(data, excel, {"--no-auto-import"});
    // The first line read must already be the ready line; a status line before it would fail the
    // match in ready_port.
    const int port = ready_port(child.read_stdout_line());
    EXPECT_EQ(record_count(port), 0);
    child.interrupt();
    EXPECT_EQ(child.wait(), 0);
  }
  {
    Child child = start_local(data, excel);
    std::optional<std::string> line = child.read_stdout_line();
    std::smatch match;
    // `line` is a named variable because `match` points into its text and is still read below.
    ASSERT_TRUE(line && std::regex_match(*line, match,
                                         std::regex(R"re(\[自动导入\] 只读导入 2 条历史记录，原表口径合计 (-?\d+\.\d\d)，真实口径合计 (-?\d+\.\d\d))re")))
        << line.value_or("(end of output)");
    // The line shows two decimals, so it may differ from the full figure by up to half a cent:
    // 12.344 shown as 12.34 is off by 0.004 and passes.
    EXPECT_NEAR(std::stod(match[1].str()), expected.at("excel_raw_total").get<double>(), 0.005);
    EXPECT_NEAR(std::stod(match[2].str()), expected.at("true_total").get<double>(), 0.005);
    const int port = ready_port(child.read_stdout_line());
    EXPECT_EQ(record_count(port), 2);
    child.interrupt();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(child.rest_of_stdout().starts_with(banner(data, excel, port))) << child.rest_of_stdout();
  }
  {
    // The ledger is no longer empty: nothing is imported a second time.
    Child child = start_local(data, excel);
    // The workbook is still there and readable, so the skip comes from the records already in the
    // ledger.
    EXPECT_EQ(child.read_stdout_line(), "[跳过自动导入] 数据库已有记录，沿用现有数据");
    const int port = ready_port(child.read_stdout_line());
    EXPECT_EQ(record_count(port), 2);
    child.interrupt();
    EXPECT_EQ(child.wait(), 0);
  }
}

// No interrupt is sent: the engine has to end by itself. If it kept serving, wait() would run into
// its read bound, kill it and return 128 + 9 = 137 instead of 1.
TEST(LocalEntry, AWorkbookThatCannotBeImportedStopsTheStart) {
  test_support::TempDir dir;
  const std::string excel = dir.file("broken.xlsx");
  test_support::write_file(excel, "not a workbook");
  Child child = start_local(dir.file("hand"), excel);
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.rest_of_stdout(), "") << "no status line and no ready line";
  EXPECT_TRUE(child.stderr_text().starts_with("启动失败 (")) << child.stderr_text();
}

}  // namespace
