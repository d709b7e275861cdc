#pragma once
// The shape of a platform client's error about one HTTPS call, written once for both clients.

#include <optional>
#include <string>
#include <utility>

#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/json.h"

namespace net {

// What a client keeps of a call that failed: the status of its answer, its URL without the query
// and the decoded answer, each absent when there was none. The answer is kept as JSON only, never
// in the message, so that whoever prints the error never prints a token from a login or refresh
// answer.
//
// `Platform` is the client's own error type, which derives from this: each platform's errors are
// one type of their own, and no type is shared between the platforms.
template <class Platform>
class CallError : public common::LedgerError {
 public:
  explicit CallError(const std::string& message, std::optional<int> status_code = std::nullopt,
                     std::optional<std::string> url = std::nullopt, std::optional<common::Json> payload = std::nullopt)
      : LedgerError(message), status_(status_code), url_(std::move(url)), payload_(std::move(payload)) {}

  const std::optional<int>& status() const { return status_; }
  const std::optional<std::string>& request_url() const { return url_; }
  const std::optional<common::Json>& payload_json() const { return payload_; }

 private:
  std::optional<int> status_;
  std::optional<std::string> url_;
  std::optional<common::Json> payload_;
};

}  // namespace net
