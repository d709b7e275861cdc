/*
 * Builds a reduced view of the credentials document for display. mask_secrets picks the two
 * sections, then copies each field, replaces it with a presence flag, or shortens it through
 * _mask_secret. The input is only read, and absent sections or fields still produce the complete
 * set of keys.
 */
#include "ledger_backend/config/masking.h"

#include <vector>

#include "ledger_backend/common/unicode.h"
#include "ledger_backend/config/base_url.h"
#include "ledger_backend/config/truthiness.h"

using common::Json;

namespace config {

namespace {

constexpr std::string_view BULLETS = "\u2022\u2022\u2022\u2022";

// Static, so section_of can return a reference to it that stays valid after the call.
const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

// The result refers into `secrets` when the section exists, so the document must outlive its use.
const Json& section_of(const Json& secrets, const char* name) {
  if (!secrets.is_object()) return empty_object();
  auto it = secrets.find(name);
  return (it != secrets.end() && it->is_object()) ? *it : empty_object();
}

// The member's value when it is set, else `fallback`.
Json set_or(const Json& section, const char* key, Json fallback) {
  // Truthiness decides, not presence: a stored "" or null also gives way to the fallback.
  auto it = section.find(key);
  return (it != section.end() && _is_truthy(*it)) ? *it : fallback;
}

bool is_set(const Json& section, const char* key) {
  auto it = section.find(key);
  return it != section.end() && _is_truthy(*it);
}

// Unlike set_or, keeps a stored false, 0 or "" as it is; only an absent member becomes null.
Json as_is(const Json& section, const char* key) {
  auto it = section.find(key);
  return it != section.end() ? *it : Json(nullptr);
}

std::string token_preview(const Json& section) {
  auto it = section.find("token");
  return (it != section.end() && _is_truthy(*it)) ? _mask_secret(*it) : std::string();
}

}  // namespace

std::string _mask_secret(const Json& value) {
  if (!_is_truthy(value)) return {};
  // A set value of another type has no characters to preview, so nothing of it is shown.
  if (!value.is_string()) return std::string(BULLETS);
  const std::string& text = value.get_ref<const std::string&>();
  std::vector<std::size_t> starts;  // byte offset of each code point
  // next_code_point moves `pos` past one whole character, so the cut below cannot fall inside a
  // multi-byte sequence.
  for (std::size_t pos = 0; pos < text.size();) {
    starts.push_back(pos);
    common::next_code_point(text, pos);
  }
  // Up to 8 characters, a four-character tail would give away half the secret or more.
  if (starts.size() <= 8) return std::string(BULLETS);
  // For "abcdefghijkl" there are 12 starts; starts[8] is the offset of "i", so the preview ends in
  // "ijkl".
  return std::string(BULLETS) + text.substr(starts[starts.size() - 4]);
}

Json mask_secrets(const Json& secrets) {
  const Json& cs = section_of(secrets, "cs_contract");
  const Json& eco = section_of(secrets, "eco");

  Json cs_view = Json::object();
  // With nothing stored, the view shows the official origin instead of an empty field.
  cs_view["base_url"] = set_or(cs, "base_url", std::string(CS_CONTRACT_BASE_URL));
  cs_view["username"] = set_or(cs, "username", "");
  cs_view["has_password"] = is_set(cs, "password");
  cs_view["has_token"] = is_set(cs, "token");
  cs_view["token_preview"] = token_preview(cs);
  cs_view["has_refresh_token"] = is_set(cs, "refresh_token");
  cs_view["user_info"] = as_is(cs, "user_info");
  cs_view["updated_at"] = as_is(cs, "updated_at");

  Json eco_view = Json::object();
  eco_view["partner_id"] = set_or(eco, "partner_id", "");
  eco_view["has_rsa_private_key"] = is_set(eco, "rsa_private_key");
  eco_view["rsa_public_key"] = set_or(eco, "rsa_public_key", "");
  eco_view["openapi_base_url"] = set_or(eco, "openapi_base_url", std::string(ECO_OPENAPI_BASE_URL));
  eco_view["has_token"] = is_set(eco, "token");
  eco_view["token_preview"] = token_preview(eco);
  eco_view["has_refresh_token"] = is_set(eco, "refresh_token");
  eco_view["device_id"] = set_or(eco, "device_id", "");
  eco_view["eco_uid"] = set_or(eco, "eco_uid", "");
  eco_view["nickname"] = set_or(eco, "nickname", "");
  // A partner id outranks a token: with both set the mode is "openapi", and "token" needs the
  // partner id to be unset.
  eco_view["auth_mode"] = is_set(eco, "partner_id") ? "openapi" : (is_set(eco, "token") ? "token" : "none");
  eco_view["updated_at"] = as_is(eco, "updated_at");

  Json view = Json::object();
  view["cs_contract"] = std::move(cs_view);
  view["eco"] = std::move(eco_view);
  return view;
}

}  // namespace config
