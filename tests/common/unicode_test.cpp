#include "ledger_backend/common/unicode.h"

#include <gtest/gtest.h>

#include "ledger_backend/common/crypto.h"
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
