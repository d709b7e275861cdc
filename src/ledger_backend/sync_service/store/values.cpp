#include "ledger_backend/sync_service/store/values.h"

#include <cmath>
#include <cstdint>

#include "ledger_backend/common/time_text.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"

namespace sync_service {

using common::Json;

std::string _now() { return common::now_local_text(); }

std::string _scalar_str(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return common::strip(value.get_ref<const std::string&>());
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return common::format_float(value.get<double>());
    default: return {};
  }
}

Json qr_public_state(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return value;
    case Json::value_t::string: return common::strip(value.get_ref<const std::string&>());
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      // 2^63 is the first double beyond the 64-bit range.
      if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) >= 9223372036854775808.0) {
        return "";
      }
      return static_cast<std::int64_t>(number);
    }
    default: return "";
  }
}

std::string _value_text(const Json& value) {
  return common::is_truthy(value) ? common::text_form(value) : std::string();
}

Json& _section(Json& doc, const std::string& key) {
  Json& section = doc[key];
  if (!section.is_object()) section = Json::object();
  return section;
}

}  // namespace sync_service
