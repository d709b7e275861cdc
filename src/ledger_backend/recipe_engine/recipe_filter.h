#pragma once
// Keeping the ledger records that classify into one recipe bucket.

#include <cstdint>
#include <string_view>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"

namespace recipe_engine {

// Returns the records of `records` (each with an `id` convertible to an integer), in their order,
// whose id the furnace classification maps to a bucket key equal to `recipe_key` (a RecipeKey or
// "__mixed__" / "__unmaterialized__"). Takes the list by value so a caller can move it in and
// receive the kept records without copies. Reads through `conn` only; database errors and records
// without a usable id reach the caller.
std::vector<common::Json> filter_records_by_recipe_key(db::LedgerConnection& conn,
                                                       std::vector<common::Json> records,
                                                       std::string_view recipe_key);

// The same test for records known by their ids: element i tells whether the furnace `ids[i]`
// classifies into `recipe_key`. Every id is classified (and logged) as the filter does it.
std::vector<bool> recipe_key_matches(db::LedgerConnection& conn, const std::vector<std::int64_t>& ids,
                                     std::string_view recipe_key);

}  // namespace recipe_engine
