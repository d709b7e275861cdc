#include "ledger_backend/recipe_engine/names.h"

#include <algorithm>

#include "ledger_backend/common/json.h"
#include "ledger_backend/common/unicode.h"

namespace recipe_engine {

namespace {

constexpr std::string_view STATTRAK_PREFIX = "StatTrak™ ";
constexpr std::string_view STATTRAK_BARE = "StatTrak™";
constexpr std::string_view STATTRAK_FULLWIDTH_MARK = "（StatTrak™）";
constexpr std::string_view STATTRAK_ASCII_MARK = "(StatTrak™)";
constexpr std::string_view SOUVENIR_PREFIX = "Souvenir ";
constexpr std::string_view SOUVENIR_FULLWIDTH_MARK = "（纪念品）";
constexpr std::string_view SOUVENIR_ASCII_MARK = "(纪念品)";

constexpr std::string_view PLACEHOLDER_NUMBERED = "配方材料";
constexpr std::string_view PLACEHOLDER_SELF_SLOT = "合股自留槽位";

constexpr std::array<std::string_view, 10> WEAR_NAMES = {
    "Factory New", "Minimal Wear", "Field-Tested", "Well-Worn", "Battle-Scarred",
    "崭新出厂",    "略有磨损",     "久经沙场",     "破损不堪",  "战痕累累"};

// Removes every non-overlapping occurrence of `needle`, left to right; true when one was found.
bool remove_all(std::string& text, std::string_view needle) {
  std::size_t pos = text.find(needle);
  if (pos == std::string::npos) return false;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (pos != std::string::npos) {
    out.append(text, from, pos - from);
    from = pos + needle.size();
    pos = text.find(needle, from);
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
  return true;
}

// Names are mostly ASCII and are parsed once per distinct pair of a large ledger, so the white
// space at their ends is found from the ends where it can be: a byte below 0x80 always decodes
// alone, never inside another character's bytes, so a run of such bytes at an end is decided byte
// by byte exactly as a decode from the start would decide it. Anything else takes the full decode.
bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }
bool is_ascii_space(char c) { return is_ascii(c) && common::is_space_code_point(static_cast<unsigned char>(c)); }

// The text without its leading and trailing white space, as common::strip gives it.
std::string stripped(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && is_ascii_space(text[start])) ++start;
  std::size_t end = text.size();
  while (end > start && is_ascii_space(text[end - 1])) --end;
  if (start < end && (!is_ascii(text[start]) || !is_ascii(text[end - 1]))) return common::strip(text);
  return std::string(text.substr(start, end - start));
}

// Byte length of the text without its trailing white space.
std::size_t end_without_trailing_space(std::string_view text) {
  std::size_t back = text.size();
  while (back > 0 && is_ascii_space(text[back - 1])) --back;
  if (back == 0 || is_ascii(text[back - 1])) return back;
  std::size_t pos = 0;
  std::size_t end = 0;
  while (pos < text.size()) {
    char32_t cp = common::next_code_point(text, pos);
    if (!common::is_space_code_point(cp)) end = pos;
  }
  return end;
}

// Start of the run of white space that ends at byte `limit`, or `limit` when there is none.
std::size_t start_of_space_run_before(std::string_view text, std::size_t limit) {
  std::size_t back = limit;
  while (back > 0 && is_ascii_space(text[back - 1])) --back;
  if (back == 0 || is_ascii(text[back - 1])) return back;
  std::size_t pos = 0;
  std::size_t run_start = 0;
  while (pos < limit) {
    if (!common::is_space_code_point(common::next_code_point(text, pos))) run_start = pos;
  }
  return run_start;
}

// Strips a suffix from the view when present.
bool consume_suffix(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  text.remove_suffix(suffix.size());
  return true;
}

}  // namespace

std::string_view _next_rarity(std::string_view material_rarity) {
  for (const auto& [from, to] : RARITY_NEXT) {
    if (from == material_rarity) return to;
  }
  return {};
}

bool PlaceholderPattern::full_match(std::string_view text) const {
  if (text == PLACEHOLDER_SELF_SLOT) return true;
  if (!text.starts_with(PLACEHOLDER_NUMBERED)) return false;
  std::size_t pos = PLACEHOLDER_NUMBERED.size();
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!common::is_space_code_point(common::next_code_point(text, next))) break;
    pos = next;
  }
  if (pos >= text.size() || text[pos] != '#') return false;
  ++pos;
  std::size_t digits = 0;
  while (pos < text.size()) {
    if (common::decimal_digit_value(common::next_code_point(text, pos)) < 0) return false;
    ++digits;
  }
  return digits > 0;
}

std::optional<std::size_t> WearSuffixPattern::search(std::string_view text) const {
  std::string_view rest = text.substr(0, end_without_trailing_space(text));
  if (!consume_suffix(rest, ")") && !consume_suffix(rest, "）")) return std::nullopt;
  bool named = false;
  for (std::string_view wear : WEAR_NAMES) {
    if (consume_suffix(rest, wear)) {
      named = true;
      break;
    }
  }
  if (!named) return std::nullopt;
  if (!consume_suffix(rest, "(") && !consume_suffix(rest, "（")) return std::nullopt;
  return start_of_space_run_before(text, rest.size());
}

std::optional<std::pair<std::string, bool>> parse_material_name(std::string_view hash_name,
                                                                std::string_view item_name) {
  const auto usable = [](const std::string& name) {
    return !name.empty() && !PLACEHOLDER_RE.full_match(name);
  };
  std::string name = stripped(hash_name);
  if (!usable(name)) {
    name = stripped(item_name);
    if (!usable(name)) return std::nullopt;
  }

  bool is_stattrak = false;
  if (name.starts_with(STATTRAK_PREFIX)) {
    is_stattrak = true;
    name.erase(0, STATTRAK_PREFIX.size());
  } else if (name.starts_with(STATTRAK_BARE)) {
    is_stattrak = true;
    name = stripped(std::string_view(name).substr(STATTRAK_BARE.size()));
  }
  if (remove_all(name, STATTRAK_FULLWIDTH_MARK)) is_stattrak = true;
  if (remove_all(name, STATTRAK_ASCII_MARK)) is_stattrak = true;
  if (remove_all(name, STATTRAK_PREFIX)) is_stattrak = true;

  if (name.starts_with(SOUVENIR_PREFIX)) name.erase(0, SOUVENIR_PREFIX.size());
  remove_all(name, SOUVENIR_FULLWIDTH_MARK);
  remove_all(name, SOUVENIR_ASCII_MARK);

  if (auto suffix = WEAR_SUFFIX_RE.search(name)) name.resize(*suffix);
  name = stripped(name);
  if (name.empty()) return std::nullopt;
  return std::make_pair(std::move(name), is_stattrak);
}

std::vector<std::string> _canonical_collections(const std::vector<std::string>& collections) {
  std::vector<std::string> canonical;
  canonical.reserve(collections.size());
  for (const std::string& name : collections) {
    std::string trimmed = common::strip(name);
    if (!trimmed.empty()) canonical.push_back(std::move(trimmed));
  }
  // std::string compares bytes as unsigned, which for UTF-8 is code-point order.
  std::sort(canonical.begin(), canonical.end());
  canonical.erase(std::unique(canonical.begin(), canonical.end()), canonical.end());
  return canonical;
}

std::string make_recipe_key(std::string_view material_rarity, bool is_stattrak,
                            const std::vector<std::string>& collections) {
  common::Json list = common::Json::array();
  for (std::string& name : _canonical_collections(collections)) list.push_back(std::move(name));
  std::string key(material_rarity);
  key += is_stattrak ? "|ST|" : "|NM|";
  key += common::dump_json(list);
  return key;
}

std::string format_recipe_title(std::string_view material_rarity, bool is_stattrak,
                                const std::vector<std::string>& collections) {
  std::string title = is_stattrak ? std::string(STATTRAK_PREFIX) : std::string();
  bool first = true;
  for (const std::string& name : _canonical_collections(collections)) {
    if (!first) title += '+';
    first = false;
    title += _short_collection_name(name);
  }
  title += "（";
  title += material_rarity;
  title += "）";
  return title;
}

std::string _short_collection_name(std::string_view collection_name) {
  std::string name = common::strip(collection_name);
  std::string_view view = name;
  if (consume_suffix(view, " 收藏品") || consume_suffix(view, "收藏品")) return common::strip(view);
  return name;
}

}  // namespace recipe_engine
