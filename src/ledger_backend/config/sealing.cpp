/*
 * Seals credential fields into prefixed Base64 text and opens them again. The two value-level
 * functions leave non-text and empty values alone and pick the keyed or DPAPI route, by mode when
 * sealing and by prefix when opening. The keyed route derives two separate keys, applies the
 * keystream and authenticates the result; opening checks the tag before it deciphers. Both
 * directions share the key derivation, keystream and MAC helpers, so a change in what any of them
 * computes makes stored keyed values unreadable.
 */
#include "ledger_backend/config/sealing.h"

#include <algorithm>
#include <cstdint>

#include "ledger_backend/common/crypto.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/config/dpapi.h"

namespace config {

namespace {

// Fixed forever: every keyed sealed value on disk depends on them.
constexpr std::string_view ENC_KEY_LABEL = "veska-ledger/secrets/enc/v1";
constexpr std::string_view MAC_KEY_LABEL = "veska-ledger/secrets/mac/v1";
// Equal lengths put the master key at the same offset in both hash inputs; the assertion catches a
// changed length but not a same-length edit.
static_assert(ENC_KEY_LABEL.size() == 27 && MAC_KEY_LABEL.size() == 27);

constexpr std::size_t NONCE_SIZE = 16;
constexpr std::size_t TAG_SIZE = 32;
constexpr std::string_view TAG_VERSION = "v1:";

std::string derive_key(std::string_view label, std::string_view master_key) {
  std::string input(label);
  input.append(master_key);
  return common::sha256(input);
}

std::string mac_of(std::string_view mac_key, std::string_view nonce, std::string_view ciphertext) {
  std::string input(TAG_VERSION);
  input.append(nonce);
  input.append(ciphertext);
  return common::hmac_sha256(mac_key, input);
}

// compare clamps the range to the text, so a text shorter than the prefix is simply unequal.
bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::string utf8_or_throw(std::string bytes) {
  if (!common::is_valid_utf8(bytes)) {
    throw common::ValueError("secrets.json 中的本地凭据不是有效的 UTF-8 文本");
  }
  return bytes;
}

}  // namespace

std::string _xor_keystream(std::string_view enc_key, std::string_view nonce, std::string_view data) {
  std::string out(data.size(), '\0');
  std::string block_input(enc_key);
  block_input.append(nonce);
  const std::size_t counter_at = block_input.size();
  block_input.append(4, '\0');
  std::uint32_t counter = 0;
  // Each round yields 32 keystream bytes and only the last may use fewer: 40 bytes of data take 32
  // from counter 0 and 8 from counter 1.
  for (std::size_t offset = 0; offset < data.size(); offset += 32, ++counter) {
    block_input[counter_at + 0] = static_cast<char>((counter >> 24) & 0xff);
    block_input[counter_at + 1] = static_cast<char>((counter >> 16) & 0xff);
    block_input[counter_at + 2] = static_cast<char>((counter >> 8) & 0xff);
    block_input[counter_at + 3] = static_cast<char>(counter & 0xff);
    std::string block = common::sha256(block_input);
    std::size_t take = std::min<std::size_t>(32, data.size() - offset);
    for (std::size_t i = 0; i < take; ++i) {
      out[offset + i] = static_cast<char>(data[offset + i] ^ block[i]);
    }
  }
  return out;
}

std::string _encrypt_with_key(std::string_view plaintext, std::string_view master_key) {
  std::string nonce = common::secure_random_bytes(NONCE_SIZE);
  std::string enc_key = derive_key(ENC_KEY_LABEL, master_key);
  std::string mac_key = derive_key(MAC_KEY_LABEL, master_key);
  std::string body = nonce;
  body.append(_xor_keystream(enc_key, nonce, plaintext));
  // At this point body holds nonce and ciphertext only, so the view past the nonce is exactly the
  // ciphertext; the MAC is finished before append can move the buffer.
  body.append(mac_of(mac_key, nonce, std::string_view(body).substr(NONCE_SIZE)));
  return std::string(_ENC_V1_PREFIX) + common::base64_encode(body);
}

std::string _decrypt_with_key(std::string_view token, std::string_view master_key) {
  // The min keeps substr from throwing std::out_of_range on a token shorter than the prefix.
  std::string_view encoded = token.substr(std::min(token.size(), _ENC_V1_PREFIX.size()));
  std::string body;
  if (!common::base64_decode(encoded, body)) {
    throw common::ValueError("secrets.json 密文格式损坏，无法解密");
  }
  // The smallest accepted body is 48 bytes, with an empty ciphertext; this check also keeps the
  // subtraction below from wrapping around. A 60-byte body leaves 12 bytes of ciphertext.
  if (body.size() < NONCE_SIZE + TAG_SIZE) {
    throw common::ValueError("secrets.json 密文长度无效，无法解密");
  }
  std::string_view view(body);
  std::string_view nonce = view.substr(0, NONCE_SIZE);
  std::string_view ciphertext = view.substr(NONCE_SIZE, view.size() - NONCE_SIZE - TAG_SIZE);
  std::string_view tag = view.substr(view.size() - TAG_SIZE);
  std::string enc_key = derive_key(ENC_KEY_LABEL, master_key);
  std::string mac_key = derive_key(MAC_KEY_LABEL, master_key);
  if (!common::constant_time_equals(mac_of(mac_key, nonce, ciphertext), tag)) {
    throw common::ValueError("无法解密 secrets.json 中的本地凭据（密钥不匹配或密文已被篡改）");
  }
  // XOR with the same keystream undoes itself, so decryption reuses the encryption routine.
  return utf8_or_throw(_xor_keystream(enc_key, nonce, ciphertext));
}

common::Json _seal_secret_value(const common::Json& value, std::string_view mode,
                                const std::optional<std::string>& master_key) {
  if (!value.is_string()) return value;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty()) return value;
  // A plain text that begins with a seal prefix is sealed like any other: left as it is, the next
  // load would try to open it and fail, losing the user's stored credential.
  if (mode == "key") {
    if (!master_key) throw common::ValueError("缺少主加密密钥，无法加密保存凭据");
    return _encrypt_with_key(text, *master_key);
  }
  if (mode == "dpapi") {
    return std::string(_DPAPI_V1_PREFIX) + common::base64_encode(_dpapi_crypt(text, false));
  }
  return value;
}

std::pair<common::Json, bool> _unseal_secret_value(const common::Json& value,
                                                   const std::optional<std::string>& master_key) {
  if (!value.is_string()) return {value, false};
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty()) return {value, false};
  if (starts_with(text, _ENC_V1_PREFIX)) {
    if (!master_key) {
      throw common::ValueError("缺少主加密密钥，无法解密 secrets.json 中的本地凭据");
    }
    return {_decrypt_with_key(text, *master_key), false};
  }
  // Unprefixed text is returned as it is, with true so that load_secrets can rewrite the file
  // sealed when a protection mode is active.
  if (!starts_with(text, _DPAPI_V1_PREFIX)) return {value, true};
  std::string blob;
  if (!common::base64_decode(std::string_view(text).substr(_DPAPI_V1_PREFIX.size()), blob)) {
    throw common::ValueError("secrets.json DPAPI 密文格式损坏");
  }
  return {utf8_or_throw(_dpapi_crypt(blob, true)), false};
}

}  // namespace config
