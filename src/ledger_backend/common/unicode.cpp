/*
 * Trims, counts, repairs and case-maps UTF-8 text. Trimming and counting walk the text through
 * next_code_point, which accepts any bytes and always advances, so malformed input neither stops
 * nor fails them. Case mapping takes a byte-wise path for pure ASCII and otherwise goes through
 * UTF-16 and ICU, where invalid bytes are replaced instead of kept.
 */
#include "ledger_backend/common/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <stdexcept>
#include <vector>

namespace common {

bool is_space_code_point(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// pos must be below s.size(), since the byte there is read without a check.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const Utf8Sequence seq = decode_utf8(s, pos);
  if (seq.valid) {
    pos += seq.length;
    return seq.code_point;
  }
  // Only bytes from 0x80 up can be invalid, so the result lies in 0xDC80..0xDCFF (0xFF gives
  // 0xDCFF). decode_utf8 rejects surrogates, so no valid sequence yields the same value.
  return 0xDC00 + static_cast<unsigned char>(s[pos++]);  // an undecodable byte stands for itself
}

// Picks the length by size and puts six bits in each trailing byte: U+20AC becomes E2 82 AC. The
// code point is not checked.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string to_valid_utf8(std::string_view bytes, Utf8Replacement how) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Utf8Sequence seq = decode_utf8(bytes, pos);
    if (seq.valid) {
      out.append(bytes.substr(pos, seq.length));
      pos += seq.length;
    } else {
      out.append("\xEF\xBF\xBD");
      // For a cut-off E2 82, EachByte writes two U+FFFD and the other mode one, because
      // decode_utf8 reports a length of 2.
      pos += how == Utf8Replacement::EachByte ? 1 : seq.length;
    }
  }
  return out;
}

namespace {

// Byte offset just past the leading white space.
std::size_t leading_space_end(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Decoding moves a copy, so pos still points at the first character that is not white space
    // when the loop stops.
    std::size_t next = pos;
    char32_t cp = next_code_point(s, next);
    if (!is_space_code_point(cp)) break;
    pos = next;
  }
  return pos;
}

// Byte offset where the trailing white space begins.
std::size_t trailing_space_start(std::string_view s) {
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = next_code_point(s, pos);
    // The end moves only past characters that are not white space, so inner blanks are kept: "a b
    // " gives 3, and text of white space alone gives 0.
    if (!is_space_code_point(cp)) end = pos;
  }
  return end;
}

enum class Case { Lower, Upper };

std::string convert_case(std::string_view text, Case which) {
  if (text.empty()) return {};
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (which == Case::Lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (which == Case::Upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  // UTF-16 never needs more units than UTF-8 has bytes; the extra one leaves room for a
  // terminator.
  std::vector<UChar> src(text.size() + 1);
  int32_t src_len = 0;
  // Invalid bytes become U+FFFD rather than failing the whole conversion.
  u_strFromUTF8WithSub(src.data(), static_cast<int32_t>(src.size()), &src_len, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) throw std::runtime_error("UTF-8 conversion failed");
  // Full case mapping can lengthen text: "ß" becomes two units and U+0390 upper-cases to three,
  // hence the factor of 3.
  std::vector<UChar> dst(static_cast<std::size_t>(src_len) * 3 + 8);
  // ICU functions do nothing when handed a failed status, so each call starts from a fresh one.
  status = U_ZERO_ERROR;
  int32_t dst_len = which == Case::Lower
                        ? u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), src_len, "", &status)
                        : u_strToUpper(dst.data(), static_cast<int32_t>(dst.size()), src.data(), src_len, "", &status);
  if (U_FAILURE(status)) throw std::runtime_error("case mapping failed");
  // One UTF-16 unit takes at most three UTF-8 bytes; a surrogate pair takes four for its two. The
  // string is cut to the real length afterwards.
  std::string out(static_cast<std::size_t>(dst_len) * 3 + 4, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, dst.data(), dst_len, &status);
  if (U_FAILURE(status)) throw std::runtime_error("UTF-8 conversion failed");
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

}  // namespace

// The result points into the caller's text and is valid only as long as that is. The tail is
// measured on what remains after the front is cut.
std::string_view strip_view(std::string_view text) {
  std::string_view rest = text.substr(leading_space_end(text));
  return rest.substr(0, trailing_space_start(rest));
}

std::string strip(std::string_view text) { return std::string(strip_view(text)); }

std::string lstrip(std::string_view text) { return std::string(text.substr(leading_space_end(text))); }

std::string rstrip(std::string_view text) { return std::string(text.substr(0, trailing_space_start(text))); }

std::string to_lower(std::string_view text) { return convert_case(text, Case::Lower); }

std::string to_upper(std::string_view text) { return convert_case(text, Case::Upper); }

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    next_code_point(text, pos);
    ++count;
  }
  return count;
}

int decimal_digit_value(char32_t cp) {
  if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
  // The upper bound is tested before the cast to ICU's signed type.
  if (cp < 0x80 || cp > 0x10FFFF) return -1;
  // Only decimal digits pass: U+0663 gives 3, while superscript two (U+00B2) gives -1.
  if (u_charType(static_cast<UChar32>(cp)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(cp));
}

}  // namespace common
