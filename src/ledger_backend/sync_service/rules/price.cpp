/*
 * Reads prices through the shared number reader, with options that refuse booleans and non-finite
 * values.
 */
#include "ledger_backend/sync_service/rules/price.h"

#include "ledger_backend/common/values.h"

namespace sync_service {

std::optional<double> _finite_price(const common::Json& value) {
  return common::read_number(value, {.texts = true, .booleans = false, .finite_only = true});
}

}  // namespace sync_service
