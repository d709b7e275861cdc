#include "ledger_backend/config/integrity.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ledger_backend/common/crypto.h"
#include "ledger_backend/common/time_text.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using common::Json;

namespace {

TEST(FileIntegrity, NoPathGivesAFreshUnsupportedRecord) {
  Json first = config::get_file_integrity(std::nullopt);
  EXPECT_EQ(common::dump_json(first), R"({"path": "", "exists": false, "unsupported_platform": true})");
  first["exists"] = true;
  EXPECT_EQ(config::get_file_integrity(std::nullopt)["exists"], false);
}

TEST(FileIntegrity, MissingAndDanglingPaths) {
  test_support::TempDir tmp;
  fs::create_symlink(tmp.path() / "gone", tmp.path() / "dangling");
  for (const std::string& path : {tmp.file("nothing"), tmp.file("dangling"), tmp.file("nothing/below")}) {
    EXPECT_EQ(common::dump_json(config::get_file_integrity(path)),
              R"({"path": ")" + path + R"(", "exists": false})");
  }
}

TEST(FileIntegrity, DigestsWholeContentAcrossChunkBoundaries) {
  test_support::TempDir tmp;
  for (std::size_t size : {std::size_t{0}, std::size_t{1048576}, std::size_t{1048577}}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131) & 0xff);
    const std::string path = tmp.file("f" + std::to_string(size));
    test_support::write_file(path, content);
    Json snap = config::get_file_integrity(path);
    std::vector<std::string> keys;
    for (auto& [k, v] : snap.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "exists", "size", "mtime", "sha256"}));
    EXPECT_EQ(snap["path"], path);
    EXPECT_EQ(snap["exists"], true);
    EXPECT_EQ(snap["size"], size);
    EXPECT_EQ(snap["sha256"], common::to_hex(common::sha256(content))) << size;
  }
}

TEST(FileIntegrity, LinkTimeAndRelativePath) {
  test_support::TempDir tmp;
  test_support::write_file(tmp.file("book.xlsx"), "workbook");
  // 10:15:30.7 local time on a fixed day: the fraction is dropped.
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 10;
  tm.tm_min = 15;
  tm.tm_sec = 30;
  tm.tm_isdst = -1;
  timespec times[2] = {{std::mktime(&tm), 700000000}, {std::mktime(&tm), 700000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp.file("book.xlsx").c_str(), times, 0), 0);
  fs::create_symlink(tmp.path() / "book.xlsx", tmp.path() / "link.xlsx");

  Json snap = config::get_file_integrity(tmp.file("link.xlsx"));
  EXPECT_EQ(snap["path"], tmp.file("link.xlsx"));
  EXPECT_EQ(snap["size"], 8);
  EXPECT_EQ(snap["mtime"], "2025-03-04 10:15:30");
  EXPECT_EQ(snap["sha256"], common::to_hex(common::sha256("workbook")));

  const fs::path old = fs::current_path();
  fs::current_path(tmp.path());
  Json relative = config::get_file_integrity(std::string("./book.xlsx"));
  fs::current_path(old);
  EXPECT_EQ(relative["path"], "./book.xlsx");
  EXPECT_EQ(relative["exists"], true);
}

TEST(FileIntegrity, DirectoryOrUnreadableFileRaises) {
  test_support::TempDir tmp;
  EXPECT_THROW(config::get_file_integrity(tmp.path().string()), std::system_error);
  if (::geteuid() != 0) {
    test_support::write_file(tmp.file("locked"), "x");
    ::chmod(tmp.file("locked").c_str(), 0);
    EXPECT_THROW(config::get_file_integrity(tmp.file("locked")), std::system_error);
  }
}

}  // namespace
