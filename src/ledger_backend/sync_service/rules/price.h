#pragma once
// Reading a platform price leniently while refusing everything that is not a finite number.

#include <optional>

#include "ledger_backend/common/json.h"

namespace sync_service {

// The price as a finite double: a number as it is, a text read as a decimal or exponent number
// (blanks around it allowed). nullopt for null, the empty text, booleans, lists, objects, texts that
// do not read, and infinities or not-a-number. Zero and negative prices come back as they are; the
// callers decide what to refuse. Never fails.
std::optional<double> _finite_price(const common::Json& value);

}  // namespace sync_service
