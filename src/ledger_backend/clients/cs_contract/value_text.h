#pragma once
// Module-private: the text form of a JSON value, written once here because common/ has no shared
// one yet. Replace with the common rule when it exists.

#include <string>

#include "ledger_backend/common/json.h"

namespace cs_contract::detail {

// An integer as its decimal digits; a float as the shortest text that reads back the same, always
// with a fraction or an exponent (12.0, 0.25, 1e+16; nan, inf, -inf); a boolean as True or False;
// text as itself; null as "None"; a list or object as compact-spaced JSON text (", " and ": ",
// characters outside ASCII as themselves). Nothing is trimmed.
std::string value_text(const common::Json& value);

}  // namespace cs_contract::detail
