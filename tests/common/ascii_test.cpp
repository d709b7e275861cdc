/*
 * These table tests fix how the ASCII helpers treat case and hex digits. Lowering and caseless
 * comparison change only A to Z, so letters of other scripts pass through byte for byte, and a hex
 * digit in either case gives its value while other characters give -1.
 */
#include "ledger_backend/common/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AsciiCase, OnlyLatinCapitalsFold) {
  EXPECT_EQ(common::ascii_lower("HTTPS://Example.COM/Ä-İ-Ｚ"), "https://example.com/Ä-İ-Ｚ");
  EXPECT_EQ(common::ascii_lower(""), "");

  struct Row {
    const char* a;
    const char* b;
    bool equal;
  };
  // "[" and "{", like "@" and "`", lie 32 apart just as "A" and "a" do, so a comparison that
  // merely ignores that bit would wrongly match them.
  const Row rows[] = {
      {"INSERT", "insert", true}, {"Replace", "rEPLACE", true}, {"inf", "INF", true},
      {"", "", true},             {"nan", "nana", false},      {"Ä", "ä", false},
      {"[", "{", false},          {"@", "`", false},           {"a_b", "A_B", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(common::ascii_iequals(row.a, row.b), row.equal) << row.a << " / " << row.b;
    EXPECT_EQ(common::ascii_iequals(row.b, row.a), row.equal) << row.b << " / " << row.a;
  }
}

TEST(HexDigitValue, BothCasesAndNothingElse) {
  const std::string lower = "0123456789abcdef";
  const std::string upper = "0123456789ABCDEF";
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(common::hex_digit_value(lower[v]), v) << lower[v];
    EXPECT_EQ(common::hex_digit_value(upper[v]), v) << upper[v];
  }
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) EXPECT_EQ(common::hex_digit_value(c), -1) << int(c);
}

}  // namespace
