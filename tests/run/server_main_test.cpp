// The server module's stand-alone command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger_backend/run/option_parser.h"
#include "ledger_backend/run/server_main.h"

namespace {

// Two kinds of refusal share exit status 2: an open address without a token, and options the
// parser rejects.
TEST(ServerMain, RefusesAnOpenAddressAndBadOptions) {
  struct Row {
    std::vector<std::string> args;
    const char* stderr_start;
  } rows[] = {
      {{"--host", "0.0.0.0", "--no-browser"}, "拒绝启动：未提供能力令牌时只允许监听本机回环地址"},
      {{"--port", "abc"}, "usage: "},
      {{"--unknown"}, "usage: "},
  };
  for (const Row& row : rows) {
    testing::internal::CaptureStderr();
    // Stays -1 if server_main returns without throwing ParserExit, so a missing refusal fails the
    // status check.
    int status = -1;
    try {
      run::server_main(row.args);
    } catch (const run::ParserExit& exit) {
      status = exit.status();
    }
    // Read after the catch, so the capture is closed in every round before the next begins.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2) << row.args.front();
    EXPECT_TRUE(err.starts_with(row.stderr_start)) << err;
  }
}

}  // namespace
