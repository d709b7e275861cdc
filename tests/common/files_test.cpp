/*
 * These tests check that a file is read whole and unchanged, also through a symbolic link, and
 * that a failure arrives as std::system_error with the errno as its code and the path in its
 * message.
 */
#include "ledger_backend/common/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "support/temp_dir.h"

namespace {

TEST(ReadFile, WholeContentByteForByte) {
  test_support::TempDir dir;
  // Larger than one read, with NUL and bytes that are no UTF-8.
  std::string big(200'000, 'x');
  big[5] = '\0';
  big[150'000] = '\xff';
  for (const std::string& content : {std::string(), std::string("a\r\nb"), big}) {
    test_support::write_file(dir.file("f"), content);
    EXPECT_EQ(common::read_file(dir.file("f")), content) << content.size();
  }
  // The loop wrote big last, so that is what the link has to give.
  std::filesystem::create_symlink(dir.file("f"), dir.file("link"));
  EXPECT_EQ(common::read_file(dir.file("link")), big);
}

TEST(ReadFile, FailuresNameThePathAndKeepTheErrno) {
  test_support::TempDir dir;
  struct Row {
    std::string path;
    int error;
  };
  // On Linux a directory can be opened for reading and only the read fails with EISDIR, so errors
  // after a successful open have to be reported too.
  const Row rows[] = {{dir.file("absent"), ENOENT}, {dir.path().string(), EISDIR}, {dir.file("absent/x"), ENOENT}};
  for (const Row& row : rows) {
    try {
      common::read_file(row.path);
      ADD_FAILURE() << "no error: " << row.path;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), row.error) << row.path;
      EXPECT_EQ(std::string(e.what()), row.path + ": " + std::generic_category().message(row.error)) << row.path;
    }
  }
}

}  // namespace
