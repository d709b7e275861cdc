#include "ledger_backend/sync_service/rules/wear.h"

#include <cmath>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/values.h"

namespace sync_service {

namespace {

bool is_missing(const common::Json& value) { return common::is_null_or_empty_text(value); }

}  // namespace

bool _wear_equals(const common::Json& a, const common::Json& b, double tol) {
  if (is_missing(a) || is_missing(b)) return false;
  const auto x = common::read_number(a);
  const auto y = common::read_number(b);
  if (!x || !y) return false;
  if (*x <= 0.0 || *y <= 0.0) return false;
  // NaN and infinite differences fail this test by themselves.
  return std::fabs(*x - *y) <= tol;
}

std::optional<double> wear_bucket(double wear) {
  if (!(wear > 0.0)) return std::nullopt;
  return common::round_to(wear, 7);
}

std::string wear_text_17(double wear) {
  if (!(wear > 0.0)) return "";
  return common::format_fixed(wear, 17);
}

}  // namespace sync_service
