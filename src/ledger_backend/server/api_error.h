#pragma once
// The error with which any code of the server ends a request with a chosen status and message.

#include <string>

#include "ledger_backend/common/errors.h"

namespace server {

// Answered by the dispatcher with `status` and an ErrorBody holding the message.
class ApiError : public common::LedgerError {
 public:
  ApiError(int status, const std::string& message) : LedgerError(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

}  // namespace server
