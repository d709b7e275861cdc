#include "ledger_backend/common/values.h"

namespace common {

std::string text_form(const Json& value, BooleanText booleans, NonFinite non_finite) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return {};
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      if (booleans == BooleanText::Json) return value.get<bool>() ? "true" : "false";
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return format_float(value.get<double>());
    default:
      return dump_json(value, {.non_finite = non_finite});
  }
}

const Json* member(const Json& node, std::string_view key) {
  if (!node.is_object()) return nullptr;
  // ordered_json keeps members in a vector; a direct scan avoids building a key string.
  for (const auto& [name, value] : node.get_ref<const Json::object_t&>()) {
    if (name == key) return &value;
  }
  return nullptr;
}

const Json& member_or_null(const Json& node, std::string_view key) {
  static const Json null_value;
  const Json* found = member(node, key);
  return found != nullptr ? *found : null_value;
}

std::string text_if_set(const Json& value) { return is_truthy(value) ? text_form(value) : std::string(); }

std::string member_text(const Json& node, std::string_view key) { return text_if_set(member_or_null(node, key)); }

}  // namespace common
