// The web panel: path decoding, containment, index pages, MIME types and the missing directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "ledger_backend/common/json.h"
#include "live_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using server_test::error_of;
using server_test::LiveServer;
using server_test::Response;

namespace {

// The web directory is looked for again on later requests, not once at start: the same running
// server goes from 404 to serving the page as soon as the files exist.
TEST(StaticPanel, MissingDirectoryThenServedWithoutRestart) {
  LiveServer live;
  Response missing = live.get("/");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "前端静态目录尚未合并");
  // Without no-store a browser could keep the 404 and go on showing it after the directory has
  // appeared.
  EXPECT_EQ(missing.header("Cache-Control"), "no-store");
  EXPECT_EQ(live.get("/api/periods").status, 404) << "the API keeps answering";

  fs::create_directories(live.web_dir());
  test_support::write_file((live.web_dir() / "index.html").string(), "<h1>hi</h1>");
  Response served = live.get("/");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "<h1>hi</h1>");
}

TEST(StaticPanel, PathsMapToFilesInsideTheRoot) {
  LiveServer live;
  const fs::path web = live.web_dir();
  fs::create_directories(web / "assets");
  fs::create_directories(web / "empty");
  // A sibling of the web root. A containment test that compares bare text, without a separator
  // after the root, would take `webx` for part of a root named `web`.
  fs::create_directories(live.dir().path() / "webx");
  test_support::write_file((web / "index.html").string(), "INDEX");
  test_support::write_file((web / "assets" / "index.html").string(), "ASSETS");
  test_support::write_file((web / "app.js").string(), "JS");
  test_support::write_file((web / "data.json").string(), "{}");
  test_support::write_file((web / "logo.svg").string(), "<svg/>");
  test_support::write_file((web / "blob.bin").string(), "BIN");
  test_support::write_file((web / "UPPER.HTML").string(), "UP");
  test_support::write_file((web / "a b.txt").string(), "SPACE");
  // Pairs with the file above: %20 decodes to a space, but a plus sign stays a plus, since this is
  // a path and not form data.
  test_support::write_file((web / "a+b.txt").string(), "PLUS");
  test_support::write_file((web / "page.html").string(), "PAGE");
  test_support::write_file((live.dir().path() / "outside.txt").string(), "SECRET");
  test_support::write_file((live.dir().path() / "webx" / "x.txt").string(), "SIBLING");
  // Asked for as .txt yet expected as text/html: the type follows the file the link leads to, not
  // the name in the request.
  fs::create_symlink(web / "page.html", web / "notes.txt");
  fs::create_symlink(live.dir().path() / "outside.txt", web / "leak.txt");
  fs::create_directories(web / "linked");
  // The directory itself lies inside the root and only its index page leads out, so containment
  // has to be checked again after index.html is added to the path.
  fs::create_symlink(live.dir().path() / "outside.txt", web / "linked" / "index.html");

  // `body_or_error` is the file's content for a 200 and the error message otherwise; nullptr
  // leaves the message unchecked. Escapes are decoded before containment is judged, so %2e%2e is
  // refused just like `..`, while `/assets/../index.html` stays inside and is served. `/api`
  // without a further slash and `/API/health` belong to the panel, not to the API.
  struct Row {
    const char* target;
    int status;
    const char* body_or_error;
    const char* content_type;
  } rows[] = {
      {"/", 200, "INDEX", "text/html; charset=utf-8"},
      {"/index.html", 200, "INDEX", "text/html; charset=utf-8"},
      {"//index.html", 200, "INDEX", "text/html; charset=utf-8"},
      {"/./", 200, "INDEX", "text/html; charset=utf-8"},
      {"/index.html?v=3#top", 200, "INDEX", "text/html; charset=utf-8"},
      {"/assets/", 200, "ASSETS", "text/html; charset=utf-8"},
      {"/assets/../index.html", 200, "INDEX", "text/html; charset=utf-8"},
      {"/app.js", 200, "JS", "text/javascript; charset=utf-8"},
      {"/data.json", 200, "{}", "application/json; charset=utf-8"},
      {"/logo.svg", 200, "<svg/>", "image/svg+xml"},
      {"/blob.bin", 200, "BIN", "application/octet-stream"},
      {"/UPPER.HTML", 200, "UP", "text/html; charset=utf-8"},
      {"/a%20b.txt", 200, "SPACE", "text/plain; charset=utf-8"},
      {"/a+b.txt", 200, "PLUS", "text/plain; charset=utf-8"},
      {"/notes.txt", 200, "PAGE", "text/html; charset=utf-8"},
      {"/api", 404, "静态资源不存在: api", nullptr},
      {"/API/health", 404, "静态资源不存在: API/health", nullptr},
      {"/empty/", 404, "静态资源不存在: empty/", nullptr},
      {"/missing.js", 404, "静态资源不存在: missing.js", nullptr},
      {"/%E4%B8%AD.js", 404, "静态资源不存在: 中.js", nullptr},
      {"/../outside.txt", 403, "非法静态资源路径", nullptr},
      {"/%2e%2e/outside.txt", 403, "非法静态资源路径", nullptr},
      {"/assets/%2E%2E/%2E%2E/x", 403, "非法静态资源路径", nullptr},
      {"/../webx/x.txt", 403, "非法静态资源路径", nullptr},
      {"/leak.txt", 403, "非法静态资源路径", nullptr},
      {"/linked/", 403, "非法静态资源路径", nullptr},
      {"/%00.txt", 404, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    Response r = live.get(row.target);
    EXPECT_EQ(r.status, row.status) << row.target;
    if (row.status == 200) {
      EXPECT_EQ(r.body, row.body_or_error) << row.target;
      EXPECT_EQ(r.header("Content-Type"), row.content_type) << row.target;
      EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << row.target;
      EXPECT_FALSE(r.header("Cache-Control").has_value()) << row.target;
      // Exactly four headers, so any addition to file answers fails here; the absent Cache-Control
      // is what sets them apart from the errors below.
      EXPECT_EQ(r.headers.size(), 4u) << row.target;
    } else {
      EXPECT_EQ(r.header("Cache-Control"), "no-store") << row.target;
      // Comparing a std::string with a null pointer would be undefined behaviour, hence the test
      // first.
      if (row.body_or_error != nullptr) {
        EXPECT_EQ(error_of(r), row.body_or_error) << row.target;
      }
    }
  }
}

// The root itself may be a link. Containment must be measured from the resolved root: against the
// unresolved name, `real_web/index.html` would look like a file outside and be refused.
TEST(StaticPanel, AWebDirectoryThatIsALinkServesItsTarget) {
  LiveServer live;
  fs::path real = live.dir().path() / "real_web";
  fs::create_directories(real);
  test_support::write_file((real / "index.html").string(), "REAL");
  fs::create_directory_symlink(real, live.web_dir());
  Response r = live.get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "REAL");
}

TEST(StaticPanel, LargeFilesArriveWholeAndOnlyRegularFilesAreServed) {
  LiveServer live;
  fs::create_directories(live.web_dir());
  std::string big;
  // The text runs 0,7919,15838, and so on, until it reaches at least 3145851 bytes. Because the
  // numbers keep growing, a lost, repeated or misplaced block changes the content, which a file of
  // one repeated character would hide.
  for (std::size_t i = 0; big.size() < (3u << 20) + 123; ++i) big += std::to_string(i * 7919) + ",";
  test_support::write_file((live.web_dir() / "big.bin").string(), big);
  Response r = live.get("/big.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(big.size()));
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of text.
  EXPECT_TRUE(r.body == big) << "body of " << r.body.size() << " bytes differs";

  // A FIFO is no file to serve, and opening it must not wait for a writer.
  ASSERT_EQ(::mkfifo((live.web_dir() / "pipe").c_str(), 0600), 0);
  Response fifo = live.get("/pipe");
  EXPECT_EQ(fifo.status, 404);
  EXPECT_EQ(error_of(fifo), "静态资源不存在: pipe");
}

}  // namespace
