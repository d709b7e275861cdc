/*
 * Converts order amounts to CNY through two overloads that share the currency test and the
 * rounding. The loosely typed one first reads its values and throws when one does not fit.
 */
#include "ledger_backend/sync_service/rules/currency.h"

#include <string>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/unicode.h"
#include "ledger_backend/common/values.h"

namespace sync_service {

namespace {

bool is_usd(std::string_view currency) { return common::to_upper(currency) == "USD"; }

double number_of(const common::Json& value, const char* what) {
  const auto number = common::read_number(value);
  if (!number) throw common::ValueError(std::string(what) + " is not a number");
  return *number;
}

}  // namespace

double _to_cny(double amount, std::string_view currency, double usd_cny_rate) {
  if (is_usd(currency)) return common::round_to(amount * usd_cny_rate, 2);
  return common::round_to(amount, 2);
}

double _to_cny(const common::Json& amount, const common::Json& currency, const common::Json& usd_cny_rate) {
  std::string code;
  if (currency.is_string()) {
    // An empty currency leaves `code` as "", which is not USD, so the amount is only rounded.
    code = currency.get<std::string>();
  } else if (common::is_truthy(currency)) {
    throw common::ValueError("currency is not a text");
  }
  // The rate is read for USD alone, so a missing or unreadable rate does not stop an order in
  // another currency.
  if (is_usd(code)) return common::round_to(number_of(amount, "amount") * number_of(usd_cny_rate, "rate"), 2);
  return common::round_to(number_of(amount, "amount"), 2);
}

}  // namespace sync_service
