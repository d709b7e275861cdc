#pragma once
// ASCII letter case and hexadecimal digits, for protocol and SQL text (schemes, header values,
// keywords, column names, escapes) where only A-Z fold. Text typed by people folds with to_lower
// (unicode.h) instead.

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// `c` with A-Z mapped to a-z; every other byte unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with A-Z mapped to a-z; every other byte (UTF-8 included) unchanged.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The value 0..15 of an ASCII hexadecimal digit (either case), or -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when `a` and `b` have the same length and agree byte for byte once A-Z are folded.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace common
