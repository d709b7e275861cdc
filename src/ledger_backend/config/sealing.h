#pragma once
// Sealed values: the on-disk form of one sensitive credential field.
//
// "enc:v1:" + Base64(nonce[16] | ciphertext[n] | tag[32]) under the 32-byte master key: the
// ciphertext is the plaintext's UTF-8 bytes XOR a SHA-256 counter keystream, the tag an
// HMAC-SHA256 over "v1:" | nonce | ciphertext. Encryption and MAC keys are derived afresh from the
// master key for every call. "dpapi:v1:" values belong to Windows builds and are refused here.
//
// No state; any thread may call these. Every failure is a common::ValueError.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ledger_backend/common/json.h"

namespace config {

inline constexpr std::string_view _ENC_V1_PREFIX = "enc:v1:";
inline constexpr std::string_view _DPAPI_V1_PREFIX = "dpapi:v1:";

// The stored form of one field value for a save under `mode`. Values that are not text and the
// empty text come back unchanged, and so does everything in a mode other than "key" or "dpapi".
// In those two modes every other text is sealed, including a plain text that merely looks sealed
// (in memory a document is always plain, so such a text is the user's own value). Throws
// "缺少主加密密钥，无法加密保存凭据" in mode "key" without a key, and the DPAPI refusal in mode "dpapi".
common::Json _seal_secret_value(const common::Json& value, std::string_view mode,
                                const std::optional<std::string>& master_key);

// The plain value of one stored field value, and whether it was plain text that a protection mode
// should seal (a non-empty text carrying neither prefix). Throws for an "enc:v1:" value without a
// key, and for any value that cannot be opened.
std::pair<common::Json, bool> _unseal_secret_value(const common::Json& value,
                                                   const std::optional<std::string>& master_key);

// The keyed sealed text of `plaintext` (fresh random nonce on every call).
std::string _encrypt_with_key(std::string_view plaintext, std::string_view master_key);

// The plaintext of a keyed sealed text. The first 7 characters are skipped unread; the caller has
// tested the prefix. No byte is deciphered before the tag has matched (compared in constant time).
std::string _decrypt_with_key(std::string_view token, std::string_view master_key);

// `data` XOR the keystream SHA-256(enc_key | nonce | counter as 4-byte big-endian), counter from 0.
std::string _xor_keystream(std::string_view enc_key, std::string_view nonce, std::string_view data);

}  // namespace config
