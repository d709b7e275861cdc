#pragma once
// Checks shared by the configuration tests: a file's permission bits and the message of the
// value error a call raises.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "ledger_backend/common/errors.h"

namespace config_test {

inline unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const common::ValueError& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace config_test
