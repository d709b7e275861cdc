#pragma once
// Request-target splitting, query parsing and percent-decoding.
//
// Bytes of the request target are taken as ISO-8859-1 characters, as the server reads its request
// line: an unescaped byte above 0x7F becomes the character of the same code (in UTF-8). Percent
// escapes decode as UTF-8, each malformed sequence giving U+FFFD.

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace server {

struct TargetParts {
  std::string path;   // still percent-encoded
  std::string query;  // the raw text after the first "?"
};

// Drops a fragment, separates path and query, removes ";parameters" from the path's last segment
// and reduces an absolute-form target to its path. Throws std::invalid_argument for a target it
// cannot split (an authority with an unbalanced "[" or "]").
TargetParts split_target(std::string_view target);

// Pieces split at "&" (";" belongs to the value); empty pieces skipped; a piece without "=" is a
// name with an empty value; "+" is a blank; the first value of a repeated name wins.
std::map<std::string, std::string> parse_query(std::string_view query);

// Decodes percent escapes (a "%" without two hexadecimal digits stays as it is); with
// `plus_as_space` a "+" becomes a blank first.
std::string percent_decode(std::string_view text, bool plus_as_space);

// ISO-8859-1 text as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace server
