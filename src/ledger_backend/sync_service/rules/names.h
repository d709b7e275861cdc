#pragma once
// Skin names compared across the ledger and the platforms: one normal form, the long forms of a
// few shorthand names, and the test whether two items name the same skin. Pure; any thread.

#include <string>
#include <string_view>
#include <vector>

#include "ledger_backend/common/json.h"
#include <array>

namespace sync_service {

// Skin-name shorthands (normalized names: lower-cased, separators removed).

struct SkinShorthand {
  std::string_view shorthand;
  std::string_view full_form;
};
inline constexpr std::array<SkinShorthand, 5> _SKIN_SHORTHAND_ALIASES = {{
    {"怪b", "怪兽在b"},
    {"印花集usp", "usp消音版印花集"},
    {"印花集m4", "m4a1消音型印花集"},
    {"印花集沙鹰", "沙漠之鹰印花集"},
    {"印花集awp", "awp印花集"},
}};

// A name in comparable form: the value's text (null and every empty value give ""), lower-cased
// in the full Unicode sense, with every white-space character and every one of | ( ) （ ） - _ · ,
// ， . 。 / \ ★ removed. Nothing else is removed or trimmed.
std::string _norm_name(const common::Json& value);
std::string _norm_name(std::string_view text);
inline std::string _norm_name(const std::string& text) { return _norm_name(std::string_view(text)); }
inline std::string _norm_name(const char* text) { return _norm_name(std::string_view(text)); }

// The forms of a normalized name: none for "", else the name itself followed by, for each
// shorthand of _SKIN_SHORTHAND_ALIASES it contains (in table order), the name with every
// occurrence of that shorthand expanded; no form twice.
std::vector<std::string> _skin_name_forms(std::string_view normalized);

// Whether a ledger-side item (furnace_name, furnace_hash) and a candidate (order_name,
// order_hash) name the same skin: equal non-empty normalized hashes; or some form of each name
// equal to or contained in the other; or a non-empty normalized order hash equal to, contained in
// or containing some form of the furnace name. Never fails.
bool _skins_match(const common::Json& furnace_name, const common::Json& order_name,
                  const common::Json& order_hash = "", const common::Json& furnace_hash = "");

// _skins_match over plain texts (the ledger-side item first), each side as prepare_skin takes it.
bool skin_texts_match(std::string_view furnace_name, std::string_view order_name, std::string_view order_hash,
                      std::string_view furnace_hash);

// One side of _skins_match prepared once, for a matcher that compares it with many others.
struct PreparedSkin {
  std::vector<std::string> forms;  // _skin_name_forms(_norm_name(name))
  std::string hash;                // _norm_name(hash)
};
PreparedSkin prepare_skin(std::string_view name, std::string_view hash = {});

// _skins_match over prepared sides: `furnace` is the ledger-side item, `order` the candidate.
bool _skins_match(const PreparedSkin& furnace, const PreparedSkin& order);

}  // namespace sync_service
