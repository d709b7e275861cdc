/*
 * Reads wears into optional doubles, with nullopt for missing or unreadable ones, so that
 * comparing, bucketing and writing them share one notion of a usable wear: above zero.
 */
#include "ledger_backend/sync_service/rules/wear.h"

#include <cmath>

#include "ledger_backend/common/decimal.h"
#include "ledger_backend/common/values.h"

namespace sync_service {

namespace {

bool is_missing(const common::Json& value) { return common::is_null_or_empty_text(value); }

}  // namespace

std::optional<double> _wear_number(const common::Json& value) {
  if (is_missing(value)) return std::nullopt;
  return common::read_number(value);
}

bool wear_numbers_equal(std::optional<double> a, std::optional<double> b, double tol) {
  if (!a || !b) return false;
  // Two zeros differ by nothing yet must not match, so this comes before the subtraction.
  if (*a <= 0.0 || *b <= 0.0) return false;
  // NaN and infinite differences fail this test by themselves.
  return std::fabs(*a - *b) <= tol;
}

bool _wear_equals(const common::Json& a, const common::Json& b, double tol) {
  return wear_numbers_equal(_wear_number(a), _wear_number(b), tol);
}

std::optional<double> wear_bucket(double wear) {
  // The negated test also turns away NaN, which `wear <= 0.0` would let through.
  if (!(wear > 0.0)) return std::nullopt;
  return common::round_to(wear, 7);
}

std::string wear_text_17(double wear) {
  if (!(wear > 0.0)) return "";
  return common::format_fixed(wear, 17);
}

}  // namespace sync_service
