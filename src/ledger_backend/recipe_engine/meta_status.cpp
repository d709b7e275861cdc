/*
 * Builds one status object from table counts, newest update stamps, stored settings and the seed
 * constants compiled into the program. The queries run first and the object is filled afterwards,
 * so a database error leaves no partial result. Missing settings and empty stamps are levelled to
 * empty text, which lets one helper choose the fallback for each field.
 */
#include "ledger_backend/recipe_engine/meta_status.h"

#include <string>
#include <unordered_map>

#include "ledger_backend/common/values.h"
#include "ledger_backend/db/schema.h"
#include "ledger_backend/db/seed.h"

namespace recipe_engine {

namespace {

// `sql` must be an aggregate without GROUP BY that names its column `c`: such a query yields one
// row even on an empty table, which is why the row is dereferenced unchecked.
std::int64_t count_of(db::LedgerConnection& conn, std::string_view sql) {
  std::optional<db::Row> row = conn.query_one(sql);
  const db::Value& c = (*row)["c"];
  return c.is_null() ? 0 : c.get<std::int64_t>();
}

// The time stamp column `ts` as text; NULL reads as "".
std::string timestamp_of(db::LedgerConnection& conn, std::string_view sql) {
  std::optional<db::Row> row = conn.query_one(sql);
  // MAX over no rows still gives one row holding NULL, so this branch serves only queries that
  // return no row at all.
  if (!row) return {};
  return common::text_form((*row)["ts"]);
}

// The first candidate that is not empty, else `fallback`.
std::string first_present(std::initializer_list<const std::string*> candidates, std::string fallback = {}) {
  // A null pointer (setting absent) and an empty text are skipped alike.
  for (const std::string* candidate : candidates) {
    if (candidate != nullptr && !candidate->empty()) return *candidate;
  }
  return fallback;
}

}  // namespace

common::Json get_recipe_meta_status(db::LedgerConnection& conn) {
  const std::int64_t collections_count = count_of(conn, "SELECT COUNT(*) AS c FROM skin_collections2");
  const std::int64_t prices_count = count_of(conn, "SELECT COUNT(*) AS c FROM skin_price");
  const std::int64_t supplement_count =
      count_of(conn, "SELECT COUNT(*) AS c FROM skin_price WHERE source = 'supplement'");
  // In SQL a NULL source fails both this test and the one above, so such rows count only in
  // prices_count and the two parts may sum to less than it.
  const std::int64_t base_prices_count =
      count_of(conn, "SELECT COUNT(*) AS c FROM skin_price WHERE source != 'supplement'");
  const std::int64_t recipe_titles_count = count_of(conn, "SELECT COUNT(*) AS c FROM recipe_titles");
  const std::string collections_updated_at =
      timestamp_of(conn, "SELECT MAX(updated_at) AS ts FROM skin_collections2");
  const std::string base_prices_updated_at =
      timestamp_of(conn, "SELECT MAX(updated_at) AS ts FROM skin_price WHERE source != 'supplement'");
  const std::string all_prices_updated_at = timestamp_of(conn, "SELECT MAX(updated_at) AS ts FROM skin_price");

  std::unordered_map<std::string, std::string> settings;
  conn.for_each_row(
      "SELECT key, value FROM app_settings WHERE key IN ('recipe_meta_last_refresh_at', "
      "'recipe_meta_last_refresh_status', 'recipe_meta_last_refresh_message', "
      "'recipe_collections_seed_version', 'recipe_price_seed_version', 'recipe_supplement_version')",
      {}, [&](const db::Row& row) {
        settings[row["key"].get<std::string>()] = common::text_form(row["value"]);
        return true;
      });
  // The pointer leads into `settings`, which must not change while a result is in use; it is
  // filled completely before the first lookup.
  const auto setting = [&](const std::string& key) -> const std::string* {
    auto it = settings.find(key);
    return it == settings.end() ? nullptr : &it->second;
  };

  common::Json seed_expected = db::get_seed_expected_counts();

  common::Json status = common::Json::object();
  status["collections_count"] = collections_count;
  status["prices_count"] = prices_count;
  status["base_prices_count"] = base_prices_count;
  status["supplement_count"] = supplement_count;
  status["recipe_titles_count"] = recipe_titles_count;
  status["seed_expected"] = std::move(seed_expected);
  common::Json versions = common::Json::object();
  versions["collections"] = first_present({setting("recipe_collections_seed_version")});
  versions["prices"] = first_present({setting("recipe_price_seed_version")});
  versions["supplement"] = first_present({setting("recipe_supplement_version")});
  common::Json expected = common::Json::object();
  expected["collections"] = std::string(db::RECIPE_COLLECTIONS_SEED_VERSION);
  expected["prices"] = std::string(db::RECIPE_PRICE_SEED_VERSION);
  expected["supplement"] = std::string(db::RECIPE_SUPPLEMENT_VERSION);
  versions["expected"] = std::move(expected);
  status["seed_versions"] = std::move(versions);
  status["collections_updated_at"] = collections_updated_at;
  // Supplement rows supply the stamp only when the base prices have none: with supplement rows
  // alone, the base stamp is empty and the overall maximum is used.
  const std::string prices_updated_at = first_present({&base_prices_updated_at, &all_prices_updated_at});
  status["prices_updated_at"] = prices_updated_at;
  // Without a recorded refresh, the price stamps stand in, in the same order as above.
  status["last_refresh_at"] =
      first_present({setting("recipe_meta_last_refresh_at"), &base_prices_updated_at, &all_prices_updated_at});
  // Reads "seed" until a non-empty status has been stored.
  status["last_refresh_status"] = first_present({setting("recipe_meta_last_refresh_status")}, "seed");
  status["last_refresh_message"] = first_present({setting("recipe_meta_last_refresh_message")});
  return status;
}

}  // namespace recipe_engine
