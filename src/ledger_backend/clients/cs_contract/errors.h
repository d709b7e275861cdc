#pragma once
// The contract-platform client's error type.

#include "ledger_backend/net/call_error.h"

namespace cs_contract {

// A failure the client detected itself: an HTTP-level failure of the platform, or a reply that
// lacks an expected token, with the status, URL and decoded answer of the failing call (see
// net::CallError). Failures of the HTTPS client (no connection, time-out, TLS) are never turned
// into this type.
class CsContractError : public net::CallError<CsContractError> {
 public:
  using CallError::CallError;
};

}  // namespace cs_contract
