#pragma once
// How an error raised while answering an API request becomes its status and ErrorBody message:
// the error rules a route declares for its operation first, then the one central mapping.

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace server {

struct ErrorAnswer {
  int status;
  std::string message;
};

// One rule of a route: an error of type `Error` (or derived from it) is answered with `status`
// and the error's own text, or `when_empty` when that text is empty and `when_empty` is not.
struct ErrorRule {
  // The error's text when `error` is of the rule's type, nullopt otherwise.
  std::optional<std::string> (*text_if_matches)(const std::exception_ptr& error);
  int status;
  std::string_view when_empty;
};

// The rules of one route, tested in order; the first whose type the error is answers it.
using ErrorRules = std::vector<ErrorRule>;

template <class Error>
std::optional<std::string> text_if_error_is(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return std::string(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

// The rule "an error of type Error answers `status`", e.g. status_for<common::ValueError>(400).
template <class Error>
ErrorRule status_for(int status, std::string_view when_empty = {}) {
  return {&text_if_error_is<Error>, status, when_empty};
}

// The answer of the first rule of `declared` that the error matches, or nullopt.
std::optional<ErrorAnswer> declared_answer(const std::exception_ptr& error, std::span<const ErrorRule> declared);

// The answer of the first rule of `declared` that the error matches; without one, the central
// mapping: ApiError: its status and message; ValueError: 400; a database constraint violation:
// 409 "数据约束冲突: " + the engine's message; a missing file: 404 with its text; anything else (a
// platform failure that no rule names included) 500 "服务器内部错误（错误码 <ref>）", after the
// line "[ledger-error <ref>] <type>: <text>" went to standard error (one write). The answer never
// carries the text of an unexpected error.
ErrorAnswer map_error(const std::exception_ptr& error, std::span<const ErrorRule> declared = {});

}  // namespace server
