#pragma once
// Module-private value helpers of the ECO response model: lists of member names, the bound on
// recursive walks over upstream answers and the platform's choice of text form. Member lookup and
// the text form itself are common's (values.h). Nothing outside clients/eco_furnace includes this
// header.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/common/values.h"

namespace eco_furnace {

using common::Json;

// An ordered list of member names, viewed: a module constant (std::array), a vector, or a braced
// list at the call. A braced list lives only until the end of the full expression, so a KeyList
// is a parameter type and never stored.
class KeyList : public std::span<const std::string_view> {
 public:
  KeyList(std::initializer_list<std::string_view> keys)
      : std::span<const std::string_view>(keys.begin(), keys.size()) {}
  KeyList(const std::vector<std::string_view>& keys)  // NOLINT: implicit on purpose
      : std::span<const std::string_view>(keys.data(), keys.size()) {}
  template <std::size_t N>
  KeyList(const std::array<std::string_view, N>& keys)  // NOLINT: implicit on purpose
      : std::span<const std::string_view>(keys.data(), N) {}
};

// How deep a walk over an upstream answer may go (containers below the node handed in). Real
// answers nest a handful of levels; a walk that reaches the bound treats the rest as absent, so
// it can lose a row or an order number but can never find a proof that is not there.
inline constexpr int _ECO_WALK_DEPTH_LIMIT = 32;

// The platform's text form of a value: common::text_form, with NaN and the infinities inside a
// list or object written as literals.
inline std::string _text_form(const Json& value) {
  return common::text_form(value, common::BooleanText::Words, common::NonFinite::Literal);
}

}  // namespace eco_furnace
