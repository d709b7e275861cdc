#pragma once
// The recipe-title cache: one `recipe_titles` row per recipe that a furnace with material slots
// belongs to.

#include <cstdint>

#include "ledger_backend/db/connection.h"

namespace recipe_engine {

// Rebuilds the `recipe_titles` rows of every current recipe bucket (the mixed and unmaterialized
// buckets never get a row) from the ledger, the skin catalogue and the reference prices. Rows are
// upserted, never deleted; every written row gets the same `updated_at` time stamp.
// Returns the number of upserts executed (the number of recipe buckets).
// The rebuild is its own write scope: a transaction the connection had open implicitly is
// committed first, and the rebuild commits whole or, on any error, not at all (the error then
// reaches the caller). Refused (common::TransactionScopeError) inside a caller's scope.
// Runs on the caller's thread with the caller's connection.
std::int64_t refresh_recipe_titles(db::LedgerConnection& conn);

// refresh_recipe_titles inside the caller's open write scope (the price refresh's), which commits
// the upserts or discards them. Catches nothing.
std::int64_t refresh_recipe_titles_in_scope(db::ImmediateTransaction& scope);

}  // namespace recipe_engine
