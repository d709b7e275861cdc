// run::main and its helpers in this process (or a forked child where it serves).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ledger_backend/config/paths.h"
#include "ledger_backend/run/startup.h"
#include "ledger_backend/server/http_server.h"
#include "process_harness.h"
#include "support/temp_dir.h"

namespace {

using run_test::Child;

TEST(StartupOptions, DefaultsAndTheEnvironmentToken) {
  ::setenv("VESKA_AUTH_TOKEN", "from-env", 1);
  // No --auth-token is given, so the token comes from the variable set just above.
  run::StartupOptions defaults = run::parse_startup_options({});
  EXPECT_EQ(defaults.host, "127.0.0.1");
  EXPECT_EQ(defaults.port, config::DEFAULT_PORT());
  EXPECT_EQ(defaults.auth_token, "from-env");
  EXPECT_FALSE(defaults.data_dir.has_value());
  EXPECT_FALSE(defaults.no_browser || defaults.no_auto_import || defaults.require_auth_token);

  // The variable is still set here, so the empty --auth-token shows that a given option wins over
  // the environment even when blank. The list also covers the --host=value form and a port with
  // blanks around it, " 0 ".
  run::StartupOptions given = run::parse_startup_options(
      {"--host=localhost", "--port", " 0 ", "--no-browser", "--no-auto-import", "--data-dir", "",
       "--auth-token", "", "--require-auth-token"});
  EXPECT_EQ(given.host, "localhost");
  EXPECT_EQ(given.port, 0);
  // An empty directory is kept as a present but empty value, distinct from the nullopt of the
  // defaults.
  EXPECT_EQ(given.data_dir, "");
  EXPECT_EQ(given.auth_token, "");
  EXPECT_TRUE(given.no_browser && given.no_auto_import && given.require_auth_token);
  ::unsetenv("VESKA_AUTH_TOKEN");
}

// 31 characters is one short of the minimum. The second row pads them to 35 with blanks and is
// still refused, so the length counts after trimming; four blanks alone count as no token. The
// demand for a token can come from main's second argument or from --require-auth-token.
TEST(StartupMain, RefusesAShortRequiredTokenAndAnOpenAddressWithoutToken) {
  struct Row {
    std::vector<std::string> args;
    bool require_auth;
    std::string refusal;
  } rows[] = {
      {{"--auth-token", std::string(31, 'x')}, true, "拒绝启动：商业模式必须提供有效能力令牌（至少 32 位字符）。\n"},
      {{"--auth-token", "  " + std::string(31, 'x') + "  ", "--require-auth-token"}, false,
       "拒绝启动：商业模式必须提供有效能力令牌（至少 32 位字符）。\n"},
      {{"--host", "0.0.0.0"}, false, "拒绝启动：未提供能力令牌时只允许监听本机回环地址"},
      {{"--host", "0.0.0.0", "--auth-token", "    "}, false, "拒绝启动：未提供能力令牌时只允许监听本机回环地址"},
  };
  for (const Row& row : rows) {
    test_support::TempDir dir;
    std::vector<std::string> args = {"--port", "0", "--no-browser", "--data-dir", dir.file("data")};
    args.insert(args.end(), row.args.begin(), row.args.end());
    testing::internal::CaptureStderr();
    // Runs in this process, so each row has to be refused before serving starts for the call to
    // come back.
    int status = run::main(args, row.require_auth, true);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2) << row.args.back();
    EXPECT_TRUE(err.starts_with(row.refusal)) << err;
    // The refusal must come before anything is written: not even the data directory may exist.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data")) << row.args.back();
  }
}

// The call creates the missing nested directories and changes process-wide state, both
// QUENLO_DB_PATH and the configuration's own path. The last check relies on that: the empty value
// yields the paths set by the first call.
TEST(StartupPaths, ADataDirectoryMovesAllThreePaths) {
  test_support::TempDir dir;
  config::RuntimePaths paths = run::resolve_runtime_paths(dir.file("nested/run"));
  EXPECT_EQ(paths.db_path, (dir.path() / "nested/run/ledger.db").string());
  EXPECT_EQ(paths.secrets_path, (dir.path() / "nested/run/secrets.json").string());
  EXPECT_TRUE(std::filesystem::is_directory(paths.data_dir));
  EXPECT_EQ(std::string(std::getenv("QUENLO_DB_PATH")), paths.db_path);
  EXPECT_EQ(config::DB_PATH(), paths.db_path);
  // An empty value counts as none: the configuration's current paths stay.
  config::RuntimePaths same = run::resolve_runtime_paths(std::string());
  EXPECT_EQ(same.db_path, paths.db_path);
}

TEST(StartupReady, OneJsonLineWithEscapedNonAscii) {
  testing::internal::CaptureStdout();
  run::emit_ready("127.0.0.1", 8787);
  run::emit_ready("主机", 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "VESKA_LEDGER_READY {\"host\": \"127.0.0.1\", \"port\": 8787}\n"
            "VESKA_LEDGER_READY {\"host\": \"\\u4e3b\\u673a\", \"port\": 1}\n");
}

TEST(StartupMain, HandStartedEngineShowsTheBannerAndClosesOnInterrupt) {
  test_support::TempDir dir;
  const std::string data = dir.file("hand");
  Child child = Child::fork_running([&] {
    // Installed inside the forked child, so this test process keeps its own handling of SIGINT.
    server::install_interrupt_handler();
    return run::main(std::vector<std::string>{"--port", "0", "--no-browser", "--no-auto-import", "--data-dir", data});
  });
  // With the automatic import switched off no status line is printed, so the first line is the
  // ready line.
  std::optional<std::string> ready = child.read_stdout_line();
  ASSERT_TRUE(ready.has_value());
  ASSERT_TRUE(ready->starts_with("VESKA_LEDGER_READY {\"host\": \"127.0.0.1\", \"port\": "));
  // The text after the last blank is the port with the closing brace, such as "40123}"; pop_back
  // then removes the brace.
  std::string port = ready->substr(ready->rfind(' ') + 1);
  port.pop_back();
  EXPECT_EQ(run_test::http_status(std::stoi(port), "/api/sync/status"), 200) << "no token, no check";
  child.interrupt();
  EXPECT_EQ(child.wait(), 0);
  const std::string rule(56, '=');
  const std::string url = "http://127.0.0.1:" + port + "/";
  // No workbook path is set for this start, so the banner shows the configured default. The buffer
  // is complete only because wait() has drained it.
  EXPECT_EQ(child.rest_of_stdout(),
            rule + "\n Quenlo\n 数据库: " + data + "/ledger.db\n 密钥文件: " + data +
                "/secrets.json\n 原始表: " + config::DEFAULT_EXCEL_PATH() + "\n 就绪地址: " + url +
                "\n 按 Ctrl+C 停止服务\n" + rule + "\n\n正在关闭服务...\n");
}

}  // namespace
