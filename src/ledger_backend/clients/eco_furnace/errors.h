#pragma once
// The ECO client's error type.

#include <optional>
#include <string>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/json.h"

namespace eco_furnace {

// An answer of the ECO platform that the client refused, or a failure the platform reported.
// Failures of the HTTPS client (no connection, time-out, TLS) are never turned into this type; the
// HTTP layer answers it as an upstream failure.
//
// The base type's text payload() stays empty: the decoded answer is kept only in payload_json(),
// so that a generic handler printing platform errors can never print a token from a refresh or
// login answer. Errors raised before anything was sent (missing partner id or key, unreadable
// key) come from the signing code as the base type, without status, URL or payload.
class EcoFurnaceError : public ::EcoFurnaceError {
 public:
  explicit EcoFurnaceError(const std::string& message, std::optional<int> status_code = std::nullopt,
                           std::optional<std::string> url = std::nullopt,
                           std::optional<common::Json> payload = std::nullopt)
      : ::EcoFurnaceError(message, status_code.value_or(0), url.value_or(std::string())),
        status_(status_code),
        url_(std::move(url)),
        payload_(std::move(payload)) {}

  // The HTTP status of the answer that failed, absent when unknown.
  const std::optional<int>& status() const { return status_; }
  // The URL of the failing call without its query, absent when no call was judged.
  const std::optional<std::string>& request_url() const { return url_; }
  // The decoded answer (or {"raw_text": ...}), absent when there was none to keep.
  const std::optional<common::Json>& payload_json() const { return payload_; }

 private:
  std::optional<int> status_;
  std::optional<std::string> url_;
  std::optional<common::Json> payload_;
};

}  // namespace eco_furnace
