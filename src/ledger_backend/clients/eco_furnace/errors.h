#pragma once
// The ECO client's error type.

#include <optional>
#include <string>
#include <utility>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/json.h"

namespace eco_furnace {

// An answer of the ECO platform that the client refused, or a failure the platform reported, with
// the status, URL and decoded answer of the call; errors raised before anything was sent (missing
// partner id or key, unreadable key) carry none of the three. Failures of the HTTPS client itself
// pass unchanged. The answer is kept as JSON only, never in the message.
class EcoFurnaceError : public common::LedgerError {
 public:
  explicit EcoFurnaceError(const std::string& message, std::optional<int> status_code = std::nullopt,
                           std::optional<std::string> url = std::nullopt,
                           std::optional<common::Json> payload = std::nullopt)
      : LedgerError(message), status_(status_code), url_(std::move(url)), payload_(std::move(payload)) {}

  const std::optional<int>& status() const { return status_; }
  const std::optional<std::string>& request_url() const { return url_; }
  const std::optional<common::Json>& payload_json() const { return payload_; }

 private:
  std::optional<int> status_;
  std::optional<std::string> url_;
  std::optional<common::Json> payload_;
};

}  // namespace eco_furnace
