#pragma once
// The contract-platform client's error type.

#include <optional>
#include <string>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/json.h"

namespace cs_contract {

// A failure the client detected itself: an HTTP-level failure of the platform, or a reply that
// lacks an expected token. Failures of the HTTPS client (no connection, time-out, TLS) are not
// turned into this type. The HTTP layer answers it with 502.
//
// The base type's text payload() stays empty: the decoded body is kept only in payload_json(),
// so that a generic handler printing platform errors never prints a token from a login reply.
class CsContractError : public ::CsContractError {
 public:
  explicit CsContractError(const std::string& message, std::optional<int> status_code = std::nullopt,
                           std::optional<std::string> url = std::nullopt,
                           std::optional<common::Json> payload = std::nullopt)
      : ::CsContractError(message, status_code.value_or(0), url.value_or(std::string())),
        status_(status_code),
        url_(std::move(url)),
        payload_(std::move(payload)) {}

  // The platform's HTTP status, absent for failures that had none.
  const std::optional<int>& status() const { return status_; }
  // The URL of the failing call without its query, absent when no call was made.
  const std::optional<std::string>& request_url() const { return url_; }
  // The reply's body as read (decoded JSON or {"raw_text": ...}), absent when there was none.
  const std::optional<common::Json>& payload_json() const { return payload_; }

 private:
  std::optional<int> status_;
  std::optional<std::string> url_;
  std::optional<common::Json> payload_;
};

}  // namespace cs_contract
