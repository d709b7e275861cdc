/*
 * Finds a furnace's completion time in up to two attempts, the resolved time first and the
 * platform's own field second, and lets only dated texts out. The public overloads differ in input
 * form and in whether the caller supplies the date; all end in extract_from_node, where a null
 * today leaves the date to the ECO client.
 */
#include "ledger_backend/sync_service/store/replace_time.h"

#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/sync_service/rules/time.h"
#include "ledger_backend/sync_service/store/values.h"

namespace sync_service {

using common::Json;

namespace {

std::string extract_from_node(const Json& node, const eco_furnace::EcoLocalDate* today) {
  if (!node.is_object() || node.empty()) return {};
  const Json* resolved = common::member(node, "_resolved_replace_time");
  std::string text = resolved != nullptr ? _scalar_str(*resolved) : std::string();
  // An undated resolved text does not end the search; the platform's field still gets its turn.
  if (!text.empty() && _is_dated_text(text)) return text;
  const Json* upper = common::member(node, "ReplaceTime");
  // Truthiness decides here, not presence, so an empty or null ReplaceTime cannot hide a filled
  // replaceTime.
  const Json* value = upper != nullptr && common::is_truthy(*upper) ? upper : common::member(node, "replaceTime");
  static const Json missing;
  const Json& platform = value != nullptr ? *value : missing;
  std::string normalized = today != nullptr ? eco_furnace::_normalize_eco_time(platform, *today)
                                            : eco_furnace::_normalize_eco_time(platform);
  return _is_dated_text(normalized) ? normalized : std::string();
}

std::string extract_from_text(std::string_view text, const eco_furnace::EcoLocalDate* today) {
  if (text.empty()) return {};
  Json node;
  try {
    node = common::parse_json(text);
  } catch (const common::JsonParseError&) {
    return {};
  }
  return extract_from_node(node, today);
}

std::string extract(const Json& raw_json, const eco_furnace::EcoLocalDate* today) {
  if (raw_json.is_object()) return extract_from_node(raw_json, today);
  // A number such as 5 becomes the text "5", parses, and is then turned away by the object test.
  return extract_from_text(_scalar_str(raw_json), today);
}


}  // namespace

std::string _extract_eco_replace_time(const Json& raw_json) { return extract(raw_json, nullptr); }

std::string _extract_eco_replace_time(const Json& raw_json, const eco_furnace::EcoLocalDate& today) {
  return extract(raw_json, &today);
}

std::string _extract_eco_replace_time(std::string_view raw_json_text, const eco_furnace::EcoLocalDate& today) {
  return extract_from_text(common::strip(raw_json_text), &today);
}

}  // namespace sync_service
