#include "ledger_backend/common/unicode.h"

#include <gtest/gtest.h>

#include "ledger_backend/common/crypto.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/common/time_text.h"

namespace {

TEST(Strip, UnicodeWhiteSpaceSet) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"  a b  ", "a b"},
      {"\u3000名称\u00a0", "名称"},
      {"\t\n\x0b\x0c\r\x1c x \x1f\u2028\u205f", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\ufeffx", "\ufeffx"},
      {"", ""},
      {" \u3000 ", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(common::strip(row.in), row.out) << row.in;
  }
  EXPECT_EQ(common::lstrip("  x  "), "x  ");
  EXPECT_EQ(common::rstrip("  x  "), "  x");
}

TEST(CaseMapping, FullMappings) {
  EXPECT_EQ(common::to_lower("AbC"), "abc");
  EXPECT_EQ(common::to_lower("ÀÉÎ StatTrak™"), "àéî stattrak™");
  EXPECT_EQ(common::to_lower("İ"), "i\u0307");
  EXPECT_EQ(common::to_lower("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(common::to_upper("straße"), "STRASSE");
  EXPECT_EQ(common::to_lower("中文"), "中文");
}

TEST(CodePoints, CountAndDigits) {
  EXPECT_EQ(common::code_point_count("a中😀"), 3u);
  EXPECT_EQ(common::code_point_count("\xff"), 1u);
  EXPECT_EQ(common::decimal_digit_value(U'７'), 7);
  EXPECT_EQ(common::decimal_digit_value(U'٣'), 3);
  EXPECT_EQ(common::decimal_digit_value(U'五'), -1);
  EXPECT_EQ(common::decimal_digit_value(U'²'), -1);
}

// One row per sequence at the start of `bytes`: the code point when valid, else the length of the
// maximal ill-formed subpart.
TEST(DecodeUtf8, WellFormedSequencesAndMaximalSubparts) {
  struct Row {
    std::string bytes;
    bool valid;
    std::size_t length;
    char32_t code_point;
  };
  const Row rows[] = {
      {"A", true, 1, U'A'},
      {"\xC3\xA9x", true, 2, U'\u00e9'},
      {"\xE2\x82\xAC", true, 3, U'\u20ac'},
      {"\xF0\x9F\x98\x80", true, 4, U'\U0001F600'},
      {"\xF4\x8F\xBF\xBF", true, 4, U'\U0010FFFF'},
      {"\xEF\xBF\xBD", true, 3, U'\uFFFD'},
      {"\x80", false, 1, 0},              // a lone trailing byte
      {"\xC0\xAF", false, 1, 0},         // overlong lead
      {"\xC2", false, 1, 0},              // truncated at the end
      {"\xC2" "A", false, 1, 0},
      {"\xE0\x80\x80", false, 1, 0},    // overlong three-byte form
      {"\xE0\xA0", false, 2, 0},         // truncated after a good trailing byte
      {"\xED\xA0\x80", false, 1, 0},    // a surrogate
      {"\xE1\x80" "A", false, 2, 0},
      {"\xF0\x8F\xBF\xBF", false, 1, 0},  // overlong four-byte form
      {"\xF0\x90\x80", false, 3, 0},
      {"\xF4\x90\x80\x80", false, 1, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false, 1, 0},
      {"\xFF", false, 1, 0},
  };
  for (const Row& row : rows) {
    const common::Utf8Sequence seq = common::decode_utf8(row.bytes, 0);
    EXPECT_EQ(seq.valid, row.valid) << testing::PrintToString(row.bytes);
    EXPECT_EQ(seq.length, row.length) << testing::PrintToString(row.bytes);
    EXPECT_EQ(seq.code_point, row.code_point) << testing::PrintToString(row.bytes);
    // The lossless reader takes a bad byte alone; the validator refuses the text.
    std::size_t pos = 0;
    const char32_t cp = common::next_code_point(row.bytes, pos);
    EXPECT_EQ(pos, row.valid ? row.length : 1u) << testing::PrintToString(row.bytes);
    EXPECT_EQ(cp, row.valid ? row.code_point : 0xDC00 + static_cast<unsigned char>(row.bytes[0]));
    EXPECT_EQ(common::is_valid_utf8(row.bytes.substr(0, row.length)), row.valid) << testing::PrintToString(row.bytes);
  }
}

TEST(ToValidUtf8, KeepsSequencesAndReplacesByByteOrBySubpart) {
  struct Row {
    std::string bytes;
    const char* each_byte;
    const char* each_subpart;
  };
  const Row rows[] = {
      {"a\u00e9\u20ac\U0001F600", "a\u00e9\u20ac\U0001F600", "a\u00e9\u20ac\U0001F600"},
      {"", "", ""},
      {"\xEF\xBF\xBD", "\uFFFD", "\uFFFD"},
      {"a\x80" "b", "a\uFFFDb", "a\uFFFDb"},
      {"\xE2\x82" "A", "\uFFFD\uFFFDA", "\uFFFDA"},
      {"\xF0\x90\x80", "\uFFFD\uFFFD\uFFFD", "\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"\xC0\xAF\xFF", "\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD"},
  };
  for (const Row& row : rows) {
    using common::Utf8Replacement;
    const std::string name = testing::PrintToString(row.bytes);
    EXPECT_EQ(common::to_valid_utf8(row.bytes, Utf8Replacement::EachByte), row.each_byte) << name;
    EXPECT_EQ(common::to_valid_utf8(row.bytes, Utf8Replacement::EachMaximalSubpart), row.each_subpart) << name;
  }
}

TEST(Crypto, KnownVectorsAndBase64) {
  EXPECT_EQ(common::to_hex(common::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(common::to_hex(common::hmac_sha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_EQ(common::base64_encode("hello"), "aGVsbG8=");
  std::string out;
  EXPECT_TRUE(common::base64_decode("aGVsbG8=", out));
  EXPECT_EQ(out, "hello");
  for (const char* bad : {"aGVsbG8", "aGV=bG8=", "a===", "aGVs*G8=", "=AAA"}) {
    EXPECT_FALSE(common::base64_decode(bad, out)) << bad;
  }
  EXPECT_TRUE(common::constant_time_equals("abc", "abc"));
  EXPECT_FALSE(common::constant_time_equals("abc", "abd"));
  EXPECT_FALSE(common::constant_time_equals("abc", "ab"));
  EXPECT_EQ(common::secure_random_bytes(16).size(), 16u);
}

TEST(TimeText, LocalTimeForm) {
  std::string now = common::now_local_text();
  ASSERT_EQ(now.size(), 19u);
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], ' ');
  EXPECT_EQ(now[13], ':');
}

}  // namespace
