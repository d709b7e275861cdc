#pragma once
// The request-boundary constants and the integer reading shared by the guards and _json_body.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server {

// Host names accepted in the Host header (any port).
inline constexpr std::array<std::string_view, 3> ALLOWED_REQUEST_HOSTS = {"localhost", "127.0.0.1",
                                                                          "[::1]"};
// Media-type prefixes refused for request bodies: what a cross-site form can send without a
// preflight.
inline constexpr std::array<std::string_view, 3> UNSAFE_BODY_CONTENT_TYPES = {
    "text/plain", "application/x-www-form-urlencoded", "multipart/form-data"};

// Reads a header value as integer text (white space around it, an optional sign, decimal digits,
// single underscores between digits). Values beyond 64 bits saturate to the nearest limit, so a
// huge length stays "too large" rather than "invalid". nullopt when it is no integer.
std::optional<std::int64_t> parse_header_integer(std::string_view raw);

// The header text (ISO-8859-1) with the white space a general string strip removes taken off both
// ends.
std::string_view strip_header_text(std::string_view raw);

}  // namespace server
