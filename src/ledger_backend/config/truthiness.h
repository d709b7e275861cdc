#pragma once
// When a stored field counts as "set": the rule shared by the credentials document, the masked
// view and the base-URL check. Hand-edited files can hold any JSON value, so the rule covers all.

#include "ledger_backend/common/json.h"

namespace config {

// False for null, false, zero (integer or float), the empty text and an empty list or object.
inline bool _is_truthy(const common::Json& value) { return common::is_truthy(value); }

}  // namespace config
