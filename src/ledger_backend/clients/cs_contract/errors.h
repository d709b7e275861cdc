#pragma once
// The contract-platform client's error type.

#include <optional>
#include <string>
#include <utility>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/json.h"

namespace cs_contract {

// A failure the client detected itself: an HTTP-level failure of the platform, or a reply that
// lacks an expected token, with the status, URL and decoded answer of the failing call, each
// absent when there was none. Failures of the HTTPS client (no connection, time-out, TLS) are
// never turned into this type. The decoded answer is kept as JSON only, never in the message, so
// that a handler printing the error never prints a token from a login or refresh answer.
class CsContractError : public common::LedgerError {
 public:
  explicit CsContractError(const std::string& message, std::optional<int> status_code = std::nullopt,
                           std::optional<std::string> url = std::nullopt,
                           std::optional<common::Json> payload = std::nullopt)
      : LedgerError(message), status_(status_code), url_(std::move(url)), payload_(std::move(payload)) {}

  // The HTTP status of the answer that failed.
  const std::optional<int>& status() const { return status_; }
  // The URL of the failing call without its query.
  const std::optional<std::string>& request_url() const { return url_; }
  // The decoded answer (or {"raw_text": ...}).
  const std::optional<common::Json>& payload_json() const { return payload_; }

 private:
  std::optional<int> status_;
  std::optional<std::string> url_;
  std::optional<common::Json> payload_;
};

}  // namespace cs_contract
