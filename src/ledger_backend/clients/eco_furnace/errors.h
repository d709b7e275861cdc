#pragma once
// The ECO client's error type.

#include "ledger_backend/net/call_error.h"

namespace eco_furnace {

// An answer of the ECO platform that the client refused, or a failure the platform reported, with
// the status, URL and decoded answer of the call (see net::CallError); errors raised before
// anything was sent (missing partner id or key, unreadable key) carry none of the three. Failures
// of the HTTPS client itself pass unchanged.
class EcoFurnaceError : public net::CallError<EcoFurnaceError> {
 public:
  using CallError::CallError;
};

}  // namespace eco_furnace
