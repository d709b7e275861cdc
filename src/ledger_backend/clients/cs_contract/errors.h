#pragma once
// The contract-platform client's error type.

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/platform_error.h"

namespace cs_contract {

// A failure the client detected itself: an HTTP-level failure of the platform, or a reply that
// lacks an expected token. The HTTP layer answers it with 502.
class CsContractError : public common::PlatformCallError<::CsContractError> {
 public:
  using PlatformCallError::PlatformCallError;
};

}  // namespace cs_contract
