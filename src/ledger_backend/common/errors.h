#pragma once
// The engine's error hierarchy. Every failure that reaches a user carries a Chinese message;
// only the HTTP layer maps these types to status codes.

#include <stdexcept>
#include <string>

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

// An error that chooses its own HTTP status.
class ApiError : public common::LedgerError {
 public:
  ApiError(int status, const std::string& message) : LedgerError(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// A failure reported by, or while talking to, one of the platforms.
class PlatformError : public common::LedgerError {
 public:
  PlatformError(const std::string& message, int status_code = 0, std::string url = {},
                std::string payload = {})
      : LedgerError(message), status_code_(status_code), url_(std::move(url)), payload_(std::move(payload)) {}
  int status_code() const { return status_code_; }
  const std::string& url() const { return url_; }
  const std::string& payload() const { return payload_; }

 private:
  int status_code_;
  std::string url_;
  std::string payload_;
};

class CsContractError : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

class EcoFurnaceError : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

class SyncServiceError : public common::LedgerError {
 public:
  using LedgerError::LedgerError;
};
