// The web panel never serves a file outside its directory, whatever links lie in the way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "ledger_backend/common/json.h"
#include "ledger_backend/server/static_panel.h"
#include "live_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using server_test::LiveServer;
using server_test::Response;

namespace {

// c1 -> c2 -> ... -> c<count>, each a relative link inside the web directory; the last link of
// the chain is `last`, whose target the caller picks.
void make_chain(const fs::path& web, int count, const fs::path& last_target) {
  for (int i = 1; i < count; ++i) {
    fs::create_symlink("c" + std::to_string(i + 1), web / ("c" + std::to_string(i)));
  }
  fs::create_symlink(last_target, web / ("c" + std::to_string(count)));
}

TEST(StaticEscape, ALongLinkChainCannotLeadOutOfTheRoot) {
  struct Row {
    int chain;
    const char* target;
  } rows[] = {
      // 40 links inside the root, then one that points at the root's parent.
      {41, "/c1/data/ledger.db"},
      {41, "/c1/outside.txt"},
      {45, "/c1/data/ledger.db"},
      // Short chains are resolved in full and refused by the containment test.
      {3, "/c1/data/ledger.db"},
      {40, "/c1/outside.txt"},
  };
  for (const Row& row : rows) {
    LiveServer live;
    fs::create_directories(live.web_dir());
    test_support::write_file((live.dir().path() / "outside.txt").string(), "SECRET");
    make_chain(live.web_dir(), row.chain, "..");
    Response r = live.get(row.target);
    std::string label = std::to_string(row.chain) + " links, " + row.target;
    EXPECT_EQ(r.status, 403) << label;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << label;
    EXPECT_EQ(r.body.find("SQLite format"), std::string::npos) << label;
  }
}

TEST(StaticEscape, AChainThatEndsInsideTheRootIsServed) {
  LiveServer live;
  fs::create_directories(live.web_dir() / "pages");
  test_support::write_file((live.web_dir() / "pages" / "page.html").string(), "PAGE");
  make_chain(live.web_dir(), 30, "pages/page.html");
  Response r = live.get("/c1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "PAGE");
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
}

// A directory inside the root that is swapped for a link to the outside while requests run: no
// request may ever answer with the outside file, whichever state it meets.
TEST(StaticEscape, ALinkSwappedInDuringRequestsNeverLeadsOut) {
  LiveServer live;
  const fs::path web = live.web_dir();
  const fs::path outside = live.dir().path() / "outside";
  fs::create_directories(web / "held");
  fs::create_directories(outside);
  test_support::write_file((web / "held" / "file.txt").string(), "INSIDE");
  test_support::write_file((outside / "file.txt").string(), "SECRET");
  fs::create_directory_symlink(outside, web / "link");

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Alternates web/sw between a real directory and a link to the outside.
    bool linked = false;
    while (!stop) {
      std::error_code ignored;
      fs::rename(linked ? web / "held" : web / "link", web / "sw", ignored);
      fs::rename(web / "sw", linked ? web / "held" : web / "link", ignored);
      linked = !linked;
    }
  });
  int inside = 0;
  for (int i = 0; i < 300; ++i) {
    Response r = live.get("/sw/file.txt");
    ASSERT_EQ(r.body.find("SECRET"), std::string::npos) << "request " << i;
    if (r.status == 200) ++inside;
  }
  stop = true;
  swapper.join();
  RecordProperty("served_inside", inside);
}

TEST(StaticEscape, OpenBeneathFollowsNoLinkWithOrWithoutOpenat2) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "sub");
  fs::create_directories(dir.path() / "outside");
  test_support::write_file((root / "sub" / "file.txt").string(), "F");
  test_support::write_file((dir.path() / "outside" / "secret").string(), "SECRET");
  fs::create_directory_symlink("sub", root / "linkdir");
  fs::create_symlink("sub/file.txt", root / "linkfile");
  fs::create_directory_symlink(dir.path() / "outside", root / "out");
  int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root_fd, 0);

  struct Row {
    std::vector<std::string> components;
    const char* content;  // nullptr: the open must fail
    int error;            // the errno of a failure, 0 for "any link refusal"
  } rows[] = {
      {{"sub", "file.txt"}, "F", 0},
      {{}, "", 0},
      {{"sub"}, "", 0},
      {{"missing"}, nullptr, ENOENT},
      {{"sub", "missing"}, nullptr, ENOENT},
      {{"linkdir", "file.txt"}, nullptr, 0},
      {{"linkfile"}, nullptr, 0},
      {{"out", "secret"}, nullptr, 0},
  };
  for (bool walk_only : {false, true}) {
    for (const Row& row : rows) {
      std::string label = (walk_only ? "walk: " : "openat2: ") + std::to_string(row.components.size()) +
                          " names" + (row.components.empty() ? "" : ", last " + row.components.back());
      errno = 0;
      int fd = server::open_beneath(root_fd, row.components, O_RDONLY, walk_only);
      if (row.content == nullptr) {
        EXPECT_LT(fd, 0) << label;
        if (row.error != 0) {
          EXPECT_EQ(errno, row.error) << label;
        } else {
          EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR || errno == EXDEV) << label << ": " << errno;
        }
        if (fd >= 0) ::close(fd);
        continue;
      }
      ASSERT_GE(fd, 0) << label << ": " << errno;
      if (*row.content != '\0') {
        char buffer[16] = {};
        EXPECT_EQ(::read(fd, buffer, sizeof(buffer)), 1) << label;
        EXPECT_STREQ(buffer, row.content) << label;
      }
      ::close(fd);
    }
  }
  ::close(root_fd);
}

}  // namespace
