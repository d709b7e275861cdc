// Request-head parsing, target splitting, query and header-value reading.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "ledger_backend/server/guards.h"
#include "ledger_backend/server/request_handler.h"
#include "ledger_backend/server/request_parser.h"
#include "ledger_backend/server/url_text.h"

namespace {

using server::HeadState;

// The parser reports how far the head reaches and leaves what follows alone, so one buffer can
// hold a head and the start of its body.
TEST(RequestHead, ParsesLineAndHeadersUpToTheBlankLine) {
  std::string text = "POST //api//x?q=1 HTTP/1.1\r\nHost: localhost\r\nX-Empty:\r\nX-Pad: \t v \t\r\n\r\nBODY";
  server::HeadParse head = server::parse_request_head(text);
  ASSERT_EQ(head.state, HeadState::Complete);
  // The length includes the blank line and stops before the 4 bytes of "BODY", so it is also the
  // offset where the body begins.
  EXPECT_EQ(head.head_length, text.size() - 4);
  EXPECT_EQ(head.request.method, "POST");
  // Only the leading run of slashes is reduced to one; the inner "//" stays as sent.
  EXPECT_EQ(head.request.target, "/api//x?q=1");
  EXPECT_EQ(head.request.header("host"), "localhost");
  // A header sent without a value gives an empty string, while one that was not sent gives
  // nullopt. Callers must keep the two apart.
  EXPECT_EQ(head.request.header("X-EMPTY"), "");
  EXPECT_EQ(head.request.header("x-pad"), "v");
  EXPECT_EQ(head.request.header("Missing"), std::nullopt);
}

// Incomplete asks for more bytes, and Empty is a lone line break. Bare LF line ends are accepted.
// The last two rows contain no end of line or of block, yet they are errors: a limit applies as
// soon as it is passed, not when the terminator arrives.
TEST(RequestHead, StatesForPartialAndBadHeads) {
  struct Row {
    std::string text;
    HeadState state;
    int status;
  } rows[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n", HeadState::Incomplete, 0},
      {"GET / HT", HeadState::Incomplete, 0},
      {"\r\n", HeadState::Empty, 0},
      {"GET / HTTP/1.0\n\n", HeadState::Complete, 0},
      {"GET /\r\n\r\n", HeadState::Error, 400},
      {"GET / HTTP/1.1 extra\r\n\r\n", HeadState::Error, 400},
      {"GET / HTTP/x.1\r\n\r\n", HeadState::Error, 400},
      {"GET / HTTP/11\r\n\r\n", HeadState::Error, 400},
      {"GET / HTTP/3.0\r\n\r\n", HeadState::Error, 505},
      {"GET / HTTP/1.1\r\nBad Name: v\r\n\r\n", HeadState::Error, 400},
      {"GET / HTTP/1.1\r\n: v\r\n\r\n", HeadState::Error, 400},
      {std::string(server::MAX_REQUEST_LINE_BYTES + 1, 'a'), HeadState::Error, 400},
      {"GET / HTTP/1.1\r\nX: " + std::string(server::MAX_HEADER_BLOCK_BYTES, 'a'), HeadState::Error, 431},
  };
  for (const Row& row : rows) {
    server::HeadParse head = server::parse_request_head(row.text);
    EXPECT_EQ(head.state, row.state) << row.text.substr(0, 40);
    // The status counts for Error rows only; the 0 in the others is a filler and is not compared.
    if (row.state == HeadState::Error) {
      EXPECT_EQ(head.error_status, row.status) << row.text.substr(0, 40);
    }
  }
}

// Parameters after ";" are dropped from the last path segment only, so "/a;b/c;d?e=1" gives
// "/a;b/c" and "e=1". The fragment is cut before the query is looked for, which is why
// "#frag?not=query" yields no query. Escapes stay undecoded, and an absolute target without a path
// gives an empty path, not "/".
TEST(TargetSplit, PathQueryParametersAndAbsoluteForm) {
  struct Row {
    const char* target;
    const char* path;
    const char* query;
  } rows[] = {
      {"/api/health", "/api/health", ""},
      {"/api/health?x=1&y", "/api/health", "x=1&y"},
      {"/api/health;v=1", "/api/health", ""},
      {"/a;b/c;d?e=1", "/a;b/c", "e=1"},
      {"/api/x#frag?not=query", "/api/x", ""},
      {"/api/x?a=1#frag", "/api/x", "a=1"},
      {"http://127.0.0.1:8787/api/health?x=1", "/api/health", "x=1"},
      {"http://[::1]:8787/api/health", "/api/health", ""},
      {"http://host", "", ""},
      {"/api/records/%31", "/api/records/%31", ""},
  };
  for (const Row& row : rows) {
    server::TargetParts parts = server::split_target(row.target);
    EXPECT_EQ(parts.path, row.path) << row.target;
    EXPECT_EQ(parts.query, row.query) << row.target;
  }
  // A bracketed host that is never closed throws instead of giving parts.
  EXPECT_THROW(server::split_target("http://[::1/api"), std::invalid_argument);
}

// Pairs are split before decoding, so "a%3Db=c" has the key "a=b". Only "&" separates, which
// leaves ";" inside the value. Malformed escapes such as "%zz" stay literal, and a raw byte E4 is
// taken as the character U+00E4, not as broken UTF-8.
TEST(QueryParse, FirstValueWinsAndEscapesDecode) {
  struct Row {
    const char* query;
    std::map<std::string, std::string> expected;
  } rows[] = {
      {"a=1&a=2", {{"a", "1"}}},
      {"flag", {{"flag", ""}}},
      {"flag=", {{"flag", ""}}},
      {"x=a+b%2B", {{"x", "a b+"}}},
      {"a=1;b=2", {{"a", "1;b=2"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"k=%E4%B8%AD", {{"k", "中"}}},
      {"k=%E4%B8", {{"k", "\xEF\xBF\xBD"}}},
      {"k=%FFx", {{"k", "\xEF\xBF\xBDx"}}},
      {"k=%zz%4", {{"k", "%zz%4"}}},
      {"k=\xE4", {{"k", "\xC3\xA4"}}},
      {"a%3Db=c", {{"a=b", "c"}}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(server::parse_query(row.query), row.expected) << row.query;
  }
}

// With false as the second argument "+" stays a plus; in a query it means a space.
TEST(PercentDecode, KeepsPlusInPathsAndReplacesBadSequences) {
  EXPECT_EQ(server::percent_decode("/a+b%20c", false), "/a+b c");
  EXPECT_EQ(server::percent_decode("%2e%2E/x", false), "../x");
  // Each maximal ill-formed subpart becomes one replacement character.
  EXPECT_EQ(server::percent_decode("%F0%9F%98", false), "\xEF\xBF\xBD");
  // C0 can never start a UTF-8 sequence and ED cannot be followed by A0, so here each byte is
  // replaced by itself: two, then three characters. The three bytes above are a valid but cut-off
  // prefix and give just one.
  EXPECT_EQ(server::percent_decode("%C0%AF", false), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(server::percent_decode("%ED%A0%80", false), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Without brackets the cut is at the last colon, so "a:b:c" gives "a:b" and a bare "::1" gives
// ":". With brackets everything after "]" is dropped, and an unclosed bracket leaves the text
// whole.
TEST(RequestHostname, StripsPortAndLowercases) {
  struct Row {
    std::optional<std::string> value;
    const char* host;
  } rows[] = {
      {std::nullopt, ""},     {"", ""},
      {"  ", ""},             {"LOCALHOST:8787", "localhost"},
      {"[::1]:8787", "[::1]"}, {"[::1", "[::1"},
      {"::1", ":"},           {" 127.0.0.1 ", "127.0.0.1"},
      {"a:b:c", "a:b"},       {"[::1]x:9", "[::1]"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(server::LedgerRequestHandler::_request_hostname(row.value), row.host)
        << row.value.value_or("(absent)");
  }
}

// Single underscores are allowed between digits, but not doubled or at either end. A number beyond
// 64 bits is clamped to the nearest limit, not refused, so a caller comparing it with a maximum
// still sees it as too large.
TEST(HeaderInteger, SignsBlanksAndSaturation) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Row {
    const char* text;
    std::optional<std::int64_t> value;
  } rows[] = {
      {"12", 12},    {" 12 ", 12},  {"+12", 12},   {"-1", -1},    {"1_000", 1000},
      {"", std::nullopt},           {"abc", std::nullopt},        {"1.5", std::nullopt},
      {"1__0", std::nullopt},       {"_1", std::nullopt},         {"1_", std::nullopt},
      {"+", std::nullopt},          {"99999999999999999999", max}, {"-99999999999999999999", min},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(server::parse_header_integer(row.text), row.value) << row.text;
  }
}

}  // namespace
