#pragma once
// When a stored field counts as "set": the rule shared by the credentials document, the masked
// view and the base-URL check. Hand-edited files can hold any JSON value, so the rule covers all.

#include "ledger_backend/common/json.h"

namespace config {

// False for null, false, zero (integer or float), the empty text and an empty list or object.
inline bool _is_truthy(const common::Json& value) {
  switch (value.type()) {
    case common::Json::value_t::null:
      return false;
    case common::Json::value_t::boolean:
      return value.get<bool>();
    case common::Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case common::Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case common::Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case common::Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case common::Json::value_t::binary:
      return !value.get_binary().empty();
    case common::Json::value_t::array:
    case common::Json::value_t::object:
      return !value.empty();
    case common::Json::value_t::discarded:
      return false;
  }
  return false;
}

}  // namespace config
