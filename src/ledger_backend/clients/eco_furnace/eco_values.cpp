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

}  // namespace eco_furnace
