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

// Decodes the UTF-8 code point at `pos`, advancing `pos`; an invalid byte decodes as itself
// (0xDC80 + byte, like a lossless decoder) and advances one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of `cp`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace common
