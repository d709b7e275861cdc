/*
 * Turns an exception caught while answering a request into a status and a message. A route's
 * declared rules are tried first and the central mapping handles the rest. Errors without a
 * specific mapping get a random reference: the client sees only that, while the log line pairs it
 * with the type and text.
 */
#include "ledger_backend/server/error_mapping.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>
#include <typeinfo>

#include "ledger_backend/common/crypto.h"
#include "ledger_backend/common/errors.h"
#include "ledger_backend/common/log.h"
#include "ledger_backend/db/connection.h"
#include "ledger_backend/server/api_error.h"

namespace server {
namespace {

constexpr common::Logger logger{"ledger_backend.server"};

// The demangled name is allocated with malloc, hence the free deleter. If demangling fails, the
// raw type name is used.
std::string type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : type.name();
}

// A fresh 12-digit reference (48 random bits) tying a 500 answer to its standard-error line.
std::string error_reference() { return common::to_hex(common::secure_random_bytes(6)); }

// Comparing with the portable condition also matches a platform code such as ENOENT, not just one
// value of one category.
bool is_missing_file(const std::error_code& code) {
  return code == std::errc::no_such_file_or_directory;
}

ErrorAnswer unexpected(const std::string& kind, const std::string& text) {
  std::string reference = error_reference();
  logger.error("[ledger-error " + reference + "] " + kind + ": " + text);
  return {500, "服务器内部错误（错误码 " + reference + "）"};
}

}  // namespace

std::optional<ErrorAnswer> declared_answer(const std::exception_ptr& error, std::span<const ErrorRule> declared) {
  // The order of the rules matters: a rule for a base class placed before one for a derived class
  // takes both.
  for (const ErrorRule& rule : declared) {
    if (std::optional<std::string> text = rule.text_if_matches(error)) {
      if (text->empty() && !rule.when_empty.empty()) return ErrorAnswer{rule.status, std::string(rule.when_empty)};
      return ErrorAnswer{rule.status, std::move(*text)};
    }
  }
  return std::nullopt;
}

ErrorAnswer map_error(const std::exception_ptr& error, std::span<const ErrorRule> declared) {
  if (std::optional<ErrorAnswer> answer = declared_answer(error, declared)) return std::move(*answer);
  try {
    // Rethrowing is how the type held by an exception_ptr is recovered. Handlers are tried from
    // top to bottom, so std::exception has to stay below the specific types.
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    return {e.status(), e.what()};
  } catch (const common::ValueError& e) {
    return {400, e.what()};
  } catch (const db::DatabaseError& e) {
    if (e.is_constraint()) return {409, std::string("数据约束冲突: ") + e.what()};
    // typeid on the caught reference gives the dynamic type, so the log names the derived class
    // that was thrown.
    return unexpected(type_name(typeid(e)), e.what());
  } catch (const std::system_error& e) {  // filesystem_error included
    if (is_missing_file(e.code())) return {404, e.what()};
    return unexpected(type_name(typeid(e)), e.what());
  } catch (const std::exception& e) {
    return unexpected(type_name(typeid(e)), e.what());
  } catch (...) {
    return unexpected("unknown", "未知错误");
  }
}

}  // namespace server
