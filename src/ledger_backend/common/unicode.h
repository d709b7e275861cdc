#pragma once
// Unicode text helpers over UTF-8 strings (ICU underneath).

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// True for the code points the engine treats as white space when trimming: the Unicode White_Space
// set plus the separators U+001C..U+001F (as a general-purpose string strip does).
bool is_space_code_point(char32_t cp);

// Removes leading and trailing white space (see is_space_code_point). Invalid UTF-8 bytes are
// kept as they are.
std::string strip(std::string_view text);
// The same, viewed in `text`.
std::string_view strip_view(std::string_view text);
std::string lstrip(std::string_view text);
std::string rstrip(std::string_view text);

// Full Unicode lower-casing (context-free, language-neutral; "İ" becomes "i̇").
std::string to_lower(std::string_view text);
// Full Unicode upper-casing ("ß" becomes "SS").
std::string to_upper(std::string_view text);

// Number of code points (invalid bytes count one each).
std::size_t code_point_count(std::string_view text);

// The value 0..9 of a Unicode decimal digit (Nd), or -1.
int decimal_digit_value(char32_t cp);

// One UTF-8 sequence as decode_utf8 finds it.
struct Utf8Sequence {
  char32_t code_point;  // 0 when not valid
  std::size_t length;   // bytes of the sequence; when not valid, of its maximal ill-formed subpart
                        // (at least 1), the bytes one U+FFFD stands for in a replacing decoder
  bool valid;
};

// The one UTF-8 decoder: the sequence that starts at `pos` (< text.size()). Well-formed means
// Unicode's table of well-formed byte sequences: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence.
inline Utf8Sequence decode_utf8(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t trail = 0;
  char32_t cp = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the first trailing byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // else overlong
    if (lead == 0xED) high = 0x9F;  // else a surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // else overlong
    if (lead == 0xF4) high = 0x8F;  // else above U+10FFFF
  } else {
    return {0, 1, false};
  }
  std::size_t length = 1;
  for (; length <= trail; ++length) {
    if (pos + length >= text.size()) return {0, length, false};
    const auto c = static_cast<unsigned char>(text[pos + length]);
    if (c < (length == 1 ? low : 0x80) || c > (length == 1 ? high : 0xBF)) return {0, length, false};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, length, true};
}

// Decodes the UTF-8 code point at `pos`, advancing `pos`; an invalid byte decodes as itself
// (0xDC80 + byte, like a lossless decoder) and advances one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of `cp`.
void append_utf8(std::string& out, char32_t cp);

// How to_valid_utf8 replaces bytes that do not decode.
enum class Utf8Replacement {
  EachByte,            // one U+FFFD for every such byte (the platform clients' body text)
  EachMaximalSubpart,  // one U+FFFD per maximal ill-formed subpart, as decode_utf8 measures it
};

// `bytes` with every well-formed UTF-8 sequence kept as it is and the rest replaced by U+FFFD as
// `how` says. Never fails.
std::string to_valid_utf8(std::string_view bytes, Utf8Replacement how);

}  // namespace common
