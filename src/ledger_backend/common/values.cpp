/*
 * Turns loosely typed JSON values into text or whole numbers. The other text readers build on
 * text_form and differ in which values they drop, trim or quote first. member_text chains the
 * member lookup with text_if_set, so a node that is no object reads as empty text. The
 * whole-number readers give nullopt where a value would not fit, before any cast is made.
 */
#include "ledger_backend/common/values.h"

#include <limits>

#include "ledger_backend/common/unicode.h"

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
      // Lists, objects and binary values arrive here; only for them does `non_finite` matter, as a
      // bare float has already gone to format_float.
      return dump_json(value, {.non_finite = non_finite});
  }
}

const Json* member(const Json& node, std::string_view key) {
  if (!node.is_object()) return nullptr;
  // ordered_json keeps members in a vector; a direct scan avoids building a key string.
  for (const auto& [name, value] : node.get_ref<const Json::object_t&>()) {
    // The pointer leads into `node`, so it is valid only while that object is neither changed nor
    // destroyed.
    if (name == key) return &value;
  }
  return nullptr;
}

const Json& member_or_null(const Json& node, std::string_view key) {
  // Static, so the returned reference outlives the call.
  static const Json null_value;
  const Json* found = member(node, key);
  return found != nullptr ? *found : null_value;
}

std::string scalar_text(const Json& value) {
  if (value.is_string()) return strip(value.get_ref<const std::string&>());
  if (value.is_number()) return text_form(value);
  return {};
}

std::string quoted_form(const Json& value) {
  if (value.is_null()) return "None";
  if (value.is_string()) return "'" + value.get<std::string>() + "'";
  return text_form(value);
}

std::string text_form_blank_zero(const Json& value) {
  // -0.0 compares equal to 0.0, so one test covers integer zero and both float zeros.
  if (value.is_number() && value.get<double>() == 0.0) return {};
  return text_form(value);
}

std::optional<std::int64_t> truncate_to_int64(double number) {
  // 2^63 is exact in a double and is the first magnitude beyond the range.
  if (!std::isfinite(number) || std::fabs(number) >= 9223372036854775808.0) return std::nullopt;
  // The range test must come first, since casting a double that does not fit is undefined. -3.9
  // gives -3.
  return static_cast<std::int64_t>(number);
}

std::optional<std::int64_t> truncate_to_int64_below_9_2e18(double number) {
  if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(number);
}

std::optional<std::int64_t> json_int64(const Json& value) {
  // is_number_integer is also true for unsigned values, so those are excluded here and get their
  // own range check below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // 9223372036854775807 passes; 9223372036854775808 would turn negative in the cast and is
    // refused.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

std::string text_if_set(const Json& value) { return is_truthy(value) ? text_form(value) : std::string(); }

std::string member_text(const Json& node, std::string_view key) { return text_if_set(member_or_null(node, key)); }

}  // namespace common
