#pragma once
// How an error raised while answering an API request becomes its status and ErrorBody message.

#include <exception>
#include <string>

namespace server {

struct ErrorAnswer {
  int status;
  std::string message;
};

// ApiError: its status and message; ValueError: 400; a database constraint violation: 409
// "数据约束冲突: " + the engine's message; a missing file: 404 with its text; anything else (a
// platform failure that its handler did not map included) 500 "服务器内部错误（错误码 <ref>）",
// after the line "[ledger-error <ref>] <type>: <text>" went to standard error (one write). The
// answer never carries the text of an unexpected error.
ErrorAnswer map_error(const std::exception_ptr& error);

}  // namespace server
