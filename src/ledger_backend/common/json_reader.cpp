/*
 * Turns JSON text into a Json tree by recursive descent in a single forward pass. parse_json first
 * checks the whole text as UTF-8 and refuses a byte-order mark, then Parser moves one shared
 * cursor, pos_, through the text: parse_value looks at one character and hands over to the object,
 * array, string or number reader. Each reader leaves the cursor just past what it consumed, and
 * errors leave through fail, which reports the cursor as the offset.
 */
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_map>

#include "ledger_backend/common/ascii.h"
#include "ledger_backend/common/json.h"
#include "ledger_backend/common/unicode.h"

namespace common {

// Steps from one sequence start to the next; ASCII bytes skip the decoder.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Sequence seq = decode_utf8(s, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

namespace {

using ObjectBase = std::vector<std::pair<const std::string, Json>>;

// Single use: the cursor is never reset. The text and the options are held by reference, so both
// must outlive the parser.
class Parser {
 public:
  Parser(std::string_view text, const JsonReadOptions& options) : s_(text), o_(options) {}

  Json parse_document() {
    skip_ws();
    Json value = parse_value(0);
    skip_ws();
    // A value may end before the text does: in "01" the number reader stops after the 0, and the
    // leftover 1 is refused here.
    if (pos_ != s_.size()) fail("Extra data");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw JsonParseError(what + " at offset " + std::to_string(pos_), pos_);
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  // Moves the cursor only on a full match, so a caller can try another reading after a miss. Near
  // the end substr yields a shorter piece, which simply does not match.
  bool consume_literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  // Expects white space to be skipped already. `depth` counts the containers open around this
  // value, so scalars never add to it.
  Json parse_value(int depth) {
    if (pos_ >= s_.size()) fail("Expecting value");
    char c = s_[pos_];
    switch (c) {
      case '{':
        return parse_object(depth + 1);
      case '[':
        return parse_array(depth + 1);
      case '"':
        return Json(parse_string());
      case 't':
        if (consume_literal("true")) return Json(true);
        break;
      case 'f':
        if (consume_literal("false")) return Json(false);
        break;
      case 'n':
        if (consume_literal("null")) return Json(nullptr);
        break;
      case 'N':
        if (consume_literal("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (consume_literal("Infinity")) return Json(std::numeric_limits<double>::infinity());
        break;
      case '-':
        // Tried before the number reader, which would refuse the letter after the sign.
        if (consume_literal("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
        return parse_number();
      default:
        if (c >= '0' && c <= '9') return parse_number();
    }
    fail("Expecting value");
  }

  // The outermost container has depth 1, so with max_depth 256 the 257th nested one fails. Called
  // before the bracket is consumed, so the offset points at it.
  void enter(int depth) {
    if (depth > o_.max_depth) fail("Nesting too deep");
  }

  Json parse_object(int depth) {
    enter(depth);
    ++pos_;  // '{'
    Json obj = Json::object();
    // The cast reaches the vector beneath ordered_map, whose emplace_back appends without looking
    // for an equal key. Uniqueness of keys therefore rests on `index` alone.
    auto& members = static_cast<ObjectBase&>(obj.get_ref<Json::object_t&>());
    // Member positions by key, so a repeated key costs no scan of the members.
    std::unordered_map<std::string, std::size_t> index;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return obj;
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') fail("Expecting property name enclosed in double quotes");
      std::string key = parse_string();
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("Expecting ':' delimiter");
      ++pos_;
      skip_ws();
      Json value = parse_value(depth);
      auto found = index.find(key);
      if (found != index.end()) {
        // For {"a":1,"b":2,"a":3} the index holds a at 0 and b at 1, so the 3 overwrites slot 0
        // and the order stays a, b.
        members[found->second].second = std::move(value);
      } else {
        // Must come before the append: it needs the size as the new member's position, and the key
        // before it is moved from.
        index.emplace(key, members.size());
        members.emplace_back(std::move(key), std::move(value));
      }
      skip_ws();
      if (pos_ >= s_.size()) fail("Expecting ',' delimiter");
      if (s_[pos_] == ',') {
        ++pos_;
        // The next round demands a quote, so a trailing comma as in {"a":1,} fails.
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return obj;
      }
      fail("Expecting ',' delimiter");
    }
  }

  Json parse_array(int depth) {
    enter(depth);
    ++pos_;  // '['
    Json arr = Json::array();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return arr;
    }
    while (true) {
      skip_ws();
      // After a comma a value is required, so [1,] fails on the bracket with "Expecting value".
      arr.push_back(parse_value(depth));
      skip_ws();
      if (pos_ >= s_.size()) fail("Expecting ',' delimiter");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return arr;
      }
      fail("Expecting ',' delimiter");
    }
  }

  unsigned parse_hex4() {
    // Checking all four characters up front lets the loop index without bounds checks.
    if (pos_ + 4 > s_.size()) fail("Invalid \\uXXXX escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit_value(s_[pos_]);
      if (digit < 0) fail("Invalid \\uXXXX escape");
      ++pos_;
      v = (v << 4) | static_cast<unsigned>(digit);
    }
    return v;
  }

  // Called with the cursor on the opening quote; returns the unescaped bytes with the cursor past
  // the closing one.
  std::string parse_string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) fail("Unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("Invalid control character");
      if (c != '\\') {
        // Bytes from 0x80 up are copied unchecked, because parse_json has already validated the
        // whole text.
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) fail("Unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned unit = parse_hex4();
          char32_t cp = unit;
          if (unit >= 0xD800 && unit <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            std::size_t save = pos_;
            pos_ += 2;
            unsigned low = parse_hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;
            }
          }
          // A lone surrogate has no UTF-8 form; it becomes the replacement character.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          append_utf8(out, cp);
          break;
        }
        default:
          // Steps back so the offset names the character after the backslash.
          --pos_;
          fail("Invalid \\escape");
      }
    }
  }

  Json parse_number() {
    std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) fail("Expecting value");
    // A leading zero stands alone; digits after it are left for the caller to refuse.
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      pos_ = start;
      fail("Expecting value");
    }
    bool is_float = false;
    // The point is taken only with a digit behind it; in "1." the number ends at 1 and the point
    // is left over.
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
      is_float = true;
      pos_ += 1;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      // Looks ahead with `p` and commits only once a digit is found, so an unfinished exponent
      // such as "1e+" leaves the cursor on the e.
      std::size_t p = pos_ + 1;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
      if (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') {
        // An exponent alone makes a float: 1e2 reads as 100.0, not as an integer.
        is_float = true;
        while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') ++p;
        pos_ = p;
      }
    }
    std::string_view text = s_.substr(start, pos_ - start);
    if (!is_float) {
      std::int64_t i = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), i);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Json(i);
      // 9223372036854775808 overflows the signed read but fits here; 18446744073709551616 fits
      // neither and goes on to strtod. Negative numbers have no unsigned form.
      if (text[0] != '-') {
        std::uint64_t u = 0;
        auto ru = std::from_chars(text.data(), text.data() + text.size(), u);
        if (ru.ec == std::errc() && ru.ptr == text.data() + text.size()) return Json(u);
      }
      // Beyond 64 bits: the nearest double (strtod rounds the decimal text correctly).
    }
    // strtod needs a terminating null, which a view into the text does not have.
    std::string copy(text);
    double d = std::strtod(copy.c_str(), nullptr);
    return Json(d);
  }

  std::string_view s_;
  const JsonReadOptions& o_;
  std::size_t pos_ = 0;
};

}  // namespace

Json parse_json(std::string_view text, const JsonReadOptions& options) {
  if (!is_valid_utf8(text)) throw JsonParseError("Invalid UTF-8", 0);
  // The mark is well-formed UTF-8 and passes the check above, so it needs its own test. Callers
  // that accept one strip it first with without_byte_order_mark.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    throw JsonParseError("Unexpected UTF-8 BOM", 0);
  }
  return Parser(text, options).parse_document();
}

}  // namespace common
