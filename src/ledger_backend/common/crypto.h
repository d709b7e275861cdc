#pragma once
// Hashing, authentication codes, secure randomness and Base64, over OpenSSL.

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// Raw 32-byte digests.
std::string sha256(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);

// Lower-case hexadecimal of arbitrary bytes.
std::string to_hex(std::string_view bytes);

// `count` bytes from the operating system's secure random source; throws on failure.
std::string secure_random_bytes(std::size_t count);

// Compares in time independent of where the inputs differ (lengths may leak).
bool constant_time_equals(std::string_view a, std::string_view b);

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);
// Strict decode of standard Base64 with padding; false on any invalid input.
bool base64_decode(std::string_view text, std::string& out);

// Lower-case hex SHA-256 of a file's bytes, read in chunks; throws std::system_error on I/O error.
std::string sha256_file_hex(const std::string& path);

}  // namespace common
