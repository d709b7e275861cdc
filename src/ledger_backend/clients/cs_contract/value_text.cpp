/*
 * Writes one JSON value as text by switching on its stored type: scalars are formatted directly,
 * while lists and objects go to the shared JSON writer.
 */
#include "ledger_backend/clients/cs_contract/value_text.h"

namespace cs_contract::detail {

std::string value_text(const common::Json& value) {
  switch (value.type()) {
    case common::Json::value_t::null:
    case common::Json::value_t::discarded:
      return "None";
    case common::Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case common::Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case common::Json::value_t::number_unsigned:
      // Kept apart from the signed case, because values above 2^63 - 1 do not fit a signed
      // integer.
      return std::to_string(value.get<std::uint64_t>());
    case common::Json::value_t::number_float:
      return common::format_float(value.get<double>());
    case common::Json::value_t::string:
      return value.get<std::string>();
    default: {
      common::JsonWriteOptions options;
      // Applies to NaN or infinity nested inside the list or object.
      options.non_finite = common::NonFinite::Literal;
      return common::dump_json(value, options);
    }
  }
}

}  // namespace cs_contract::detail
