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
// Commits the connection at the end only when `commit` is true (outside any transaction scope);
// with `commit` false the upserts stay in the caller's transaction (the price refresh runs it
// inside its write scope).
// Catches nothing: database and classification errors reach the caller with nothing committed or
// rolled back here. Runs on the caller's thread with the caller's connection.
std::int64_t refresh_recipe_titles(db::LedgerConnection& conn, bool commit);

}  // namespace recipe_engine
