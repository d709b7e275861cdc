/*
 * Turns a Json value into text appended to the caller's string. dump_json starts a Writer at level
 * 0; it recurses through arrays and objects, passing the nesting level down for indentation, and
 * sends strings and keys to write_string and floats to append_json_float. Finite floats end in
 * append_float_text, which format_float uses as well, so both give the same digits. Nothing is
 * undone on an exception: text appended before it stays in the string.
 */
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ledger_backend/common/json.h"
#include "ledger_backend/common/unicode.h"

namespace common {

void append_float_text(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
    return;
  }

  // Shortest round-trip digits, then laid out as fixed notation for exponents -4..15 and as
  // d.ddde±XX otherwise.
  char buf[64];
  // The shortest form has at most 17 significant digits, so both buffers have room to spare.
  // 1234.5 arrives as "1.2345e+03" and is split into the digits "12345" and the exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // The sign is read from the text, not by comparing with 0, so negative zero keeps it and prints
  // as "-0.0".
  bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e_pos = sci.find('e');
  char digit_buf[32];
  std::size_t digit_count = 0;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digit_buf[digit_count++] = c;
  }
  const std::string_view digits(digit_buf, digit_count);
  std::string_view exponent_text = sci.substr(e_pos + 1);
  // from_chars accepts a minus sign but not a plus; with the plus left in, the parse would fail
  // and the exponent stay 0.
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  if (negative) out += '-';
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
      // All digits lie before the point: 1000 has the digit "1" and int_len 4, so three zeros are
      // added. The ".0" keeps a whole number recognisable as a float.
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    } else {
      // 0.00012 has the digits "12" and exponent -4, which gives three zeros after the point.
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    int mag = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits: 1e-5 becomes "1e-05", while 1e100 keeps all three.
    if (mag < 10) out += '0';
    char mag_buf[8];
    auto mag_end = std::to_chars(mag_buf, mag_buf + sizeof mag_buf, mag).ptr;
    out.append(mag_buf, mag_end);
  }
}

std::string format_float(double value) {
  std::string out;
  append_float_text(out, value);
  return out;
}

namespace {

const char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// Bytes written as they are; most strings are made of them alone.
bool plain_byte(unsigned char c, bool ensure_ascii) {
  return c >= 0x20 && c != '"' && c != '\\' && (!ensure_ascii || c < 0x7F);
}

// Alternates between copying a whole run of plain bytes and handling the one character that
// stopped it. Without ensure_ascii, bytes from 0x80 up count as plain, so invalid UTF-8 passes
// through unchanged.
void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t run = pos;
    while (run < s.size() && plain_byte(static_cast<unsigned char>(s[run]), ensure_ascii)) ++run;
    out.append(s.data() + pos, run - pos);
    pos = run;
    if (pos == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      ++pos;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (ensure_ascii && c == 0x7F)) {
            append_u_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    if (!ensure_ascii) {
      out += static_cast<char>(c);
      ++pos;
      continue;
    }
    const Utf8Sequence seq = decode_utf8(s, pos);
    char32_t cp = seq.valid ? seq.code_point : 0xFFFD;  // a stray byte is replaced on its own
    pos += seq.valid ? seq.length : 1;
    if (cp >= 0x10000) {
      char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      append_u_escape(out, static_cast<unsigned>(cp));
    }
  }
  out += '"';
}

// Holds the options by reference, so they must outlive the Writer.
class Writer {
 public:
  explicit Writer(const JsonWriteOptions& o) : o_(o) {
    // With an indent of 0 or more a line break follows each comma, so no blank is added there; the
    // blank after a key's colon stays even when compact is set.
    item_sep_ = o.indent >= 0 ? "," : (o.compact ? "," : ", ");
    key_sep_ = o.compact && o.indent < 0 ? ":" : ": ";
  }

  void write(std::string& out, const Json& v, int level) {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out += "null";
        return;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        return;
      // Kept apart from the signed case so that values above the int64 maximum print correctly.
      case Json::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        return;
      case Json::value_t::number_float:
        write_float(out, v.get<double>());
        return;
      case Json::value_t::string:
        write_string(out, v.get_ref<const std::string&>(), o_.ensure_ascii);
        return;
      case Json::value_t::binary: {
        // Blobs have no JSON form; they are written as their byte values.
        Json arr = Json::array();
        // Widening to int makes each byte a JSON number, so the bytes 01 FF print as 1 and 255 in
        // an array laid out like any other.
        for (auto b : v.get_binary()) arr.push_back(static_cast<int>(b));
        write(out, arr, level);
        return;
      }
      case Json::value_t::array: {
        if (v.empty()) {
          out += "[]";
          return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first) out += item_sep_;
          first = false;
          newline(out, level + 1);
          write(out, item, level + 1);
        }
        // Back at the parent's level, so the closing bracket lines up with the line that opened
        // it. Empty containers return earlier and stay on one line.
        newline(out, level);
        out += ']';
        return;
      }
      case Json::value_t::object: {
        if (v.empty()) {
          out += "{}";
          return;
        }
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out += item_sep_;
          first = false;
          newline(out, level + 1);
          write_string(out, it.key(), o_.ensure_ascii);
          out += key_sep_;
          write(out, it.value(), level + 1);
        }
        newline(out, level);
        out += '}';
        return;
      }
    }
  }

 private:
  void newline(std::string& out, int level) {
    // A negative indent means single-line output; 0 still breaks lines but adds no blanks.
    if (o_.indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(level * o_.indent), ' ');
  }

  void write_float(std::string& out, double d) { append_json_float(out, d, o_.non_finite); }

  const JsonWriteOptions& o_;
  const char* item_sep_;
  const char* key_sep_;
};

}  // namespace

void append_json_float(std::string& out, double d, NonFinite non_finite) {
  // Finite values are taken out first, so the lower-case "nan" and "inf" of append_float_text
  // never reach JSON output.
  if (std::isfinite(d)) {
    append_float_text(out, d);
    return;
  }
  switch (non_finite) {
    case NonFinite::Null:
      out += "null";
      return;
    case NonFinite::Literal:
      out += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
      return;
    case NonFinite::Error:
      throw ValueError("Out of range float values are not JSON compliant");
  }
}

void append_json_string(std::string& out, std::string_view text, bool ensure_ascii) {
  write_string(out, text, ensure_ascii);
}

std::string dump_json(const Json& value, const JsonWriteOptions& options) {
  std::string out;
  Writer(options).write(out, value, 0);
  return out;
}

}  // namespace common
