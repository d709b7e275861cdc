#include "ledger_backend/common/log.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr common::Logger kLogger{"ledger_backend.test"};

TEST(Logger, OneBareLinePerEvent) {
  testing::internal::CaptureStderr();
  kLogger.warning("Furnace #3 has mixed material rarity/StatTrak (['保密级'], [False]); skipping");
  kLogger.error("[ledger-error 0123456789ab] std::runtime_error: first\nsecond\r\nthird");
  kLogger.log(common::LogLevel::Warning, "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Furnace #3 has mixed material rarity/StatTrak (['保密级'], [False]); skipping\n"
            "[ledger-error 0123456789ab] std::runtime_error: first second  third\n"
            "\n");
  EXPECT_EQ(kLogger.module(), "ledger_backend.test");
}

TEST(Logger, ConcurrentEventsStayWholeLines) {
  testing::internal::CaptureStderr();
  // Long lines from many threads at once, each of which must come out whole.
  auto line_of = [](int t) {
    return "thread " + std::to_string(t) + " " + std::string(5000, static_cast<char>('a' + t));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &line_of] {
      for (int i = 0; i < 50; ++i) kLogger.warning(line_of(t));
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(testing::internal::GetCapturedStderr());
  std::multiset<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.insert(line);
  ASSERT_EQ(seen.size(), 400u);
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(seen.count(line_of(t)), 50u) << t;
  }
}

}  // namespace
