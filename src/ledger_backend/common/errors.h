#pragma once
// The roots of the engine's errors. Every failure that reaches a user carries a Chinese message;
// each module that needs a kind of its own derives it from LedgerError next to the code that
// raises it, and only the HTTP layer maps them to status codes.

#include <stdexcept>

namespace common {

// Root of the engine's own errors.
class LedgerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A validation failure: the message is shown to the user as it is (HTTP 400).
class ValueError : public LedgerError {
 public:
  using LedgerError::LedgerError;
};

}  // namespace common
