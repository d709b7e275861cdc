/*
 * Reads loosely shaped reply JSON into entry lists, counts, text, numbers and local times. The
 * searching functions hand back pointers or references into the caller's JSON, so that JSON must
 * outlive the result. The converting functions accept such a pointer directly, with nullptr
 * meaning absent, which lets a lookup and a conversion be chained without a check between them.
 * Epoch times pass through the number reader first and then through the local time formatter.
 * Apart from one constant empty list no state is kept.
 */
#include "ledger_backend/clients/cs_contract/readers.h"

#include <array>
#include <cmath>
#include <ctime>
#include <limits>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/json_find.h"
#include "ledger_backend/common/time_text.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"

namespace cs_contract {
namespace {

using common::Json;

constexpr int FIND_VALUE_MAX_DEPTH = 5;
constexpr std::size_t FIND_VALUE_LIST_WIDTH = 5;
constexpr int EXTRACT_MAX_DEPTH = 4;
constexpr std::size_t EXTRACT_TOTAL_LIST_WIDTH = 3;
constexpr double EPOCH_MILLIS_ABOVE = 1e12;

constexpr std::array<std::string_view, 8> LIST_KEYS = {"items", "records", "list",   "content",
                                                       "rows",  "data",    "result", "results"};
constexpr std::array<std::string_view, 6> TOTAL_KEYS = {"total", "totalCount",  "totalElements",
                                                        "count", "totalRecord", "recordCount"};

// A static object, because extract_list returns a reference and needs something that outlives the
// call when no list is found.
const Json& empty_list() {
  static const Json empty = Json::array();
  return empty;
}

constexpr std::int64_t INT64_TOP = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t INT64_BOTTOM = std::numeric_limits<std::int64_t>::min();

// A total member's value as a count, or nullopt when it is passed over.
std::optional<std::int64_t> total_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // Clamped before the cast, which would otherwise turn a value above the signed range into a
      // wrong count.
      return u > static_cast<std::uint64_t>(INT64_TOP) ? INT64_TOP : static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      // Drops the fraction towards zero: 12.9 counts as 12.
      double d = std::trunc(v.get<double>());
      if (!std::isfinite(d)) return std::nullopt;  // no integer part: passed over
      // This double is exactly 2^63, the first value that no longer fits, so both bounds must be
      // tested before the cast; casting an out-of-range double is undefined.
      if (d >= 9.2233720368547758e18) return INT64_TOP;
      if (d <= -9.2233720368547758e18) return INT64_BOTTOM;
      return static_cast<std::int64_t>(d);
    }
    case Json::value_t::string: {
      std::string text = common::strip(v.get_ref<const std::string&>());
      if (text.empty()) return std::nullopt;
      std::size_t pos = 0;
      // Each character must be a decimal digit, so "1,200", "-5" and "4.0" are passed over rather
      // than read in part.
      while (pos < text.size()) {
        if (common::decimal_digit_value(common::next_code_point(text, pos)) < 0) return std::nullopt;
      }
      if (auto n = common::parse_int_text(text, false)) return *n;
      return INT64_TOP;  // digits only, but beyond 64 bits
    }
    default:
      return std::nullopt;
  }
}

// Seconds since the epoch as local time text, rounding to microseconds half to even first (a
// value a hair below a whole second shows that second).
std::string local_time_text(double seconds) {
  double whole = std::floor(seconds);
  // For 1.9999999 the whole part is 1 and the fraction rounds to 1000000 microseconds, so the
  // carry below makes it second 2.
  double micros = std::nearbyint((seconds - whole) * 1e6);
  if (micros >= 1e6) whole += 1;
  // Far beyond the year 9999 in every time zone; keeps the cast below in range.
  if (whole > 253402300799.0 + 2 * 86400.0) return "";
  auto t = static_cast<std::time_t>(whole);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "";
  const int year = tm.tm_year + 1900;
  // The earlier bound leaves two days of slack for time zones; the exact limit is decided here, on
  // the local year.
  if (year < 1 || year > 9999) return "";
  return common::format_local_time(t);
}

}  // namespace

std::string _to_str(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return common::strip(value.get_ref<const std::string&>());
  return common::strip(common::text_form(value, common::BooleanText::Words, common::NonFinite::Literal));
}

std::string _to_str(const Json* value) { return value == nullptr ? std::string() : _to_str(*value); }

const Json* find_value(const Json& node, Keys keys, int depth) {
  // The depth argument says how many levels the caller has already used, so only the rest is
  // granted: depth 2 leaves 3.
  return common::find_value(node, keys, {FIND_VALUE_MAX_DEPTH - depth, FIND_VALUE_LIST_WIDTH});
}

const Json& extract_list(const Json& payload, int depth) {
  // Tested before the depth bound, so a list is accepted at whatever depth the walk reaches it.
  if (payload.is_array()) return payload;
  if (!payload.is_object() || depth > EXTRACT_MAX_DEPTH) return empty_list();
  // An empty result does not end the search: {"items": [], "data": {"rows": [1]}} yields the list
  // under "rows".
  for (std::string_view key : LIST_KEYS) {
    auto it = payload.find(key);
    if (it == payload.end()) continue;
    const Json& found = extract_list(*it, depth + 1);
    if (!found.empty()) return found;
  }
  // Looks at direct members only, whatever their names, and accepts an empty list too.
  for (const auto& child : payload) {
    if (child.is_array()) return child;
  }
  return empty_list();
}

std::optional<std::int64_t> extract_total(const Json& payload, int depth) {
  // The predicate makes the search skip a total key with an unusable value, so {"total": "n/a",
  // "count": 8} gives 8. Anything found is therefore convertible below.
  const Json* found = common::find_value(payload, TOTAL_KEYS, {EXTRACT_MAX_DEPTH - depth, EXTRACT_TOTAL_LIST_WIDTH},
                                         [](const Json& value) { return total_of(value).has_value(); });
  if (found == nullptr) return std::nullopt;
  return total_of(*found);
}

const Json* _pick(const Json& node, Keys keys) { return common::pick_value(node, keys); }

std::optional<double> _to_float(const Json* value, std::optional<double> fallback) {
  if (value == nullptr) return fallback;
  std::optional<double> number = common::read_number(*value, {.finite_only = true});
  return number ? number : fallback;
}

std::string _ts_to_str(const Json* value) {
  std::optional<double> number = _to_float(value);
  if (!number || *number <= 0) return "";
  // 1700000000000 is divided to 1700000000 seconds, while 1700000000 is used as it stands.
  // Dividing by a double keeps the milliseconds for the rounding that follows.
  double seconds = *number > EPOCH_MILLIS_ABOVE ? *number / 1000.0 : *number;
  return local_time_text(seconds);
}

}  // namespace cs_contract
