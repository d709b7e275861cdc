#pragma once
// The ECO client's error type.

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/platform_error.h"

namespace eco_furnace {

// An answer of the ECO platform that the client refused, or a failure the platform reported; the
// HTTP layer answers it as an upstream failure. Errors raised before anything was sent (missing
// partner id or key, unreadable key) come from the signing code as the base type, without status,
// URL or payload.
class EcoFurnaceError : public common::PlatformCallError<::EcoFurnaceError> {
 public:
  using PlatformCallError::PlatformCallError;
};

}  // namespace eco_furnace
