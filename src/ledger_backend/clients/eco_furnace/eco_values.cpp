#include "ledger_backend/clients/eco_furnace/eco_values.h"

#include <string>

namespace eco_furnace {

const Json* _member(const Json& node, std::string_view key) {
  if (!node.is_object()) return nullptr;
  // ordered_json keeps members in a vector; a direct scan avoids building a key string.
  for (const auto& member : node.get_ref<const Json::object_t&>()) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

std::string _text_form(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get_ref<const std::string&>();
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return common::format_float(value.get<double>());
    case Json::value_t::array:
    case Json::value_t::object: {
      common::JsonWriteOptions options;
      options.non_finite = common::NonFinite::Literal;
      return common::dump_json(value, options);
    }
    default:
      return {};
  }
}

}  // namespace eco_furnace
