#pragma once
// The typed application settings and the accounting periods.
//
// Nothing is cached: every call reads the database afresh on the caller's connection.

#include <cstdint>
#include <optional>
#include <string>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"

namespace db {

// The settings as an object with exactly the keys est_sell_fee_rate (double), default_period
// (text) and usd_cny_rate (double), in this order. A stored rate that does not read as a number
// gives 0.025 or 6.7097; an absent key gives its default. Reads only.
common::Json get_settings(LedgerConnection& conn);

// The USD/CNY rate used when a stored rate does not read as a number.
inline constexpr double USD_CNY_FALLBACK_RATE = 6.7097;

// The USD/CNY rate as get_settings reads it (so the fallback for text that is no number; NaN and
// the infinities pass as they read). Shown as it is stored, a zero included.
double stored_usd_cny_rate(LedgerConnection& conn);

// The USD/CNY rate a price conversion uses: stored_usd_cny_rate, except that a zero rate
// (which would zero every USD price) is taken as USD_CNY_FALLBACK_RATE.
double conversion_usd_cny_rate(LedgerConnection& conn);

// Validates and stores est_sell_fee_rate, usd_cny_rate and default_period from `updates` (a JSON
// object; other keys are ignored, a null value counts as absent), in this order, and returns
// get_settings. A new default period is created through ensure_period. The update is its own
// write scope: a transaction the connection had open implicitly is committed first, and the
// update commits whole or, on any error, not at all. Refused (common::TransactionScopeError)
// inside a caller's scope: such a caller uses update_settings_in_scope.
// Throws common::ValueError with the user's message on a bad value.
common::Json update_settings(LedgerConnection& conn, const common::Json& updates);

// update_settings inside the caller's open write scope: every write, a new period's included, is
// the scope's to commit, so the caller can make the settings part of a larger all-or-nothing
// change. On a ValueError the rows written for earlier keys stay in the scope for it to discard.
common::Json update_settings_in_scope(ImmediateTransaction& scope, const common::Json& updates);

// A period as ensure_period_created found it: its id, and whether this call created it.
struct EnsuredPeriod {
  std::int64_t id = 0;
  bool created = false;
};

// The period called `name` (trimmed), created when absent with `sort_order` or, without one, 10
// above the highest present. An existing period writes nothing and opens no scope. A period that
// another connection creates at the same moment is found, not a conflict: the creation inserts
// only when the name is still free, under the write lock, and `created` says which call made the
// row. A creation is its own write scope, committed at once (a transaction the connection had
// open implicitly is committed first); it is refused (common::TransactionScopeError) inside a
// caller's scope, whose callers use the _in_scope form. Throws common::ValueError for an empty name
// or "auto" (any case).
EnsuredPeriod ensure_period_created(LedgerConnection& conn, const std::string& name,
                                    std::optional<std::int64_t> sort_order);

// ensure_period_created inside the caller's open write scope, which commits the creation.
EnsuredPeriod ensure_period_created_in_scope(ImmediateTransaction& scope, const std::string& name,
                                             std::optional<std::int64_t> sort_order);

// The id of ensure_period_created's period, and of its _in_scope form's.
std::int64_t ensure_period(LedgerConnection& conn, const std::string& name, std::optional<std::int64_t> sort_order);
std::int64_t ensure_period_in_scope(ImmediateTransaction& scope, const std::string& name,
                                    std::optional<std::int64_t> sort_order);

// The id of the period, created under the connection's transaction rule and committed by nobody
// here: the creation joins the transaction open on the connection or opens the implicit one, for
// the caller to commit or discard with the rest of its work. For the passes that write under that
// rule without a scope of their own.
std::int64_t ensure_period_uncommitted(LedgerConnection& conn, const std::string& name,
                                       std::optional<std::int64_t> sort_order);

}  // namespace db
