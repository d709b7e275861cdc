#pragma once
// What a platform client keeps from a failing call, on top of its error type.

#include <optional>
#include <string>
#include <utility>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/json.h"

namespace common {

// A platform client's error (`Base`: ::CsContractError or ::EcoFurnaceError) with the status, URL
// and decoded answer of the failing call, each absent when there was none. Failures of the HTTPS
// client (no connection, time-out, TLS) are never turned into this type.
//
// The base type's text payload() stays empty: the decoded answer is kept only in payload_json(),
// so that a generic handler printing platform errors never prints a token from a login or
// refresh answer.
template <class Base>
class PlatformCallError : public Base {
 public:
  explicit PlatformCallError(const std::string& message, std::optional<int> status_code = std::nullopt,
                             std::optional<std::string> url = std::nullopt,
                             std::optional<Json> payload = std::nullopt)
      : Base(message, status_code.value_or(0), url.value_or(std::string())),
        status_(status_code),
        url_(std::move(url)),
        payload_(std::move(payload)) {}

  // The HTTP status of the answer that failed, absent when there was none.
  const std::optional<int>& status() const { return status_; }
  // The URL of the failing call without its query, absent when no call was made.
  const std::optional<std::string>& request_url() const { return url_; }
  // The decoded answer (or {"raw_text": ...}), absent when there was none to keep.
  const std::optional<Json>& payload_json() const { return payload_; }

 private:
  std::optional<int> status_;
  std::optional<std::string> url_;
  std::optional<Json> payload_;
};

}  // namespace common
