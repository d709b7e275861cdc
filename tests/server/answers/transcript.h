#pragma once
// A transcript of API answers, the normalizer that takes out what a run cannot repeat, and the
// comparison with the transcript checked in beside the tests.
//
// Each request is one block:
//
//   ## POST /api/sync/bind-sell
//   > {"furnace_id": 1, "sell_order_id": "s-1"}          (only when a body was sent)
//   < 200 application/json; charset=utf-8                 (status and Content-Type)
//   < content-disposition: ...                            (only when the answer has one)
//   {"ok": true, ...}                                     (the body as sent, normalized)
//
// The normalizer replaces, in the answer's status line, headers and body (the request is the
// test's own text and is kept as it is):
// - a local time text ("YYYY-MM-DD HH:MM:SS", also with "T" between date and time) that lies in
//   the run's own window, from the fixture's start to the normalization, widened by five seconds
//   on each side, with "<now>": the times the engine stamps with its clock (created_at,
//   updated_at, synced_at, started_at, finished_at, ...). Times of the ledger's data lie in 2025
//   and never fall into that window;
// - then the window's dates standing alone ("YYYY-MM-DD" not followed by a time) with "<today>"
//   and its months standing alone ("YYYY-MM" not followed by a day) with "<this-month>": the
//   month group of a record whose time is the clock's (an ECO furnace still being filled);
// - the run's temporary directories (data directory and fake platforms) with "<dir>";
// - the loopback ports of the server and the fakes, after "127.0.0.1:" or "localhost:", with
//   "<port>";
// - the reference number of an internal error ("错误码 <hex>") with "错误码 <ref>";
// - the value of a member named like a duration (ending in "_ms", "duration", "elapsed") with
//   "<duration>".
//
// LEDGER_RECORD_ANSWERS=1 in the environment rewrites the expected files instead of comparing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ledger_backend/common/time_text.h"
#include "server/records/test_server.h"

namespace answers_test {

inline std::filesystem::path expected_dir() {
  return std::filesystem::path(LEDGER_SOURCE_DIR) / "tests" / "server" / "answers";
}

inline bool recording() {
  const char* flag = std::getenv("LEDGER_RECORD_ANSWERS");
  return flag != nullptr && std::string(flag) == "1";
}

class Normalizer {
 public:
  explicit Normalizer(std::time_t started) : started_(started) {}

  void add_dir(const std::string& dir) {
    if (!dir.empty()) dirs_.push_back(dir);
  }

  std::string operator()(std::string text) const {
    for (const std::string& dir : dirs_) replace_all(text, dir, "<dir>");
    text = replace_times(text);
    static const std::regex port(R"((127\.0\.0\.1|localhost):[0-9]{2,5})");
    text = std::regex_replace(text, port, "$1:<port>");
    static const std::regex error_ref("错误码 [0-9A-Za-z-]+");
    text = std::regex_replace(text, error_ref, "错误码 <ref>");
    static const std::regex duration(R"re(("[A-Za-z_]*(_ms|duration|elapsed)"\s*:\s*)-?[0-9][0-9.eE+-]*)re");
    text = std::regex_replace(text, duration, "$1\"<duration>\"");
    return text;
  }

 private:
  static void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }

  // Each match of `pattern` whose group 2 is in `values` becomes group 1 followed by `mark`.
  static std::string replace_in(const std::string& text, const std::regex& pattern, const std::set<std::string>& values,
                                const std::string& mark) {
    std::string out;
    std::size_t last = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
      const std::smatch& m = *it;
      out.append(text, last, static_cast<std::size_t>(m.position(0)) - last);
      out += values.count(m.str(2)) ? m.str(1) + mark : m.str(0);
      last = static_cast<std::size_t>(m.position(0) + m.length(0));
    }
    out.append(text, last, std::string::npos);
    return out;
  }

  std::string replace_times(const std::string& text) const {
    std::set<std::string> stamps;
    std::set<std::string> dates;
    std::set<std::string> months;
    const std::time_t end = std::time(nullptr) + 5;
    for (std::time_t t = started_ - 5; t <= end; ++t) {
      stamps.insert(common::format_local_time(t, "%Y-%m-%d %H:%M:%S"));
      stamps.insert(common::format_local_time(t, "%Y-%m-%dT%H:%M:%S"));
      dates.insert(common::format_local_time(t, "%Y-%m-%d"));
      months.insert(common::format_local_time(t, "%Y-%m"));
    }
    static const std::regex stamp(R"((^|[^0-9])([0-9]{4}-[0-9]{2}-[0-9]{2}[ T][0-9]{2}:[0-9]{2}:[0-9]{2}))");
    static const std::regex date(R"((^|[^0-9])([0-9]{4}-[0-9]{2}-[0-9]{2})(?![0-9]|[ T][0-9]))");
    static const std::regex month(R"((^|[^0-9])([0-9]{4}-[0-9]{2})(?![0-9]|-[0-9]))");
    return replace_in(replace_in(replace_in(text, stamp, stamps, "<now>"), date, dates, "<today>"), month, months,
                      "<this-month>");
  }

  std::time_t started_;
  std::vector<std::string> dirs_;
};

class Transcript {
 public:
  // One request and its answer; only the answer goes through the normalizer.
  struct Entry {
    std::string request;
    std::string answer;
  };

  void add(const std::string& method, const std::string& target, const std::string& sent,
           const records_test::Response& r) {
    Entry entry;
    entry.request = "## " + method + " " + target + "\n";
    if (!sent.empty()) entry.request += "> " + sent + "\n";
    auto header = [&r](const char* name) {
      auto it = r.headers.find(name);
      return it == r.headers.end() ? std::string() : it->second;
    };
    entry.answer = "< " + std::to_string(r.status) + " " + header("content-type") + "\n";
    if (std::string disposition = header("content-disposition"); !disposition.empty()) {
      entry.answer += "< content-disposition: " + disposition + "\n";
    }
    entry.answer += r.body + "\n";
    entries_.push_back(std::move(entry));
  }

  const std::vector<Entry>& entries() const { return entries_; }
  void clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
};

// Splits a transcript file into its request blocks (each starting with "## ").
inline std::vector<std::string> split_blocks(const std::string& text) {
  std::vector<std::string> blocks;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = text.find("\n## ", start);
    std::size_t end = next == std::string::npos ? text.size() : next + 1;
    blocks.push_back(text.substr(start, end - start));
    start = end;
  }
  return blocks;
}

// Where two texts first differ, shown as the line of each with a little context around the
// column, so that a change inside a long JSON line stays readable.
inline std::string short_diff(const std::string& expected, const std::string& actual) {
  std::istringstream e(expected);
  std::istringstream a(actual);
  std::string el;
  std::string al;
  for (int line = 1;; ++line) {
    bool has_e = static_cast<bool>(std::getline(e, el));
    bool has_a = static_cast<bool>(std::getline(a, al));
    if (!has_e && !has_a) return "(no difference)";
    if (has_e && has_a && el == al) continue;
    if (!has_e) el = "<end of block>";
    if (!has_a) al = "<end of block>";
    std::size_t col = 0;
    while (col < el.size() && col < al.size() && el[col] == al[col]) ++col;
    const std::size_t from = col > 120 ? col - 120 : 0;
    auto cut = [from](const std::string& s) {
      std::string piece = s.substr(std::min(from, s.size()), 240);
      return (from > 0 ? "…" : "") + piece + (from + 240 < s.size() ? "…" : "");
    };
    return "line " + std::to_string(line) + " of the block, byte " + std::to_string(col) + ":\n  expected: " +
           cut(el) + "\n  actual:   " + cut(al);
  }
}

// Compares the transcript with tests/server/answers/<area>.txt, or writes that file when
// LEDGER_RECORD_ANSWERS=1.
inline void check_transcript(const std::string& area, const Transcript& transcript, const Normalizer& normalize) {
  std::string actual;
  for (const Transcript::Entry& entry : transcript.entries()) actual += entry.request + normalize(entry.answer);
  const std::filesystem::path file = expected_dir() / (area + ".txt");
  if (recording()) {
    std::ofstream(file, std::ios::binary) << actual;
    std::cout << "recorded " << transcript.entries().size() << " answers in " << file.string() << "\n";
    return;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in.good()) << file << " is missing; record it with LEDGER_RECORD_ANSWERS=1";
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string expected = buffer.str();
  if (expected == actual) return;

  const std::vector<std::string> want = split_blocks(expected);
  const std::vector<std::string> got = split_blocks(actual);
  std::size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  auto head = [](const std::vector<std::string>& blocks, std::size_t at) {
    return at < blocks.size() ? blocks[at].substr(0, blocks[at].find('\n')) : std::string("<no more requests>");
  };
  ADD_FAILURE() << area << ": answer " << (i + 1) << " differs (expected " << want.size() << " answers, got "
                << got.size() << ")\n  expected request: " << head(want, i) << "\n  actual request:   " << head(got, i)
                << "\n"
                << short_diff(i < want.size() ? want[i] : "", i < got.size() ? got[i] : "")
                << "\nIf the change is intended, record again: LEDGER_RECORD_ANSWERS=1 " LEDGER_BINARY_DIR
                   "/server_answers_tests";
}

}  // namespace answers_test
