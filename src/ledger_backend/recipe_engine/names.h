#pragma once
// Material names, recipe keys and recipe titles: the pure text rules on which recipe grouping
// rests. A recipe is the triple (material rarity, StatTrak or not, set of material collections).

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace recipe_engine {

// The six rarity names from lowest to highest.
inline constexpr std::array<std::string_view, 6> RARITY_ORDER = {"消费级", "工业级", "军规级",
                                                                 "受限级", "保密级", "隐秘级"};
// Each rarity but the last mapped to the one after it.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> RARITY_NEXT = {{
    {"消费级", "工业级"}, {"工业级", "军规级"}, {"军规级", "受限级"}, {"受限级", "保密级"}, {"保密级", "隐秘级"}}};
// The RARITY_NEXT entry of `material_rarity` (exact text match), or an empty view for the top
// rarity and for any unlisted text.
std::string_view _next_rarity(std::string_view material_rarity);

inline constexpr std::string_view COVERT_RARITY = "隐秘级";
inline constexpr std::string_view COVERT_GOLD_OUTPUT = "手套或刀（待补映射）";

// Reserved bucket keys; they contain no "|", so no key built by make_recipe_key equals them.
inline constexpr std::string_view UNMATERIALIZED_KEY = "__unmaterialized__";
inline constexpr std::string_view UNMATERIALIZED_TITLE = "未拆解历史记录（无材料明细）";
inline constexpr std::string_view MIXED_KEY = "__mixed__";
inline constexpr std::string_view MIXED_TITLE = "未分类/混合材料";

// Accepts a whole (already trimmed) text that is "配方材料", optional white space, "#" and one or
// more decimal digits, or exactly "合股自留槽位". White space and digits in the Unicode sense.
struct PlaceholderPattern {
  bool full_match(std::string_view text) const;
};
inline constexpr PlaceholderPattern PLACEHOLDER_RE{};

// A wear suffix ending the text: optional white space, "(" or "（", one of the five English or
// five Chinese wear names (case-sensitive), ")" or "）", optional white space, end of text.
struct WearSuffixPattern {
  // Byte offset where the suffix (with its leading white space) starts, or nullopt.
  std::optional<std::size_t> search(std::string_view text) const;
};
inline constexpr WearSuffixPattern WEAR_SUFFIX_RE{};

// Reduces what one material slot says (market hash name, display name) to (base skin name,
// is_stattrak), or nullopt for an empty or placeholder slot. The hash name wins whenever it is
// usable. StatTrak, souvenir and wear markers are removed; souvenir status is not reported.
std::optional<std::pair<std::string, bool>> parse_material_name(std::string_view hash_name,
                                                                std::string_view item_name = {});

// The canonical collection list: every name trimmed, empty ones dropped, duplicates collapsed,
// sorted by Unicode code point.
std::vector<std::string> _canonical_collections(const std::vector<std::string>& collections);

// The RecipeKey: rarity (unchanged), "|", "ST" or "NM", "|", the canonical collection list as a
// one-line JSON array with ", " between items and non-ASCII characters written as themselves.
std::string make_recipe_key(std::string_view material_rarity, bool is_stattrak,
                            const std::vector<std::string>& collections);

// The recipe title: "StatTrak™ " for StatTrak, the short collection names joined with "+", then
// "（", the rarity unchanged, "）".
std::string format_recipe_title(std::string_view material_rarity, bool is_stattrak,
                                 const std::vector<std::string>& collections);

// A collection name without its trailing " 收藏品" or "收藏品", trimmed.
std::string _short_collection_name(std::string_view collection_name);

}  // namespace recipe_engine
