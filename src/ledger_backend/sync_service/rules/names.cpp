/*
 * Reduces skin names to one normal form and tests whether two items name the same skin. Names pass
 * through _norm_name and then _skin_name_forms, hashes through _norm_name alone, and the overloads
 * of the test all end in the one over PreparedSkin. Normalizing has to come before expanding,
 * because the shorthand table is written in normal form.
 */
#include "ledger_backend/sync_service/rules/names.h"

#include <algorithm>

#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"

namespace sync_service {

namespace {

bool is_name_separator(char32_t cp) {
  switch (cp) {
    case U'|': case U'(': case U')': case U'\uFF08': case U'\uFF09': case U'-': case U'_': case U'\u00B7':
    case U',': case U'\uFF0C': case U'.': case U'\u3002': case U'/': case U'\\': case U'\u2605':
      return true;
    default:
      return common::is_space_code_point(cp);
  }
}

// Every occurrence of `from` in `text` replaced by `to`, left to right, without overlaps.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  // The search runs over the source text and not over `out`, so inserted text is not expanded
  // again. `from` must not be empty: it would be found at `pos` without moving it, and the loop
  // would not end.
  for (std::size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string _norm_name(std::string_view text) {
  if (text.empty()) return {};
  const std::string lowered = common::to_lower(text);
  std::string out;
  out.reserve(lowered.size());
  std::size_t pos = 0;
  while (pos < lowered.size()) {
    const std::size_t start = pos;
    const common::Utf8Sequence seq = common::decode_utf8(lowered, pos);
    pos += seq.length;
    // Only a validly decoded separator is dropped; bytes that do not decode are copied as they
    // are. "AK-47 | Redline" becomes "ak47redline".
    if (seq.valid && is_name_separator(seq.code_point)) continue;
    out.append(lowered, start, pos - start);
  }
  return out;
}

std::string _norm_name(const common::Json& value) {
  if (!common::is_truthy(value)) return {};
  if (value.is_string()) return _norm_name(std::string_view(value.get_ref<const std::string&>()));
  return _norm_name(std::string_view(common::text_form(value)));
}

std::vector<std::string> _skin_name_forms(std::string_view normalized) {
  std::vector<std::string> forms;
  if (normalized.empty()) return forms;
  forms.emplace_back(normalized);
  for (const SkinShorthand& alias : _SKIN_SHORTHAND_ALIASES) {
    if (!contains(normalized, alias.shorthand)) continue;
    // Each expansion starts from the normalized name and not from an earlier form, so a name with
    // two shorthands gives two forms with one expansion each, not a combined one. "怪b" gives "怪b"
    // and "怪兽在b".
    std::string form = replace_all(normalized, alias.shorthand, alias.full_form);
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  }
  return forms;
}

PreparedSkin prepare_skin(std::string_view name, std::string_view hash) {
  return {_skin_name_forms(_norm_name(name)), _norm_name(hash)};
}

bool _skins_match(const PreparedSkin& furnace, const PreparedSkin& order) {
  // Two empty hashes are equal too, so without the emptiness test any two items lacking a hash
  // would match.
  if (!furnace.hash.empty() && furnace.hash == order.hash) return true;
  for (const std::string& f : furnace.forms) {
    for (const std::string& o : order.forms) {
      // Containment is tested both ways because either side may carry the longer name. No form is
      // ever empty, which matters here: an empty text is contained in every other and would match
      // everything.
      if (contains(o, f) || contains(f, o)) return true;
    }
    // Only the order's hash is compared with the other side's name forms; the furnace's hash meets
    // nothing but the order's hash. The test is therefore not symmetric, and swapping the
    // arguments can change the answer.
    if (!order.hash.empty() && (contains(order.hash, f) || contains(f, order.hash))) return true;
  }
  return false;
}

bool _skins_match(const common::Json& furnace_name, const common::Json& order_name, const common::Json& order_hash,
                  const common::Json& furnace_hash) {
  PreparedSkin furnace{_skin_name_forms(_norm_name(furnace_name)), _norm_name(furnace_hash)};
  PreparedSkin order{_skin_name_forms(_norm_name(order_name)), _norm_name(order_hash)};
  return _skins_match(furnace, order);
}

bool skin_texts_match(std::string_view furnace_name, std::string_view order_name, std::string_view order_hash,
                      std::string_view furnace_hash) {
  return _skins_match(prepare_skin(furnace_name, furnace_hash), prepare_skin(order_name, order_hash));
}

}  // namespace sync_service
