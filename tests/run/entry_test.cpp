// The packaged entry program (build/quenlo): token rule, ready line, interrupt and exit statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "ledger_backend/common/json.h"
#include "process_harness.h"
#include "support/temp_dir.h"

namespace {

using run_test::Child;

// The whole of stderr is compared with this text, so the line end belongs to it.
const std::string REFUSAL = "拒绝启动：商业模式必须提供有效能力令牌（至少 32 位）\n";
// Exactly 32 characters, the shortest length accepted. The tests cut off the first one to get a
// token of 31.
const std::string TOKEN32 = "0123456789abcdef0123456789ABCDEF";

// The port stays 0 when no proper ready line was read, so callers can test for a port above 0
// before they connect.
struct Ready {
  std::string host;
  int port = 0;
};

// Reads the ready line and checks its exact form.
Ready read_ready(Child& child) {
  // The function returns a value, so it cannot use the ASSERT macros, which need a void function.
  // It records the failure and returns an empty Ready instead.
  std::optional<std::string> line = child.read_stdout_line();
  EXPECT_TRUE(line.has_value());
  if (!line) return {};
  std::smatch match;
  // The whole line has to match, so text before or after the object is a failure too. The groups
  // in match point into line, which therefore has to outlive their use below.
  EXPECT_TRUE(std::regex_match(*line, match,
                               std::regex(R"re(VESKA_LEDGER_READY \{"host": "([^"]*)", "port": (\d+)\})re")))
      << *line;
  if (match.empty()) return {};
  return {match[1].str(), std::stoi(match[2].str())};
}

// The length is measured after trimming: 31 characters padded with nine blanks are still refused.
// An option that is present but empty wins over the environment, so a usable token in
// VESKA_AUTH_TOKEN does not help in those two rows.
TEST(EntryProgram, RefusesWithoutAUsableTokenBeforeTouchingAnything) {
  test_support::TempDir dir;
  const std::string data = dir.file("data");
  struct Row {
    std::vector<std::string> args;
    std::optional<std::string> env_token;
  } rows[] = {
      {{}, std::nullopt},
      {{"--auth-token", TOKEN32.substr(1)}, std::nullopt},
      {{"--auth-token", "    " + TOKEN32.substr(1) + "     "}, std::nullopt},
      {{"--auth-token", "          "}, std::nullopt},
      {{"--auth-token", ""}, TOKEN32},
      {{"--auth-token="}, TOKEN32},
      {{}, TOKEN32.substr(1)},
  };
  for (const Row& row : rows) {
    // Port 0 lets the system pick a free port, so a run that wrongly starts would not clash with
    // another server. The row's own options come last.
    std::vector<std::string> args = {"--port", "0", "--no-browser", "--data-dir", data};
    args.insert(args.end(), row.args.begin(), row.args.end());
    std::map<std::string, std::optional<std::string>> env;
    if (row.env_token) env["VESKA_AUTH_TOKEN"] = *row.env_token;
    Child child = Child::spawn(args, env);
    int status = child.wait();
    std::string label = row.args.empty() ? "(no option)" : row.args.back();
    EXPECT_EQ(status, 2) << label;
    EXPECT_EQ(child.stderr_text(), REFUSAL) << label;
    EXPECT_EQ(child.rest_of_stdout(), "") << label;
  }
  EXPECT_FALSE(std::filesystem::exists(data)) << "no runtime path is resolved before the token rule";
}

// Command-line errors share status 2 with the token refusal, so the status alone cannot tell them
// apart. That is why stderr must lack the refusal text and show the usage instead.
TEST(EntryProgram, CommandLineErrorsAndHelpNeedNoToken) {
  struct Row {
    std::vector<std::string> args;
    int status;
  } rows[] = {
      {{"--help"}, 0},
      {{"-h"}, 0},
      {{"--port", "abc"}, 2},
      {{"--port"}, 2},
      {{"--bogus"}, 2},
      {{"positional"}, 2},
  };
  for (const Row& row : rows) {
    Child child = Child::spawn(row.args);
    EXPECT_EQ(child.wait(), row.status) << row.args.front();
    EXPECT_EQ(child.stderr_text().find("拒绝启动"), std::string::npos) << row.args.front();
    if (row.status == 0) {
      // The output is asked for twice, so the harness has to return the same text on the second
      // call.
      EXPECT_NE(child.rest_of_stdout().find("--require-auth-token"), std::string::npos);
      EXPECT_NE(child.rest_of_stdout().find("长度 >= 32"), std::string::npos);
    } else {
      EXPECT_NE(child.stderr_text().find("usage:"), std::string::npos) << row.args.front();
    }
  }
}

// Blanks and line ends around a token are removed, from the option as from the environment, but a
// blank inside stays: 16 characters, a blank and 15 more make 32.
TEST(EntryProgram, AcceptedTokensServeUntilTheInterrupt) {
  // 32 CJK characters: 96 bytes, 32 characters.
  std::string cjk;
  for (int i = 0; i < 32; ++i) cjk += "令";
  struct Row {
    std::vector<std::string> args;
    std::optional<std::string> env_token;
    std::string expected;  // the token the server then enforces
  } rows[] = {
      {{"--auth-token", TOKEN32}, std::nullopt, TOKEN32},
      {{"--auth-token", "   " + TOKEN32 + "\n"}, std::nullopt, TOKEN32},
      {{"--auth-token", cjk}, std::nullopt, cjk},
      {{}, "  " + TOKEN32 + "  ", TOKEN32},
      {{"--auth-token=" + TOKEN32.substr(0, 16) + " " + TOKEN32.substr(17)}, std::nullopt,
       TOKEN32.substr(0, 16) + " " + TOKEN32.substr(17)},
  };
  for (const Row& row : rows) {
    // Each row gets its own directory, so the database found below was created by this run. It is
    // declared before the child and is therefore destroyed after it.
    test_support::TempDir dir;
    std::vector<std::string> args = {"--port", "0", "--no-browser", "--data-dir", dir.file("data")};
    args.insert(args.end(), row.args.begin(), row.args.end());
    std::map<std::string, std::optional<std::string>> env;
    if (row.env_token) env["VESKA_AUTH_TOKEN"] = *row.env_token;
    Child child = Child::spawn(args, env);
    // This has to come before the requests, because the port chosen by the system is known from
    // the ready line alone.
    Ready ready = read_ready(child);
    EXPECT_EQ(ready.host, "127.0.0.1");
    ASSERT_GT(ready.port, 0) << row.expected;
    // The request without a token must fail first. Otherwise the 200 that follows would not show
    // that the token is enforced.
    EXPECT_EQ(run_test::http_status(ready.port, "/api/sync/status"), 401);
    EXPECT_EQ(run_test::http_status(ready.port, "/api/sync/status", {"X-Veska-Token: " + row.expected}), 200)
        << row.expected;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "ledger.db"));
    child.interrupt();
    EXPECT_EQ(child.wait(), 0) << row.expected;
    // Reading the ready line consumed it, so what remains on stdout is the closing message and
    // nothing else.
    EXPECT_EQ(child.rest_of_stdout(), "\n正在关闭服务...\n") << "no banner with a token";
  }
}

TEST(EntryProgram, AllInterfacesAreShownAsLoopback) {
  test_support::TempDir dir;
  Child child = Child::spawn({"--host", "0.0.0.0", "--port", "0", "--no-browser", "--data-dir",
                              dir.file("d"), "--auth-token", TOKEN32});
  Ready ready = read_ready(child);
  EXPECT_EQ(ready.host, "127.0.0.1");
  child.interrupt();
  EXPECT_EQ(child.wait(), 0);
}

TEST(EntryProgram, StartFailuresExitWithStatusOne) {
  test_support::TempDir dir;
  Child holder = Child::spawn({"--port", "0", "--no-browser", "--data-dir", dir.file("a"), "--auth-token", TOKEN32});
  Ready ready = read_ready(holder);
  ASSERT_GT(ready.port, 0);

  // The second program has its own data directory and a usable token, so the occupied port is what
  // makes it fail. The holder has to keep running until this check is done.
  Child taken = Child::spawn({"--port", std::to_string(ready.port), "--no-browser", "--data-dir",
                              dir.file("b"), "--auth-token", TOKEN32});
  EXPECT_EQ(taken.wait(), 1);
  EXPECT_EQ(taken.rest_of_stdout(), "") << "no ready line";
  EXPECT_FALSE(taken.stderr_text().empty());

  // A bad QUENLO_PORT stops the start even though --port is given. It ends with status 1 as a
  // start failure, whereas a bad --port is a command-line error with status 2.
  Child bad_port = Child::spawn({"--port", "0", "--no-browser", "--auth-token", TOKEN32},
                                {{"QUENLO_PORT", "abc"}});
  EXPECT_EQ(bad_port.wait(), 1);

  holder.interrupt();
  // The failed starts must not have disturbed the first server, which still ends normally on its
  // interrupt.
  EXPECT_EQ(holder.wait(), 0);
}

}  // namespace
