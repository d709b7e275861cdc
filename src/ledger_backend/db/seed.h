#pragma once
// Seed data of the recipe tables: the skin catalogue, base reference prices and supplement prices,
// merged fill-only from the package's data directory.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger_backend/common/json.h"
#include "ledger_backend/db/connection.h"

namespace db {

// One seed file's rows, each a list of values bound in order.
using SeedRows = std::vector<Params>;

// The directory of the seed files: <install root>/src/ledger_backend/data, links resolved.
std::filesystem::path SEED_DATA_DIR();

// The rows of one seed file (empty when it does not exist), loaded once per process and shared by
// every caller. A file ending ".json.gz" is gzip; any other is plain text. Throws when a present
// file cannot be read, is not gzip, not UTF-8, not JSON or not an array of arrays; nothing is
// cached then. A missing file is remembered as missing until the seed directory's modification
// time or identity changes (or while that time is too recent to prove anything), so a file added
// later is still found without a look-up per call. Any thread.
std::shared_ptr<const SeedRows> _load_seed_rows(const std::string& filename);

// A number that changes whenever a seed file found missing may have appeared since (the only way
// _load_seed_rows can answer differently for a name it answered before). Costs one stat of the seed
// directory while some file is remembered as missing, nothing otherwise. Any thread.
std::uint64_t _seed_files_generation();

// Merges the seed files whose stored version differs from this build's, and puts back any
// supplement price that lost its positive value. Writes on the caller's transaction (opening one
// implicitly) and never commits. Writes nothing when there is nothing to do.
void seed_recipe_metadata(LedgerConnection& conn);

// Fills the supplement prices into skin_price (new pairs, and stored pairs whose price is null or
// not positive). Returns how many rows it inserted or filled. Never commits.
std::int64_t apply_supplement_prices(LedgerConnection& conn);

// Row counts of the three seed files, {"collections", "base_prices", "supplement"}; 0 for a
// missing file.
common::Json get_seed_expected_counts();

// Whether seed_recipe_metadata would write anything, given the three stored versions (nullopt when
// absent). Reads only; the supplement pairs are probed through the skin_price key.
bool _seed_work_pending(LedgerConnection& conn, const std::optional<std::string>& collections_version,
                        const std::optional<std::string>& price_version,
                        const std::optional<std::string>& supplement_version);

// For tests: point the seed directory elsewhere (empty restores the default) and empty the cache.
void _set_seed_data_dir_for_testing(const std::filesystem::path& dir);
void _clear_seed_cache();

}  // namespace db
