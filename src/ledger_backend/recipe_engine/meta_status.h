#pragma once
// The state of the recipe metadata: row counts, seed versions and freshness time stamps.

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"

namespace recipe_engine {

// Returns the RecipeMetaStatus object with its 12 keys in order: collections_count,
// prices_count, base_prices_count, supplement_count, recipe_titles_count, seed_expected,
// seed_versions, collections_updated_at, prices_updated_at, last_refresh_at,
// last_refresh_status, last_refresh_message. Only reads (nine separate queries, no transaction
// of its own). Database errors and seed-file errors reach the caller.
common::Json get_recipe_meta_status(db::LedgerConnection& conn);

}  // namespace recipe_engine
