/*
 * Turns the raw text of a request into the pieces handlers work with. split_target cuts a request
 * target into path and query and leaves both percent-encoded; parse_query then splits the query
 * and decodes each name and value through percent_decode. Decoding comes after splitting, so an
 * escaped "&" or "=" stays data. The functions keep no shared state.
 */
#include "ledger_backend/server/url_text.h"

#include "ledger_backend/common/ascii.h"
#include "ledger_backend/common/unicode.h"

namespace server {
namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

// Each byte is taken as the code point of the same number, so no input is invalid: 0xE9 becomes
// the two bytes C3 A9. The unsigned cast keeps bytes from 0x80 up from turning negative where char
// is signed.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) common::append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  std::string escaped;  // a run of consecutive escapes, decoded together as UTF-8
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    // An incomplete or non-hex escape is no error: in "%4" or "%zz" the "%" is copied as it
    // stands.
    if (c == '%' && i + 2 < text.size() && common::hex_digit_value(text[i + 1]) >= 0 &&
        common::hex_digit_value(text[i + 2]) >= 0) {
      escaped.push_back(static_cast<char>(common::hex_digit_value(text[i + 1]) * 16 + common::hex_digit_value(text[i + 2])));
      i += 3;
      continue;
    }
    // The pending run must go out before the plain character that ends it. Decoding it whole lets
    // "%C3%A9" become one character, not two broken halves.
    if (!escaped.empty()) {
      out += common::to_valid_utf8(escaped, common::Utf8Replacement::EachMaximalSubpart);
      escaped.clear();
    }
    if (plus_as_space && c == '+') {
      out.push_back(' ');
    } else {
      common::append_utf8(out, static_cast<unsigned char>(c));
    }
    ++i;
  }
  if (!escaped.empty()) {
    out += common::to_valid_utf8(escaped, common::Utf8Replacement::EachMaximalSubpart);
  }
  return out;
}

TargetParts split_target(std::string_view target) {
  // The fragment goes first, so that a "?" or ":" inside it is not taken for a delimiter.
  if (std::size_t hash = target.find('#'); hash != std::string_view::npos) {
    target = target.substr(0, hash);
  }
  // Absolute form (scheme ":" ...): keep only what follows the authority.
  if (!target.empty() && target.front() != '/') {
    std::size_t colon = target.find(':');
    if (colon != std::string_view::npos && colon > 0 &&
        ((target[0] | 0x20) >= 'a' && (target[0] | 0x20) <= 'z')) {
      bool scheme = true;
      for (std::size_t k = 0; k < colon && scheme; ++k) scheme = is_scheme_char(target[k]);
      if (scheme) {
        target = target.substr(colon + 1);
        if (target.substr(0, 2) == "//") {
          std::size_t end = target.find_first_of("/?", 2);
          std::string_view authority = target.substr(2, end == std::string_view::npos ? target.npos : end - 2);
          bool open = authority.find('[') != std::string_view::npos;
          bool close = authority.find(']') != std::string_view::npos;
          if (open != close) throw std::invalid_argument("Invalid IPv6 URL");
          target = end == std::string_view::npos ? std::string_view() : target.substr(end);
        }
      }
    }
  }
  TargetParts parts;
  std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (question != std::string_view::npos) parts.query = std::string(target.substr(question + 1));
  std::size_t last_slash = path.rfind('/');
  std::size_t segment_start = last_slash == std::string_view::npos ? 0 : last_slash;
  // Parameters are cut from the last segment only: "/a;b/c;d" gives "/a;b/c".
  if (std::size_t semicolon = path.find(';', segment_start); semicolon != std::string_view::npos) {
    path = path.substr(0, semicolon);
  }
  parts.path = std::string(path);
  return parts;
}

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    // One past the end stops the loop after the last piece.
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    // Without "=", the whole piece is the name and the value is empty.
    std::string name = percent_decode(piece.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1), true);
    values.emplace(std::move(name), std::move(value));  // keeps the first value of a name
  }
  return values;
}

}  // namespace server
